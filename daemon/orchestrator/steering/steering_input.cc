// Typed input: admission by dispatch id, the hand-over to attached steering
// sessions and resume holds, the delivery inside the agent's delivery
// section, and the answers to the server.

#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>

#include "core/base/ascii_text.h"
#include "core/base/round_trip_time.h"
#include "core/base/utf16_length.h"
#include "core/control/input_messages.h"
#include "core/recording/transcript_journal.h"
#include "daemon/acp/acp_event_translator.h"
#include "daemon/orchestrator/agent_activity_clock.h"
#include "daemon/orchestrator/steering/agent_steering.h"
#include "daemon/orchestrator/steering/steering_log.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

// Puts typed text into the agent's journal as a user message stamped with the caller's time; an
// agent without a journal is skipped silently. The quit branch of DeliverInputAsync calls it,
// because a quit returns before the delivery section, where RecordRoundInput runs for input that
// was written.
void AgentJournalInput::JournalUserMessage(AgentInstance& agent, const std::string& text,
                                           std::optional<json::Guid> dispatch_id,
                                           std::chrono::system_clock::time_point at) {
  if (!agent.journal) return;
  AcpEventEnvelope message = AcpEventTranslator::BuildUserMessage(0, FormatRoundTripUtc(at), text);
  message.dispatch_id = dispatch_id;
  agent.journal->Record(std::move(message));
}

namespace asio = boost::asio;
using namespace steering_log;

namespace {

// The three attachment refusals are compared as whole texts in IsAttachmentDrop, which lets them
// reach the server in place of the bare code. They need that comparison: "attachments need" has an
// s where the prefix test there expects a space.
constexpr std::string_view kAttachmentsRefusedForReviewer = "attachments are not accepted by a review participant";
constexpr std::string_view kAttachmentsRefusedWithoutWorktree = "attachments need a daemon-owned worktree";
constexpr std::string_view kAttachmentsRefusedForQuit = "a quit command takes no attachments";
// Travels only as the detail of a delivery_failed drop; ReportedDropReason does not pass it on, so
// the server sees just the code.
constexpr std::string_view kInputTeardownStarted = "agent teardown has started";
constexpr std::string_view kAttachedInputWithoutDispatch = "attached_input_without_dispatch";

// Deletes fetched attachments unless the delivery kept them.
class InputAttachmentRollback {
 public:
  InputAttachmentRollback() = default;
  // Not copyable, since two copies holding the same function would each run the rollback.
  InputAttachmentRollback(const InputAttachmentRollback&) = delete;
  InputAttachmentRollback& operator=(const InputAttachmentRollback&) = delete;
  // Covers each early return between the fetch and Keep, and also an exception that unwinds the
  // coroutine.
  ~InputAttachmentRollback() {
    if (rollback_) rollback_();
  }
  void Hold(std::function<void()> rollback) { rollback_ = std::move(rollback); }
  // Call only once the input is written: from then on the agent's text refers to the files, and
  // the destructor must leave them in place.
  void Keep() { rollback_ = nullptr; }

 private:
  std::function<void()> rollback_;
};

int64_t InputChars(std::string_view text) { return static_cast<int64_t>(Utf16Length(text)); }

}  // namespace

// Tells drops caused by attachments from other failures by their text alone. "attachment a1
// unavailable: ..." passes by its prefix, so the message built in DeliverInSectionAsync must keep
// that opening word and space.
bool IsAttachmentDrop(std::string_view text) {
  if (text == kAttachmentsRefusedForReviewer || text == kAttachmentsRefusedWithoutWorktree || text == kAttachmentsRefusedForQuit) return true;
  return Utf16Length(text) > 10 && text.starts_with("attachment ");
}

// Picks the one string the server gets. A delivery_failed with the detail "a quit command takes no
// attachments" is reported as that detail; with "the daemon is shutting down" it stays
// delivery_failed. Other codes, such as queue_full, pass through whatever their detail is, and a
// missing reason becomes an empty string.
std::string ReportedDropReason(const InputDeliveryOutcome& outcome) {
  const std::string reason = outcome.reason.value_or("");
  if (reason == "delivery_failed" && outcome.detail && IsAttachmentDrop(*outcome.detail)) return *outcome.detail;
  return reason;
}

// Gives no value for a path that stat cannot read and for anything but a regular file, such as a
// directory; a symbolic link is followed to its target. Zero is therefore a real, empty file.
std::optional<int64_t> TryFileLength(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<int64_t>(status.st_size);
}

