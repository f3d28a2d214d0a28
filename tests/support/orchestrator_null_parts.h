#pragma once

// The orchestrator's parts as a daemon without them would have them, for the
// tests that build an orchestrator (or its local control) without the
// subsystem in question. The composed daemon never uses these.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/orchestrator/agent_process_recovery.h"
#include "daemon/orchestrator/agent_traces.h"
#include "daemon/orchestrator/local/local_control_parts.h"
#include "daemon/orchestrator/orchestrator_collaborators.h"
#include "daemon/orchestrator/orchestrator_link.h"
#include "daemon/orchestrator/orchestrator_ports.h"

namespace drav {

// Periodic work an orchestrator under test does not do: its loop does not run.
class NoPeriodicWork final : public IPeriodicWork {
 public:
  boost::asio::awaitable<void> TickAsync(CancelToken) override { co_return; }
  bool Scheduled() const override { return false; }
};

// A daemon that neither shows nor stores a failed launch's screen.
class NoFailedLaunchRecords final : public IFailedLaunchRecords {
 public:
  std::string RedactScreenText(std::string_view) override { return {}; }
  void Store(AgentInstance&, const std::string&) override {}
};

// A daemon that never warns about an unlinked agent.
class NoUnlinkedWarning final : public IUnlinkedWarning {
 public:
  boost::asio::awaitable<void> WarnWhileUnlinkedAsync(std::shared_ptr<AgentInstance>, CancelToken) override {
    co_return;
  }
};

// A daemon that follows no linked transcript and takes no session over.
class NoSessionFollowers final : public ISessionFollowers {
 public:
  void FollowTranscript(AgentInstance&) override {}
  void StartContinuationTakeover(AgentInstance&) override {}
  void StartHandoffTakeover(AgentInstance&) override {}
  boost::asio::awaitable<void> DrainHandoffTakeoversAsync() override { co_return; }
};

// A daemon that resumes no agent of an earlier run.
class NoResumePlans final : public IResumePlans {
 public:
  bool Resuming(std::string_view) const override { return false; }
  bool StoppedForResume(std::string_view) const override { return false; }
};

// A daemon that keeps no resume ledger: input is never held. Test doubles
// that watch a few of the ledger's calls derive from it.
class NoResumeLedger : public IResumeLedger {
 public:
  ResumeHold TryHoldInput(const SendInputCommand&) override { return ResumeHold::kNotHeld; }
  void UpdateSession(AgentInstance&) override {}
  void PersistWaitingSoon(const std::shared_ptr<AgentInstance>&) override {}
  boost::asio::awaitable<void> WriteLedgerAsync(std::shared_ptr<AgentInstance>, std::string) override { co_return; }
  boost::asio::awaitable<void> WriteResumedLedgerAsync(std::shared_ptr<AgentInstance>, ResumeLedgerEntry) override {
    co_return;
  }
  boost::asio::awaitable<bool> TryMarkResumingAsync(std::shared_ptr<AgentInstance>) override { co_return false; }
  boost::asio::awaitable<void> TryWriteRingAsync(std::string, std::string) override { co_return; }
  void DeleteLedger(const std::string&) override {}
  boost::asio::awaitable<void> WithdrawForEndedAgentsAsync(std::vector<std::string>) override { co_return; }
  bool IsWithdrawn(const std::string&) const override { return false; }
  bool IsResuming(const std::string&) const override { return false; }
  boost::asio::awaitable<std::optional<ResumeLedgerEntry>> TryReadLedgerAsync(std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<LedgerDiscard> DiscardResumeEntryAsync(std::string) override { co_return LedgerDiscard{}; }
  std::vector<ResumingAgentClaim> ResumingClaims() const override { return {}; }
  boost::asio::awaitable<Result<std::vector<ResumeLedgerEntry>>> ReadTombstonesAsync() override {
    co_return std::vector<ResumeLedgerEntry>{};
  }
};

// A daemon whose agents have no terminal mirror.
class NoTerminalMirrors final : public ITerminalMirrors {
 public:
  std::shared_ptr<CloudTerminalSink> StartMirror(AgentInstance&) override { return nullptr; }
  bool QueueSize(AgentInstance&) override { return false; }
  bool HasMirror(const AgentInstance&) override { return false; }
};

// A daemon that journals no steering input.
class NoInputJournal final : public IInputJournal {
 public:
  void RecordRoundInput(AgentInstance&, const std::string&) override {}
  void JournalUserMessage(AgentInstance&, const std::string&, std::optional<json::Guid>,
                          std::chrono::system_clock::time_point) override {}
};

// A daemon that makes no worktrees, so no reviewer has a borrowed snapshot.
class NoBorrowedSnapshots final : public IBorrowedSnapshots {
 public:
  boost::asio::awaitable<bool> RefreshAsync(std::shared_ptr<AgentInstance>) override { co_return true; }
};

// A daemon that stores no attachments: it is never asked to fetch one (no
// agent has an attachment directory), and a fetch fails.
class NoAttachmentFetcher final : public IAttachmentFetcher {
 public:
  boost::asio::awaitable<Result<FetchedAttachments>> FetchAsync(std::string, AttachmentPlacement,
                                                                std::vector<std::string>, CancelToken) override {
    co_return Error::Make(ErrorReason::kNotFound, "attachments cannot be fetched here");
  }
};

// A daemon without the prompt broker: no prompt is ever pending.
class NoPromptBroker final : public IPromptBroker {
 public:
  bool HasPendingPrompt(const std::string&) override { return false; }
  void WithdrawTool(const std::string&, const ToolSettledNotice&) override {}
  void WithdrawTurn(const std::string&, const ToolSettledNotice&) override {}
};

// A daemon that attaches no terminal sessions.
class NoAttachedSessions final : public IAttachedSessions {
 public:
  boost::asio::awaitable<Result<void>> ReRegisterAsync() override { co_return Result<void>(); }
  std::vector<std::string> Ids() override { return {}; }
  std::vector<LiveAttachedSession> LiveSessions() const override { return {}; }
  bool Holds(const std::string&) const override { return false; }
  std::optional<bool> Stop(const std::string&) override { return std::nullopt; }
  bool TakeInput(const SendInputCommand&) override { return false; }
};

// A daemon that does not resume sessions in place: every such launch is
// refused before anything else is asked.
class NoInPlaceResume final : public IInPlaceResume {
 public:
  std::optional<std::string> LaunchRefusal(const LaunchAgentCommand&) override {
    return std::string("resume_unsupported_vendor");
  }
  std::optional<std::string> AuthorizeDirectory(const LaunchAgentCommand&) override { return std::nullopt; }
  std::unique_ptr<SourceLeaseKeeper> KeepSourceLease(const LaunchAgentCommand&, const InPlaceHost&) override {
    return nullptr;
  }
  boost::asio::awaitable<Result<CommandOutcome>> LaunchAsync(InPlaceHost, LaunchAgentCommand, std::string,
                                                             SourceLeaseKeeper&, LaunchConsentDecision, LaunchHold&,
                                                             CancelToken, AgentCallback) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "this daemon does not resume sessions in place");
  }
};

