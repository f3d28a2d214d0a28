#pragma once

// Every hosted agent's one output pump: reads the runtime's output from the
// first chunk to the end, keeps the agent's activity and status current,
// stores each chunk in the replay buffer and hands it to every consumer of
// the agent's terminal (its cloud mirror and attached local clients). When
// the output ends, for whatever reason, the mirror is stopped and, unless
// the daemon is shutting down, the agent's run is finalised.
//
// The fan-out runs under the agent's output lock with no co_await between
// the buffer append and the last consumer: an attaching client takes its
// replay and registers its sink under the same lock, so it sees every chunk
// exactly once. No consumer is ever waited for.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/runtimes/terminal_output_buffer.h"

namespace drav {

class AgentHooks;
class AgentInstance;
class AgentRunEnd;
class AgentTable;
class CloudTerminalMirrors;
class CloudTerminalSink;

// The agent's terminal mirror, and the output lock under which every
// consumer is reached. The attached local clients are the agent's own
// AgentTerminalClients; the pump offers each chunk to them first.
class AgentTerminalFanout {
 public:
  std::mutex& OutputLock() { return lock_; }

  // Call with OutputLock() held: offers the chunk to the live mirror.
  void OfferLocked(const TerminalChunk& chunk);

  // The pump's own mirror (loop-only).
  const std::shared_ptr<CloudTerminalSink>& LiveMirror() const { return live_mirror_; }
  void SetLiveMirror(std::shared_ptr<CloudTerminalSink> sink) { live_mirror_ = std::move(sink); }

 private:
  std::mutex lock_;
  std::shared_ptr<CloudTerminalSink> live_mirror_;
};

// Every agent's fan-out by agent id (loop-only): the output pump makes an
// agent's on its first chunk and drops it once the run is over; the cloud
// mirrors reach an agent's output lock and live mirror through it. Built
// before both, so neither is bound to the other after construction.
class AgentTerminalFanouts {
 public:
  // The agent's fan-out, made on first use.
  std::shared_ptr<AgentTerminalFanout> FanoutFor(const std::string& agent_id);
  std::shared_ptr<AgentTerminalFanout> Find(const std::string& agent_id) const;
  void Erase(const std::string& agent_id) { fanouts_.erase(agent_id); }

 private:
  std::map<std::string, std::shared_ptr<AgentTerminalFanout>> fanouts_;
};

// Reads dialogs and notices off an agent's screen.
class IScreenNotes {
 public:
  virtual ~IScreenNotes() = default;
  virtual void Note(AgentInstance& agent, const TerminalChunk& chunk) = 0;
};

// An unattended Claude Code reviewer's launch stuck on a vendor consent
// dialog before its session started.
class IConsentWedgeWatch {
 public:
  virtual ~IConsentWedgeWatch() = default;
  // The wedge the output so far shows, or none.
  virtual std::optional<std::string> Detect(AgentInstance& agent, const TerminalChunk& chunk) = 0;
  // The agent's output is no longer watched (its session is known, or its
  // output ended).
  virtual void Forget(const std::string& agent_id) = 0;
  // Fails the wedged launch (awaited before the pump ends).
  virtual boost::asio::awaitable<void> FailWedgedLaunchAsync(std::shared_ptr<AgentInstance> agent, TerminalChunk chunk,
                                                             std::string wedge) = 0;
};

// What of the orchestrator the pump works in, each part living as long as
// the orchestrator: its clock and stop, its agents, the hooks that time a
// quiet turn, the cloud terminal mirrors and how an agent's run ends.
struct OrchestratorPumpParts {
  const Clock& clock;
  CancelToken shutdown;
  AgentTable& table;
  AgentHooks& hooks;
  CloudTerminalMirrors& mirrors;
  AgentRunEnd& run_end;
};

// Every collaborator is required.
struct OutputPumpParts {
  // Only Claude Code agents that emit a terminal are noted.
  Shared<IScreenNotes> screen_notes;
  Shared<IConsentWedgeWatch> consent_wedges;
};

class AgentOutputPump {
 public:
  static constexpr LogMessage kLogOutputReadError{12220, LogLevel::kWarning, "LogOutputReadError",
                                                  "Error reading output for agent {AgentId}: {Error}"};
  static constexpr LogMessage kLogCloudSinkStopFailed{12221, LogLevel::kWarning, "LogCloudSinkStopFailed",
                                                      "Stopping the terminal mirror for agent {AgentId} failed"};

  // The pump keeps the agents' fan-outs in `fanouts`.
  AgentOutputPump(OrchestratorPumpParts orchestrator, Shared<AgentTerminalFanouts> fanouts, OutputPumpParts parts,
                  Logger logger);

  const OutputPumpParts& Parts() const { return parts_; }

  // The agent's fan-out, made on first use (the attach path finds it here).
  std::shared_ptr<AgentTerminalFanout> FanoutFor(const std::string& agent_id);
  std::shared_ptr<AgentTerminalFanout> FindFanout(const std::string& agent_id) const;

  // Completes once the agent's run was finalised (or, during shutdown, once
  // its mirror stopped).
  boost::asio::awaitable<void> ReadAgentOutputAsync(std::shared_ptr<AgentInstance> agent);

 private:
  void OnChunk(AgentInstance& agent, AgentTerminalFanout& fanout, const TerminalChunk& chunk);

  OrchestratorPumpParts orchestrator_;
  Shared<AgentTerminalFanouts> fanouts_;
  OutputPumpParts parts_;
  Logger logger_;
};

}  // namespace drav
