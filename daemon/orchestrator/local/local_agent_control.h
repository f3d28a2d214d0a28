#pragma once

// The command-line tool's control of hosted agents over the control socket:
// the agent list and the status rows, the session and command queries,
// spawns, typed text and session renames; it owns the local stop, the
// terminal attachments and the recording sources hooks hand over, served by
// their own classes. Works on the orchestrator's agent table; loop-only,
// like the orchestrator.
//
// Each handler writes its replies to the request's connection; the control
// server closes the connection when the handler returns. Refusals are
// answers, never failures of the request.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/keyed_async_gate.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/config/config_root.h"
#include "core/control/input_messages.h"
#include "core/control/local_frame.h"
#include "core/control/recording_messages.h"
#include "core/control/rename_messages.h"
#include "core/control/status_messages.h"
#include "core/logging/log.h"
#include "daemon/control/admission_fence.h"
#include "daemon/orchestrator/agent_instance.h"
#include "daemon/orchestrator/launch_tracking.h"
#include "daemon/orchestrator/local/local_agent_stops.h"
#include "daemon/orchestrator/local/local_control_parts.h"
#include "daemon/orchestrator/local/local_recording_sources.h"
#include "daemon/orchestrator/local/local_terminal_attach.h"
#include "daemon/orchestrator/recording_claim.h"
#include "daemon/orchestrator/reports/session_title_port.h"
#include "daemon/runtimes/runtime_start_context.h"
#include "recording/recorded_source.h"

namespace drav {

class WorktreeManager;

class AgentHooks;
class AgentRunEnd;
class AgentSteering;
class AgentTable;
class DaemonStatusNotifier;
class DisabledAgentSessions;
class IAttachedSessions;
class IResumeLedger;
class ITerminalMirrors;
class LaunchAdmission;
class AgentProcessRecovery;
struct ControlConnection;
struct CredentialState;
class LocalSocketSink;

// What one delivery of typed owner input answered. The delivery itself
// (the agent's delivery section, attachments, probes) is input delivery's.
struct OwnerInputDelivery {
  enum class Kind { kDelivered, kDropped, kQuitRequested };
  Kind kind = Kind::kDelivered;
  // Dropped: the reason code and its detail.
  std::string reason;
  std::string detail;
};

// Delivers typed owner input to an agent.
class IOwnerInput {
 public:
  virtual ~IOwnerInput() = default;
  virtual boost::asio::awaitable<OwnerInputDelivery> DeliverAsync(std::shared_ptr<AgentInstance> agent,
                                                                  std::string text,
                                                                  std::vector<std::string> attachment_ids) = 0;
};

// Through the orchestrator's input delivery, as the owner's own input.
// `steering` outlives it.
class OrchestratorOwnerInput final : public IOwnerInput {
 public:
  explicit OrchestratorOwnerInput(AgentSteering& steering) : steering_(steering) {}
  boost::asio::awaitable<OwnerInputDelivery> DeliverAsync(std::shared_ptr<AgentInstance> agent, std::string text,
                                                          std::vector<std::string> attachment_ids) override;

 private:
  AgentSteering& steering_;
};

// What of the orchestrator local control works in, each part living as
// long as the orchestrator: its loop, clock and stop; its agents and the
// sessions the person ran disabled; the status notifier; the admission of
// launches, the steering and its hooks, and how an agent ends; the attached
// sessions, the agents' terminal mirrors and the resume ledger.
struct OrchestratorLocalParts {
  boost::asio::any_io_executor executor;
  const Clock& clock;
  CancelToken shutdown;
  AgentTable& table;
  const DisabledAgentSessions& sessions;
  DaemonStatusNotifier& notifier;
  LaunchAdmission& admission;
  AgentSteering& steering;
  AgentHooks& hooks;
  AgentRunEnd& run_end;
  IAttachedSessions& attached_sessions;
  ITerminalMirrors& terminal_mirrors;
  IResumeLedger& resume_ledger;
};

class LocalAgentControl {
 public:
  using AgentPtr = std::shared_ptr<AgentInstance>;

  static constexpr std::chrono::milliseconds kSessionPoll{100};
  static constexpr std::chrono::seconds kSessionWait{10};