// A worktree with an empty path counts as none and falls back to the repository path. With
// neither, FetchAttachmentsAsync has no directory to fetch into and returns its error.
std::optional<std::string> AgentWorktreePath(const AgentInstance& agent) {
  if (agent.worktree && !agent.worktree->path.empty()) return agent.worktree->path;
  if (!agent.repo_path.empty()) return agent.repo_path;
  return std::nullopt;
}

// Offers a command to its possible takers in a fixed order: duplicate check, attached session,
// resume hold, then direct delivery. The first that takes it ends the handling, so a resent
// dispatch is filtered out before anyone can type it twice.
asio::awaitable<void> AgentSteering::HandleSendInput(SendInputCommand command) {
  const std::optional<json::Guid> dispatch_id = command.dispatch_id;
  try {
    if (!co_await AdmitDispatchAsync(command)) co_return;
    // An attached session's plug-in is handed input by the server's dispatch
    // id; without one it can be neither handed over nor settled.
    if (!dispatch_id && parts_.attached_sessions.Holds(command.agent_id)) {
      const InputDeliveryOutcome dropped = InputDeliveryOutcome::Drop(std::string(kAttachedInputWithoutDispatch));
      logger_.Log(kLogSendInputAttachedWithoutDispatch, command.agent_id, *dropped.reason);
      // With no dispatch id the report returns at once, so the log line above is the only trace of
      // this drop.
      co_await ReportInputDroppedAsync(command, ReportedDropReason(dropped));
      co_return;
    }
    // When a session takes the input, nothing is acknowledged or settled here.
    if (parts_.attached_sessions.TakeInput(command)) co_return;
    const ResumeHold hold = parts_.resume_ledger.TryHoldInput(command);
    // Held input leaves without an answer to the server; only a full queue is reported as a drop.
    if (hold == ResumeHold::kHeld) co_return;
    if (hold == ResumeHold::kQueueFull) {
      co_await ReportInputDroppedAsync(command, "queue_full");
      co_return;
    }
    co_await DeliverSendInputAsync(command);
  } catch (...) {
    // A resend of a command whose handling failed is typed as new.
    if (dispatch_id) input_ledger_.Forget(*dispatch_id);
    throw;
  }
}

// Returns true when the caller should go on to deliver, false when the command is a repeat that
// was dealt with here. Commands without an id cannot be recognised as repeats and are let through
// each time. The command is taken by value because the coroutine may suspend while still using it.
asio::awaitable<bool> AgentSteering::AdmitDispatchAsync(SendInputCommand command) {
  if (!command.dispatch_id) co_return true;
  const json::Guid id = *command.dispatch_id;
  const DispatchLookup seen = input_ledger_.Admit(id);
  switch (seen.state) {
    case DispatchState::kUnknown:
      co_return true;
    case DispatchState::kInFlight:
      // No answer goes out for this copy: the first one is still running and will send the
      // acknowledgement or the drop.
      logger_.Log(kLogSendInputDuplicateInFlight, id.ToString(), command.agent_id);
      co_return false;
    case DispatchState::kTaken: {
      logger_.Log(kLogSendInputDuplicateTaken, id.ToString(), command.agent_id);
      SendInputAckedInBackground(command.agent_id, id);
      // ReportLostWriteAsync can turn a taken dispatch into a dropped one after it was
      // acknowledged. The state is read again so that such a drop is reported too, instead of
      // leaving the server with the acknowledgement alone.
      const DispatchLookup now = input_ledger_.Peek(id);
      if (now.state == DispatchState::kDropped) {
        co_await ReportInputDroppedAsync(command, now.reason.value_or(""));
      }
      co_return false;
    }
    case DispatchState::kDropped:
      co_await ReportInputDroppedAsync(command, seen.reason.value_or(""));
      co_return false;
  }
  co_return false;
}

