#pragma once

// A terminal client attached to a hosted agent over the control socket: the
// replay of the agent's output, then live output through the client's
// bounded sink, the client's typed bytes and resizes, and the size clamp
// over every attached client. An agent without a terminal is refused with
// an error frame; review-flow agents are attached read-only. Whatever ends
// the attachment, the client gives up its place and the agent runs on. The
// size reached after a clamp goes to the agent's cloud mirror or, failing
// that, to the server through `hub`. Loop-only; `orchestrator` and `hub`
// must outlive it.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/control/local_frame.h"
#include "core/logging/log.h"
#include "daemon/orchestrator/agent_instance.h"

namespace drav {

class AgentTable;
class ITerminalMirrors;
class IAgentRegistrationHub;
struct ControlConnection;
class LocalSocketSink;
class AsyncGate;

class LocalTerminalAttach {
 public:
  static constexpr std::string_view kOverflowText =
      "terminal output overflowed \u2014 detached; reattach with `drav agent attach`";
  static constexpr std::string_view kNoRawInputText = "This agent does not support local attach input";

  // Runs on `executor` until `shutdown`; `table` holds the hosted agents
  // and `mirrors` their terminal mirrors. Each reference outlives it.
  LocalTerminalAttach(boost::asio::any_io_executor executor, CancelToken shutdown, AgentTable& table,
                      ITerminalMirrors& mirrors, IAgentRegistrationHub& hub, Logger logger);

  // Serves the client until it detaches, the connection ends or the agent
  // exits.
  boost::asio::awaitable<void> HandleAttachAsync(std::string agent_id, std::shared_ptr<ControlConnection> connection,
                                                 CancelToken token, bool with_runtime);
  // The same for an agent already found and checked (a spawn that attaches
  // its client at once).
  boost::asio::awaitable<void> AttachClientLoopAsync(std::shared_ptr<AgentInstance> agent,
                                                     std::shared_ptr<ControlConnection> connection, CancelToken token,
                                                     bool read_only, bool with_runtime);
  // Sizes the agent's terminal to the clamp; also for the server's resize.
  void ClampPty(AgentInstance& agent);
  // Records one client's size and clamps the terminal to every client's.
  void ApplyResizeClamp(AgentInstance& agent, const LocalSocketSink* sink, TerminalSize size);
  // True when the bytes end a line (the agent is no longer waiting).
  static bool IsSubmit(std::string_view bytes);

 private:
  // One attached client: its write gate, its connection and its sink.
  struct AttachClient {
    std::shared_ptr<AsyncGate> gate;
    std::shared_ptr<ControlConnection> connection;
    std::shared_ptr<LocalSocketSink> sink;
  };
  // The client's frames until it detaches, the connection ends, the agent
  // exits or its input is refused: keystrokes and resizes.
  boost::asio::awaitable<void> ReadClientFramesAsync(AgentInstance& agent, AttachClient client,
                                                     const CancelSource& linked, bool read_only);
  // Offers the current size to the agent's cloud mirror; true when it did.
  bool QueueSize(AgentInstance& agent);
  // Reports the size unless the mirror took it or the agent is private.
  void ReportSizeUnlessQueued(AgentInstance& agent, bool queued);
  boost::asio::awaitable<void> SafeSendDimsAsync(std::string agent_id, TerminalSize size);

  boost::asio::any_io_executor executor_;
  CancelToken shutdown_;
  AgentTable& table_;
  ITerminalMirrors& mirrors_;
  IAgentRegistrationHub& hub_;
  Logger logger_;
};

}  // namespace drav