  // `config_root` holds the person's disabled-session markers; `recovery`
  // the pid records through which an agent of an earlier run is stopped.
  // `titles`: where a session rename is sent; `renames`: the title
  // resolution, told of every rename the server applied; `input`: where typed text
  // goes. The agents' terminal mirrors are the orchestrator's. `worktrees`
  // cuts the worktree of a spawn that asks for a daemon-owned one; it must
  // outlive this object. Every part of `parts` is required (throws otherwise).
  LocalAgentControl(OrchestratorLocalParts orchestrator, ConfigRoot config_root, AgentProcessRecovery& recovery,
                    Shared<ITitleServerPort> titles, Shared<ITitleRenames> renames, Shared<IOwnerInput> input,
                    WorktreeManager& worktrees, LocalControlParts parts, Logger logger);
  LocalAgentControl(const LocalAgentControl&) = delete;
  // Where renames and typed text go, and the rest it was composed with
  // (the composition test reads them).
  const ITitleServerPort& Titles() const { return *titles_; }
  const ITitleRenames& Renames() const { return *renames_; }
  const IOwnerInput& Input() const { return *input_; }
  const LocalControlParts& Parts() const { return parts_; }
  // The attached terminals and the handed recording sources, served apart.
  LocalTerminalAttach& Attach() { return attach_; }
  LocalRecordingSources& Sources() { return sources_; }
  LocalAgentControl& operator=(const LocalAgentControl&) = delete;

  // The local stop of one agent or of all.
  LocalAgentStops& Stops() { return stops_; }

  // List and status rows.
  std::string ListText(std::string_view options) const;
  boost::asio::awaitable<void> HandleListAsync(std::string options, std::shared_ptr<ControlConnection> connection,
                                               CancelToken token);
  std::vector<AgentStatusDto> SnapshotAgentsForStatus() const;
  std::vector<PendingLaunchDto> SnapshotPendingForStatus() const;
  bool BusyForStatus() const;
  bool AgentSessionSettled(const std::string& agent_id) const;
  std::optional<std::string> HeldSessionOf(const std::string& agent_id) const;
  boost::asio::awaitable<void> HandleAgentSessionAsync(std::string agent_id,
                                                       std::shared_ptr<ControlConnection> connection,
                                                       CancelToken token);
  boost::asio::awaitable<void> HandleAgentCommandsAsync(std::string agent_id,
                                                        std::shared_ptr<ControlConnection> connection,
                                                        CancelToken token);

  // Spawn.
  static constexpr std::string_view kSpawnRetiringText =
      "This daemon is being renamed; start the agent on the renamed daemon.";
  boost::asio::awaitable<void> HandleSpawnAsync(LocalFrame frame, std::shared_ptr<ControlConnection> connection,
                                                CancelToken token);
  boost::asio::awaitable<void> HandleAdmittedSpawnAsync(LocalFrame frame, std::shared_ptr<ControlConnection> connection,
                                                        CancelToken token);

  // Send text and rename.
  boost::asio::awaitable<SendTextAckDto> AnswerSendTextAsync(std::string json);
  boost::asio::awaitable<SendTextAckDto> AnswerSendTextWithAttachmentsAsync(std::string json);
  boost::asio::awaitable<SendTextAckDto> AnswerSendTextCoreAsync(std::string agent_id, std::string text,
                                                                 std::vector<std::optional<std::string>> attachments);
  // Starts the answer first, so a client that leaves does not stop the
  // delivery, then writes it.
  boost::asio::awaitable<void> HandleSendTextAsync(std::string json, std::shared_ptr<ControlConnection> connection,
                                                   CancelToken token, bool with_attachments);
  boost::asio::awaitable<SessionRenameAckDto> AnswerRenameAsync(std::string json);
  boost::asio::awaitable<void> HandleRenameAsync(std::string json, std::shared_ptr<ControlConnection> connection,
                                                 CancelToken token);
  // The signed-in user's subject; a change pulses the status notifier.
  std::optional<std::string> UserSubject() const;
  void SetUserSubject(std::optional<std::string> subject);
  // The hub link's callback for every credential resolution: a signed-in
  // state sets the subject from the access token's "sub" claim, a
  // signed-out one clears it, an expired one keeps it.
  void ObserveCredential(const CredentialState& state);

 private:
  AgentStatusDto LiveStatusRow(AgentInstance& agent) const;

  OrchestratorLocalParts orchestrator_;
  const ConfigRoot config_root_;
  Shared<ITitleServerPort> titles_;
  Shared<ITitleRenames> renames_;
  Shared<IOwnerInput> input_;
  WorktreeManager& worktrees_;
  LocalControlParts parts_;
  Logger logger_;
  LocalTerminalAttach attach_;
  LocalRecordingSources sources_;
  LocalAgentStops stops_;
  KeyedAsyncGate title_gate_;
  std::optional<std::string> user_subject_;
};

}  // namespace drav