asio::awaitable<void> AgentSteering::DeliverSendInputAsync(SendInputCommand command) {
  AgentPtr agent = table_.Find(command.agent_id);
  if (!agent) {
    logger_.Log(kLogSendInputUnknownAgent, command.agent_id, static_cast<int64_t>(table_.Size()));
    co_await ReportInputDroppedAsync(command, "unknown_agent");
    co_return;
  }
  // This check belongs to the server's path; DeliverInputAsync does not repeat it, so a caller
  // that goes there directly is not stopped by it.
  if (agent->is_private) {
    logger_.Log(kLogSendInputPrivateAgent, command.agent_id);
    co_await ReportInputDroppedAsync(command, "private_agent");
    co_return;
  }
  const std::string vendor = agent->runtime->Vendor();
  const int64_t attachments = command.attachment_ids ? static_cast<int64_t>(command.attachment_ids->size()) : 0;
  logger_.Log(kLogSendInputReceived, command.agent_id, vendor, InputChars(command.text), attachments);

  // Both flags are off: this is not owner input, and it is written even while the agent is on a
  // turn.
  InputDeliveryOutcome outcome =
      co_await DeliverInputAsync(agent, command.text, command.attachment_ids, command.dispatch_id, false, false);
  // A quit is acknowledged before the agent is stopped, so a copy resent during the stop finds the
  // dispatch taken.
  if (outcome.kind == InputDeliveryKind::kDelivered || outcome.kind == InputDeliveryKind::kQuitRequested) {
    AcknowledgeInput(command);
  }
  if (outcome.pending_write) {
    const InputWrite write = *outcome.pending_write;
    // A delivered input may still have its write pending. A write that finished well needs no
    // watch; one that is unfinished, or already faulted, gets a background task that reports the
    // loss later, after the acknowledgement.
    if (!write.IsDone() || write.IsFaulted()) Watch("lost write watch " + command.agent_id, ReportLostWriteAsync(command, vendor, write));
  }
  if (outcome.kind == InputDeliveryKind::kQuitRequested) {
    logger_.Log(kLogSendInputQuit, command.agent_id, vendor);
    co_await follow_ups_.StopOnQuitAsync(command.agent_id);
  } else if (outcome.kind == InputDeliveryKind::kDropped) {
    co_await ReportInputDroppedAsync(command, ReportedDropReason(outcome));
  }
}

// Refuses what can be refused without waiting, then takes the agent's gate and leaves the writing
// to DeliverInSectionAsync. It returns the outcome only; settling the dispatch and answering the
// server are the caller's work.
asio::awaitable<InputDeliveryOutcome> AgentSteering::DeliverInputAsync(
    AgentPtr agent, std::string text, std::optional<std::vector<std::string>> attachment_ids,
    std::optional<json::Guid> dispatch_id, bool owner_input, bool only_when_awaiting) {
  IHostedAgentRuntime& runtime = *agent->runtime;
  const bool terminal = agent->HasTerminal();
  const bool quit = InputWire::IsQuitCommand(text);
  std::vector<std::string> ids = attachment_ids.value_or(std::vector<std::string>{});
  if (!ids.empty()) {
    std::vector<std::optional<std::string>> wire(ids.begin(), ids.end());
    std::optional<std::string> refusal = AttachmentIds::Validate(wire);
    // Each test runs only while there is no refusal yet, so the first reason found is the one
    // reported.
    if (!refusal && agent->kind != LaunchKind::kDefault) refusal = std::string(kAttachmentsRefusedForReviewer);
    if (!refusal && agent->placement == AttachmentPlacement::kWorktree && agent->work != WorkLocation::kOwnedWorktree) {
      refusal = std::string(kAttachmentsRefusedWithoutWorktree);
    }
    if (!refusal && !terminal && quit) refusal = std::string(kAttachmentsRefusedForQuit);
    if (refusal) {
      logger_.Log(kLogSendInputAttachmentsRefused, agent->id, *refusal);
      co_return InputDeliveryOutcome::Drop("delivery_failed", *refusal);
    }
  }
  // Without a terminal the quit text is never written: it is journaled and the caller stops the
  // agent. With a terminal it goes on as ordinary input.
  if (!terminal && quit) {
    parts_.input_journal.JournalUserMessage(*agent, text, dispatch_id, clock_.UtcNow());
    co_return InputDeliveryOutcome::QuitRequested();
  }
  ITerminalTurnProbe& probe = terminal ? turn_probes_.For(runtime.Vendor()) : turn_probes_.None();

  // An empty permit means the wait for the gate was ended by the shutdown, so nothing may be
  // written.
  std::optional<AsyncGate::Permit> section = co_await agent->BorrowedSnapshotGate().EnterAsync(ShutdownToken());
  if (!section) co_return InputDeliveryOutcome::Drop("delivery_failed", "the daemon is shutting down");
  std::unique_ptr<IStartedTurnProbe> started;
  InputDeliveryOutcome outcome = co_await DeliverInSectionAsync(agent, std::move(text), std::move(ids), dispatch_id,
                                                               owner_input, only_when_awaiting, probe, started);
  // The gate is released before the probe follows the turn, so that following does not hold up the
  // next delivery. A probe started for a write that then failed is destroyed without being
  // followed.
  section.reset();
  if (started && outcome.kind == InputDeliveryKind::kDelivered) started->Follow(dispatch_id);
  co_return outcome;
}