// A daemon that makes no worktrees, stores no attachments, hands out no
// reviewer tokens and keeps no resume ledger.
class NoAgentTraces final : public IAgentTraces {
 public:
  std::optional<std::string> AttachmentDirectory(const std::string&) override { return std::nullopt; }
  void RevokeReviewerToken(const std::string&) override {}
  void WithdrawPrompts(const std::string&) override {}
  bool HasResumeEntry(const std::string&) override { return false; }
  void DeleteResumeEntry(const std::string&) override {}
  boost::asio::awaitable<Result<std::optional<bool>>> RemoveWorktreeAsync(std::shared_ptr<const WorktreeInfo>,
                                                                         std::string) override {
    co_return std::optional<bool>();
  }
};

// A daemon that records no sessions: an ended agent has no recording to
// finish, and nothing is stopped at shutdown.
class NoAgentRecorder final : public IAgentRecorder {
 public:
  boost::asio::awaitable<void> FinishAgentAsync(std::string, std::chrono::nanoseconds) override { co_return; }
  boost::asio::awaitable<void> StopAsync(const IRecordingsKeptAtShutdown&) override { co_return; }
  boost::asio::awaitable<void> DisposeAsync() override { co_return; }
  boost::asio::awaitable<void> RestoreAsync(Shared<const IAgentsRunning>, CancelToken) override { co_return; }
};

// A daemon without a recorder: it records nothing, so every handed source is
// refused, nothing is finished and a disabled session was not held.
class NoSourceRecorder final : public ILocalSourceRecorder {
 public:
  bool Enabled() const override { return false; }
  bool Undecided() const override { return false; }
  std::string_view OffReason() const override { return "this daemon has no recorder"; }
  bool Holds(const RecordedSource&) const override { return false; }
  bool HoldsFresh(const RecordedSource&) const override { return false; }
  boost::asio::awaitable<bool> TryRecordAsync(RecordedSource, CancelToken) override { co_return false; }
  boost::asio::awaitable<bool> FinishForHookAsync(std::string, std::optional<ProcessIncarnation>,
                                                  CancelToken) override {
    co_return false;
  }
  boost::asio::awaitable<RecordingDisable> DisableSessionAsync(std::string, CancelToken) override {
    co_return RecordingDisable::kNotHeld;
  }
  bool HasExited(const ProcessIncarnation&) const override { return false; }
};

// A daemon that keeps no resume ledger.
class NoLedgerOnlyAgents final : public ILedgerOnlyAgents {
 public:
  std::vector<LedgerOnlyAgent> LedgerOnlyAgents() const override { return {}; }
  bool IsResuming(const std::string&) const override { return false; }
  std::vector<std::string> PendingParticipantIds() const override { return {}; }
  std::optional<ResumeLedgerEntry> ParticipantEntry(const std::string&) const override { return std::nullopt; }
  boost::asio::awaitable<DiscardedEntry> DiscardResumeEntryAsync(std::string) override { co_return DiscardedEntry{}; }
  boost::asio::awaitable<void> RemoveDiscardedResourcesAsync(const ResumeLedgerEntry&) override { co_return; }
  boost::asio::awaitable<bool> WithdrawPendingAsync(std::string) override { co_return false; }
};

}  // namespace drav
