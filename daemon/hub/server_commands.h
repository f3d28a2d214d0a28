#pragma once

// The server's commands as their receivers see them. The connection hands
// each command to every subscriber in turn, awaiting each before the next
// invocation is handled, so a subscriber hands its command on and returns;
// a subscriber that throws is logged and the link carries on.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/contracts/agent_control_records.h"
#include "core/contracts/command_ack_records.h"
#include "core/contracts/launch_command_records.h"

namespace drav {

// Launches, stops, the acknowledgements of the sequenced lane and the
// status requests: what the agent orchestrator answers. A subscriber also
// tells the server that correlated status reports are answered.
class IServerAgentCommands {
 public:
  virtual ~IServerAgentCommands() = default;
  virtual boost::asio::awaitable<void> LaunchAgentAsync(LaunchAgentCommand command) = 0;
  // The unsequenced stop: only the agent's id.
  virtual boost::asio::awaitable<void> StopAgentAsync(std::string agent_id) = 0;
  virtual boost::asio::awaitable<void> StopAgentV2Async(StopAgentV2 command) = 0;
  // Called synchronously.
  virtual void OnAckProcessedPrefix(const AckProcessedPrefix& prefix) = 0;
  virtual void OnAckResolvedCandidates(const AckResolvedCandidates& candidates) = 0;
  // Runs in the background after the request completed; `nonce` is the
  // correlated request's, none for the plain request.
  virtual boost::asio::awaitable<void> StatusReportAsync(std::optional<std::string> nonce) = 0;
};

// Typed and raw input, keys, resizes and compaction of a running agent. A
// subscriber also tells the server that raw input and compaction are
// answered.
class IServerSteeringCommands {
 public:
  virtual ~IServerSteeringCommands() = default;
  virtual boost::asio::awaitable<void> SendInputAsync(SendInputCommand command) = 0;
  virtual boost::asio::awaitable<void> SendRawInputAsync(SendRawInputCommand command) = 0;
  virtual boost::asio::awaitable<void> SendSpecialKeyAsync(std::string agent_id, std::string key) = 0;
  virtual boost::asio::awaitable<void> ResizeTerminalAsync(ResizeTerminalCommand command) = 0;
  virtual boost::asio::awaitable<void> CompactAgentAsync(CompactAgentCommand command) = 0;
};

}  // namespace drav