// Must run while the caller holds the gate. The awaits inside let other work run, so the agent's
// state is checked before them and again just before the write.
asio::awaitable<InputDeliveryOutcome> AgentSteering::DeliverInSectionAsync(
    AgentPtr agent, std::string text, std::vector<std::string> ids, std::optional<json::Guid> dispatch_id,
    bool owner_input, bool only_when_awaiting, ITerminalTurnProbe& probe, std::unique_ptr<IStartedTurnProbe>& started) {
  if (agent->IsReapClaimed()) {
    logger_.Log(kLogSendInputReapClaimed, agent->id);
    co_return InputDeliveryOutcome::Drop("reaper_claimed");
  }
  if (agent->IsCleanupStarted()) co_return InputDeliveryOutcome::Drop("delivery_failed", std::string(kInputTeardownStarted));
  if (!co_await parts_.borrowed_snapshots.RefreshAsync(agent)) {
    co_return InputDeliveryOutcome::Drop("delivery_failed", "borrowed snapshot refresh failed");
  }

  // Declared outside the if block so that it lives until the method ends and can still undo the
  // fetch when a later check or the write fails.
  InputAttachmentRollback attachments;
  if (!ids.empty()) {
    Result<FetchedAttachments> fetched = co_await FetchAttachmentsAsync(*agent, ids);
    if (!fetched) {
      // An error that names no attachment is blamed on the first id, so the message always carries
      // one.
      const std::string failing = fetched.error().subject.empty() ? ids.front() : fetched.error().subject;
      logger_.Log(kLogAttachmentFetchFailed, failing, agent->id, fetched.error().message);
      co_return InputDeliveryOutcome::Drop("delivery_failed",
                                           "attachment " + failing + " unavailable: " + fetched.error().message);
    }
    attachments.Hold(std::move(fetched->rollback));
    // From here the text includes the trailer, so the logged length, the write and the journal all
    // see the extended version.
    text = AttachmentTrailer::Append(text, fetched->files);
  }

  // The refresh and the fetch may have suspended long enough for a claim to land. The separate
  // code tells this case from a claim seen on entry.
  if (agent->IsReapClaimed()) {
    logger_.Log(kLogSendInputReapClaimedLate, agent->id);
    co_return InputDeliveryOutcome::Drop("reaper_claimed_late");
  }
  if (agent->IsCleanupStarted()) co_return InputDeliveryOutcome::Drop("delivery_failed", std::string(kInputTeardownStarted));
  AgentActivityClock* activity = agent->activity_clock.get();
  // An agent without an activity clock cannot show that it is waiting, so it is treated as busy.
  if (only_when_awaiting && !(activity && activity->AwaitingInput())) {
    co_return InputDeliveryOutcome::Drop("delivery_failed", "agent is on a turn");
  }

  IHostedAgentRuntime& runtime = *agent->runtime;
  const std::string vendor = runtime.Vendor();
  started = probe.Start(agent);
  // Read before the write, so that the clear below names the wait this input answers; read
  // afterwards, it could name a newer one.
  const int64_t wait_generation = activity ? activity->WaitGeneration() : 0;

  const int64_t chars = InputChars(text);
  const bool borrowed = agent->borrowed_snapshot_source.has_value();
  std::optional<InputWrite> write;
  Result<void> written = co_await WriteInputAsync(runtime, text, dispatch_id, borrowed, owner_input, write);
  if (!written) {
    // Only a refused admission becomes queue_full; other write errors share the general code and
    // keep their message as detail.
    const bool refused = written.error().Is(RuntimeStartReason::kInputNotAdmitted);
    const std::string code = refused ? "queue_full" : "delivery_failed";
    logger_.Log(kLogSendInputDeliveryFailed, agent->id, vendor, code);
    co_return InputDeliveryOutcome::Drop(code, written.error().message);
  }

  attachments.Keep();
  if (activity) {
    activity->Advance();
    activity->ClearAwaitingInputSince(wait_generation);
  }
  parts_.input_journal.RecordRoundInput(*agent, text);
  // Runs in the background, so the gate is not held for the length of a report to the server.
  Watch("status report after input", follow_ups_.SendStatusReportAsync());
  logger_.Log(kLogSendInputDelivered, agent->id, vendor, chars);
  InputDeliveryOutcome delivered = InputDeliveryOutcome::Delivered();
  // The paths without a dispatch id give no write handle. A completed one stands in, so the caller
  // finds it done and starts no watch.
  delivered.pending_write = write ? *write : InputWrite::Completed(executor_, Done{});
  co_return delivered;
}

