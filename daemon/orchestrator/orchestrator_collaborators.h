#pragma once

// The orchestrator's collaborators beyond the hub: the status sender, the
// failed-launch records, what learns an agent's session, the resume ledger,
// the terminal mirrors, the input journal, borrowed snapshots, attachments
// and the permission prompt broker. Each is a required part the composition
// fills; a subsystem the daemon does not have is its named null object.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/contracts/agent_control_records.h"
#include "core/contracts/daemon_registration_records.h"
#include "core/contracts/harness_inventory_record.h"
#include "core/contracts/launch_command_records.h"
#include "core/json/values.h"
#include "core/resume/resume_ledger_entry.h"
#include "daemon/permissions/permission_hooks.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "daemon/runtimes/runtime_start_context.h"

namespace drav {

class AgentInstance;
class AgentOrchestrator;
class CloudTerminalSink;
class ICommandLane;

// Whether input for an agent that is being resumed was held for it.
enum class ResumeHold { kNotHeld, kHeld, kQueueFull };

// Attachments fetched into an agent's directory; `rollback` deletes them.
struct FetchedAttachments {
  std::vector<std::string> files;
  std::function<void()> rollback;
};

// Starts a status send of the agent (the runtime's verdict gate and the
// ordering are the sender's); none when no send was started. Asked only
// when the orchestrator's own verdict check lets the status through.
class IAgentStatusSend {
 public:
  virtual ~IAgentStatusSend() = default;
  virtual std::optional<Completion<Done>> TrySend(AgentInstance& agent, std::string status) = 0;
};

// What a launch that failed during start-up leaves: its screen text, once
// secrets are removed (the cap to the last 500 UTF-16 units is applied
// after it), and its stored capture.
class IFailedLaunchRecords {
 public:
  virtual ~IFailedLaunchRecords() = default;
  // Empty: the screen text is not used, and the reason is the exit-code
  // text.
  virtual std::string RedactScreenText(std::string_view text) = 0;
  virtual void Store(AgentInstance& agent, const std::string& reason) = 0;
};

// Warns while transcript discovery has not linked an agent to its session;
// ends when `cancel` fires (the discovery ended).
class IUnlinkedWarning {
 public:
  virtual ~IUnlinkedWarning() = default;
  virtual boost::asio::awaitable<void> WarnWhileUnlinkedAsync(std::shared_ptr<AgentInstance> agent,
                                                              CancelToken cancel) = 0;
};

// What follows an agent once transcript discovery linked it to its session:
// the transcript follower, and the continuation and hand-off takeovers.
class ISessionFollowers {
 public:
  virtual ~ISessionFollowers() = default;
  virtual void FollowTranscript(AgentInstance& agent) = 0;
  virtual void StartContinuationTakeover(AgentInstance& agent) = 0;
  virtual void StartHandoffTakeover(AgentInstance& agent) = 0;
  // At disposal: waits briefly for the running hand-off takeovers.
  virtual boost::asio::awaitable<void> DrainHandoffTakeoversAsync() = 0;
};

// What discarding an agent's resume entry took from the ledger: the entry
// (the stored one, else the one it was being resumed from), whether a
// resume attempt of it was running (now withdrawn and cancelled; its end
// removes what the entry left), and the input held for it.
struct LedgerDiscard {
  std::optional<ResumeLedgerEntry> entry;
  bool attempt_running = false;
  std::vector<SendInputCommand> held;
};

// What discarding an agent's resume entry found: the entry it deleted, or
// the agent already back (then nothing was changed), and whether a resume
// attempt of it was running (cancelled; its end removes what the entry
// left).
struct DiscardedEntry {
  std::optional<ResumeLedgerEntry> entry;
  std::shared_ptr<AgentInstance> live;
  bool attempt_running = false;
};

// The resume ledger: input held for an agent being resumed, the session an
// agent was linked to, and its waiting state.
class IResumeLedger {
 public:
  virtual ~IResumeLedger() = default;
  virtual ResumeHold TryHoldInput(const SendInputCommand& command) = 0;
  virtual void UpdateSession(AgentInstance& agent) = 0;
  // The agent's waiting state changed; written soon, off the loop.
  virtual void PersistWaitingSoon(const std::shared_ptr<AgentInstance>& agent) = 0;
  // The running entry of a just-published agent ("server" or "local").
  virtual boost::asio::awaitable<void> WriteLedgerAsync(std::shared_ptr<AgentInstance> agent, std::string origin) = 0;
  // The running entry of an agent brought back from `entry`.
  virtual boost::asio::awaitable<void> WriteResumedLedgerAsync(std::shared_ptr<AgentInstance> agent,
                                                               ResumeLedgerEntry entry) = 0;
  // At a shutdown that keeps agents: marks the agent's entry for resume and
  // sets its ResumePending (or KeptInterrupted); false when nothing was
  // marked, and the shutdown then only ends it.
  virtual boost::asio::awaitable<bool> TryMarkResumingAsync(std::shared_ptr<AgentInstance> agent) = 0;
  // Stores the agent's terminal output beside its entry.
  virtual boost::asio::awaitable<void> TryWriteRingAsync(std::string agent_id, std::string bytes) = 0;
  // Deletes the entry and ring of an agent that ended for good.
  virtual void DeleteLedger(const std::string& agent_id) = 0;
  // A shutdown that ends the agents: no resume attempt goes on, and no
  // entry but an interrupted one or a participant's tombstone is left for
  // an agent not in `live` (whose ends delete their own).
  virtual boost::asio::awaitable<void> WithdrawForEndedAgentsAsync(std::vector<std::string> live) = 0;
  // Whether the resume attempt of that agent id was given up on while it
  // ran: the agent it started must not be published.
  virtual bool IsWithdrawn(const std::string& attempt_of) const = 0;
  // Whether the agent of an earlier run is being brought back now.
  virtual bool IsResuming(const std::string& agent_id) const = 0;
  // The id's stored entry, else the one it is being resumed from.
  virtual boost::asio::awaitable<std::optional<ResumeLedgerEntry>> TryReadLedgerAsync(std::string agent_id) = 0;
  // Deletes the id's entry and gives up on its resume: an entry waiting for
  // its attempt makes none, a running attempt is withdrawn and cancelled
  // once the entry is gone.
  virtual boost::asio::awaitable<LedgerDiscard> DiscardResumeEntryAsync(std::string agent_id) = 0;
  // The agents being resumed, as the server is told of them (registration
  // and status reports): every entry of the resuming set but private ones.
  virtual std::vector<ResumingAgentClaim> ResumingClaims() const = 0;
  // The flow participants' tombstones (entries kept while an earlier process
  // of their agent may still run); none without a participants store, an
  // error when it could not be read.
  virtual boost::asio::awaitable<Result<std::vector<ResumeLedgerEntry>>> ReadTombstonesAsync() = 0;
};

// The agents' terminal mirrors on the server.
class ITerminalMirrors {
 public:
  virtual ~ITerminalMirrors() = default;
  // Starts a live mirror of the agent's output; none when the agent gets no
  // mirror.
  virtual std::shared_ptr<CloudTerminalSink> StartMirror(AgentInstance& agent) = 0;
  // Queues the agent's current size to its live mirror, in order with its
  // output; false when it has none, or no size yet.
  virtual bool QueueSize(AgentInstance& agent) = 0;
  // Whether the agent's output streams to its live mirror now.
  virtual bool HasMirror(const AgentInstance& agent) = 0;
};

// The agent's transcript journal, as steering writes to it.
class IInputJournal {
 public:
  virtual ~IInputJournal() = default;
  // The text of a round the agent is given.
  virtual void RecordRoundInput(AgentInstance& agent, const std::string& text) = 0;
  // A quit command, as a user message.
  virtual void JournalUserMessage(AgentInstance& agent, const std::string& text, std::optional<json::Guid> dispatch_id,
                                  std::chrono::system_clock::time_point at) = 0;
};

// The daemon's input journal: a quit command given to an agent without a
// terminal is journaled in the agent's transcript journal as the person's
// message. Round inputs belong to the resume ledger, which this daemon does
// not keep yet.
class AgentJournalInput final : public IInputJournal {
 public:
  void RecordRoundInput(AgentInstance&, const std::string&) override {}
  void JournalUserMessage(AgentInstance& agent, const std::string& text, std::optional<json::Guid> dispatch_id,
                          std::chrono::system_clock::time_point at) override;
};

// Brings a reviewer's borrowed snapshot up to date before its input.
class IBorrowedSnapshots {
 public:
  virtual ~IBorrowedSnapshots() = default;
  // False when the snapshot could not be brought up to date.
  virtual boost::asio::awaitable<bool> RefreshAsync(std::shared_ptr<AgentInstance> agent) = 0;
};

// Fetches input attachments into an agent's directory.
class IAttachmentFetcher {
 public:
  virtual ~IAttachmentFetcher() = default;
  // Fails with the failing attachment id as the error's subject.
  virtual boost::asio::awaitable<Result<FetchedAttachments>> FetchAsync(std::string directory,
                                                                        AttachmentPlacement placement,
                                                                        std::vector<std::string> ids,
                                                                        CancelToken cancel) = 0;
};

// The permission prompt broker, as steering and the hooks use it.
class IPromptBroker {
 public:
  virtual ~IPromptBroker() = default;
  virtual bool HasPendingPrompt(const std::string& agent_id) = 0;
  // A tool call (or the turn) settled without an answer: its prompts are
  // withdrawn.
  virtual void WithdrawTool(const std::string& agent_id, const ToolSettledNotice& notice) = 0;
  virtual void WithdrawTurn(const std::string& agent_id, const ToolSettledNotice& notice) = 0;
};

// The most agents the daemon hosts at once, read at every reservation; 0
// or less: unlimited.
class IAgentLimit {
 public:
  virtual ~IAgentLimit() = default;
  virtual int32_t MaxConcurrentAgents() const = 0;
};

// Builds the command lane the orchestrator publishes; the lane asks
// `agents` about liveness and stop targets, and lives no longer than it.
class ICommandLaneFactory {
 public:
  virtual ~ICommandLaneFactory() = default;
  virtual std::shared_ptr<ICommandLane> MakeLane(std::string epoch, const AgentOrchestrator& agents) = 0;
};

// The signed-in user's subject, when known.
class ISignedInUser {
 public:
  virtual ~ISignedInUser() = default;
  virtual std::optional<std::string> Subject() const = 0;
};

// The labels of the vendor accounts the daemon knows.
class IAccountLabels {
 public:
  virtual ~IAccountLabels() = default;
  virtual std::optional<std::string> LabelOf(const std::string& account_id) const = 0;
};

// The vendor inventory of the status report, every check asked anew.
class IHarnessInventorySource {
 public:
  virtual ~IHarnessInventorySource() = default;
  virtual Result<HarnessInventory> Evaluate() = 0;
};

}  // namespace drav
