#pragma once

// The commands the server sends for an agent that runs: stop it, type into
// it, write raw bytes to its terminal, size the server's view of its
// terminal, compact its conversation; and the daemon's acknowledgement of a
// delivered message. Absent members read as their zero values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

// The sequenced stop. An absent "seq" reads as 0; an absent "epoch" as "",
// which never matches a daemon's epoch.
struct StopAgentV2 {
  std::string agent_id;
  std::string epoch;
  int64_t seq = 0;
  std::string command_id;

  bool operator==(const StopAgentV2&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "StopAgentV2", json::Member("agent_id", &StopAgentV2::agent_id), json::Member("epoch", &StopAgentV2::epoch),
      json::Member("seq", &StopAgentV2::seq), json::Member("command_id", &StopAgentV2::command_id));
};

// A message typed into an agent. Without a dispatch id it is neither
// de-duplicated nor answered.
struct SendInputCommand {
  std::string agent_id;
  std::string text;
  std::optional<std::vector<std::string>> attachment_ids;
  std::optional<json::Guid> dispatch_id;

  bool operator==(const SendInputCommand&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "SendInputCommand", json::Member("agent_id", &SendInputCommand::agent_id),
      json::Member("text", &SendInputCommand::text),
      json::Member("attachment_ids", &SendInputCommand::attachment_ids),
      json::Member("dispatch_id", &SendInputCommand::dispatch_id));
};

// A dispatched message or compaction reached its agent.
struct SendInputAcked {
  json::Guid dispatch_id;
  std::string agent_id;

  bool operator==(const SendInputAcked&) const = default;
  static constexpr auto kJson =
      json::ValueRecord("SendInputAcked", json::Member("dispatch_id", &SendInputAcked::dispatch_id),
                        json::Member("agent_id", &SendInputAcked::agent_id));
};

// Bytes for an agent's terminal. `data` is base64 text kept as a string:
// an undecodable payload must reach the handler so it can be logged and
// dropped, rather than failing the whole hub message.
struct SendRawInputCommand {
  std::string agent_id;
  std::string data;
  json::Guid dispatch_id;  // only named in logs; raw input is not answered

  bool operator==(const SendRawInputCommand&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "SendRawInputCommand", json::Member("agent_id", &SendRawInputCommand::agent_id),
      json::Member("data", &SendRawInputCommand::data),
      json::Member("dispatch_id", &SendRawInputCommand::dispatch_id));
};

// What a resize asks of the server's view size.
enum class ServerViewResize { kSet, kClear, kIgnore };

// The size of the server's view of an agent's terminal.
struct ResizeTerminalCommand {
  std::string agent_id;
  int32_t cols = 0;
  int32_t rows = 0;

  // Both within 1..65535 set the size, 0x0 withdraws it, anything else is
  // ignored.
  ServerViewResize Action() const;

  bool operator==(const ResizeTerminalCommand&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "ResizeTerminalCommand", json::Member("agent_id", &ResizeTerminalCommand::agent_id),
      json::Member("cols", &ResizeTerminalCommand::cols), json::Member("rows", &ResizeTerminalCommand::rows));
};

// The order to compact an agent's conversation. An absent dispatch id reads
// as the all-zero GUID.
struct CompactAgentCommand {
  std::string agent_id;
  json::Guid dispatch_id;

  // The input ledger's de-duplication key: none for the all-zero id, so two
  // compactions sent without an id both run instead of the second being
  // acknowledged as a repeat it never was.
  std::optional<json::Guid> DedupKey() const;

  bool operator==(const CompactAgentCommand&) const = default;
  static constexpr auto kJson =
      json::ValueRecord("CompactAgentCommand", json::Member("agent_id", &CompactAgentCommand::agent_id),
                        json::Member("dispatch_id", &CompactAgentCommand::dispatch_id));
};

}  // namespace drav