asio::awaitable<Result<FetchedAttachments>> AgentSteering::FetchAttachmentsAsync(const AgentInstance& agent,
                                                                                const std::vector<std::string>& ids) {
  std::optional<std::string> directory;
  if (agent.placement == AttachmentPlacement::kDaemonStore) {
    directory = parts_.traces.AttachmentDirectory(agent.id);
  } else if (std::optional<std::string> root = AgentWorktreePath(agent)) {
    directory = *root + "/.attached";
  }
  // Stays the result when the agent has no directory to fetch into.
  Result<FetchedAttachments> fetched = Error::Make(ErrorReason::kNotFound, "attachments cannot be fetched here");
  if (directory) {
    fetched = co_await parts_.attachments.FetchAsync(*directory, agent.placement, ids, ShutdownToken());
  }
  co_return fetched;
}

// The dispatch id decides first, then borrowed, then owner input. `write` is filled only on the
// dispatched path, where success means admitted, not yet written, unless the agent is borrowed.
asio::awaitable<Result<void>> AgentSteering::WriteInputAsync(IHostedAgentRuntime& runtime, const std::string& text,
                                                             std::optional<json::Guid> dispatch_id, bool borrowed,
                                                             bool owner_input, std::optional<InputWrite>& write) {
  if (dispatch_id) {
    InputAdmissionResult admitted = co_await runtime.SendDispatchedInputAsync(text, *dispatch_id);
    if (!admitted) co_return admitted.error();
    write = *admitted;
    // For a borrowed agent the write is awaited here, while the caller still holds the gate, so
    // its failure is returned instead of being left to the later watch.
    if (borrowed && write) {
      Result<Done> done = co_await write->Wait(ShutdownToken());
      if (!done) co_return done.error();
    }
    co_return Result<void>();
  }
  if (borrowed) co_return co_await runtime.SendUserInputAndWaitForWriteAsync(text);
  if (owner_input) co_return co_await runtime.SendOwnerInputAsync(text);
  co_return co_await runtime.SendUserInputAsync(text);
}

void AgentSteering::SendInputAckedInBackground(const std::string& agent_id, json::Guid dispatch_id) {
  // The lambda captures nothing and gets its values as parameters, which the coroutine frame
  // keeps. Captures would belong to the temporary lambda and be gone once it suspends.
  Watch("input acknowledgement " + agent_id,
        [](IOrchestratorHub* hub, std::string agent, json::Guid id) -> asio::awaitable<void> {
          // A failed acknowledgement is not observed: the server resends and
          // the ledger acknowledges again.
          (void)co_await hub->SendInputAckedAsync(std::move(agent), id);
        }(&hub_, agent_id, dispatch_id));
}

void AgentSteering::AcknowledgeInput(const SendInputCommand& command) {
  if (!command.dispatch_id) return;
  // Settled before the acknowledgement is sent, so a resend that arrives meanwhile is answered
  // from the ledger.
  input_ledger_.Settle(*command.dispatch_id, DispatchState::kTaken, std::nullopt);
  SendInputAckedInBackground(command.agent_id, *command.dispatch_id);
}

// Records the drop first and sends second. If sending fails, the reason is still in the ledger,
// and a resend of the same dispatch reports it again from AdmitDispatchAsync.
asio::awaitable<void> AgentSteering::ReportInputDroppedAsync(SendInputCommand command, std::string reason) {
  if (!command.dispatch_id) co_return;
  input_ledger_.Settle(*command.dispatch_id, DispatchState::kDropped, reason);
  Result<void> sent = Error::Make(ErrorReason::kIo, "not sent");
  try {
    sent = co_await hub_.SendInputRejectedAsync(command.agent_id, reason, *command.dispatch_id);
  } catch (const std::exception& failure) {
    sent = Error::Make(ErrorReason::kIo, failure.what());
  }
  if (!sent) logger_.Log(kLogSendInputRejectReportFailed, command.agent_id, reason);
}

// Runs after the input was already acknowledged and changes the dispatch from taken to dropped
// when its write fails. The vendor comes as a string, so the agent need not be looked up again.
asio::awaitable<void> AgentSteering::ReportLostWriteAsync(SendInputCommand command, std::string vendor,
                                                              InputWrite write) {
  Result<Done> done = co_await write.Wait(ShutdownToken());
  // An unfinished write during shutdown means the wait was cut short, not that the input was lost,
  // so it is not reported.
  if (done || (!write.IsDone() && IsShuttingDown())) co_return;
  logger_.Log(kLogSendInputDeliveryFailed, command.agent_id, vendor, "delivery_failed");
  co_await ReportInputDroppedAsync(std::move(command), "delivery_failed");
}

}  // namespace drav
