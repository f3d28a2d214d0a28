/*
 * Carries a session over the loss of its child process, or brings it to its terminal end.
 * TransportEnded starts one coroutine, RunOwnerAsync, whose loop readies an attempt, tries a
 * candidate and settles after the commit; what ended the loop travels in `end` and becomes the
 * reason given to TerminalizeAsync. Phase, installed incarnation and replay suppression sit in the
 * shared runtime state and can change at a co_await, so TryCommit and TryReopen check them again
 * and act without suspending. A further crash meanwhile starts no second owner: it leaves
 * chain_marker_ for the running one.
 */
#include "daemon/acp/runtime/acp_reconnector.h"

#include "core/json/json.h"
#include "daemon/acp/acp_metrics.h"
#include "daemon/acp/acp_model_selection.h"
#include "daemon/acp/runtime/acp_hosted_runtime.h"
#include "daemon/acp/runtime/acp_runtime_internal.h"
#include "daemon/acp/runtime/acp_runtime_log.h"
#include "daemon/acp/runtime/acp_runtime_notes.h"

namespace drav {

namespace log = acp_runtime_log;
using acp_runtime_detail::Hold;

namespace {

// Codes that end the reconnect at once; a failure with another code is logged and the next
// back-off tried. A new code given to AcpReconnectTerminal belongs here too, or an attempt failing
// with it would be retried and end as "exhausted".
constexpr std::string_view kTerminalReasons[] = {"retirement_unconfirmed", "protocol_mismatch",
                                                 "load_session_withdrawn", "load_refused", "settlement_timeout"};

bool IsTerminalReconnectFailure(const Error& error) {
  for (std::string_view reason : kTerminalReasons) {
    if (error.Is(reason)) return true;
  }
  return false;
}

Error CandidateRetirementUnconfirmed() {
  return AcpReconnectTerminal("retirement_unconfirmed",
                              "a failed reconnect candidate's process tree could not be confirmed exited");
}

// The reason the owner gives up with: how its last failure ended it.
std::string TerminalReason(const std::optional<Error>& end) {
  // Empty when the back-offs ran out: retried failures are logged but not kept in `end`.
  if (!end) return "exhausted";
  if (end->IsCancelled()) return "stopped";
  if (IsTerminalReconnectFailure(*end)) return end->code;
  if (end->Is("owner_fault")) return "owner_fault";
  return "exhausted";
}

}  // namespace

AcpReconnector::AcpReconnector(AcpRuntimeState& state, AcpDescendantTracker& tracker, AcpIncarnationWiring& wiring,
                               AcpInteractionRouter& router, AcpTurnWorker& turns, AcpTranscriptQueue& transcript)
    : state_(state), tracker_(tracker), wiring_(wiring), router_(router), turns_(turns), transcript_(transcript) {}

// Only signals the token: the owner notices it at its next check or wait and does the cleanup
// itself. Before the first crash there is nothing to cancel.
void AcpReconnector::Cancel() {
  if (cancel_) cancel_->Cancel();
}

boost::asio::awaitable<void> AcpReconnector::WaitForOwnerAsync() {
  if (!owner_done_) co_return;
  // The result of the wait is dropped, so disposal goes on after kOwnerWaitAtDisposal even if the
  // owner is still busy.
  TimeLimit limit = co_await TimeLimit::Start(state_.clock, kOwnerWaitAtDisposal, CancelToken{});
  (void)co_await owner_done_->Wait(limit.Token());
}

// resume_count_ grows only when a session reopens, so failed attempts do not count here; the
// back-off list bounds those. With max_reconnects 2, counts 0 and 1 pass and 2 is refused.
bool AcpReconnector::Eligible() const {
  const AcpSessionFacts& session = state_.session;
  return state_.options.reconnect && session.capabilities && session.capabilities->load_session && session.session_id &&
         !session.session_id->empty() && resume_count_ < state_.options.reconnect->max_reconnects;
}

// TrySet lets this follow a path that has set `exited` already. `exited` comes last, once the
// updates and turns are complete.
void AcpReconnector::CompleteTerminal() {
  state_.updates.Complete();
  turns_.Complete();
  state_.exited.TrySet(Done{});
}

void AcpReconnector::TransportEnded(int64_t number) {
  // A candidate's end is ignored until it is installed: with 1 installed and 2 in its handshake,
  // the end of 2 returns here, and TryCommit finds the dead candidate by asking it directly.
  if (state_.phase == AcpRuntimePhase::kTerminal || !state_.installed || state_.installed->number != number) return;
  if (state_.phase == AcpRuntimePhase::kReconnecting) {
    // Tells a repeated report about the child being replaced from a new crash. If 1 crashed, 2 was
    // committed and 2 ends before the session reopens, chain_marker_ becomes 2 and the owner makes
    // another pass.
    if (number != crashed_marker_ && !state_.stopping) {
      chain_marker_ = number;
      state_.logger.Log(log::kCrashedAgain, state_.options.agent_id, number);
    }
    return;
  }
  if (state_.stopping) {
    // The stop and disposal own the end of the session.
    state_.updates.Complete();
    state_.exited.TrySet(Done{});
    return;
  }
  crashed_marker_ = number;
  if (Eligible()) {
    // Set before the calls below, so that code they reach sees a session that is already
    // reconnecting.
    state_.phase = AcpRuntimePhase::kReconnecting;
    state_.suppressed_replay = 0;
    state_.replay_suppression = true;
    // A completion is set once, so each reconnect gets its own; TryReopen or TerminalizeAsync sets
    // it.
    state_.reconnect_settled = Completion<Done>(state_.executor);
    // Kept now for the restart note: by the time that is written the turn has settled and InFlight
    // could no longer tell.
    turn_in_flight_at_crash_ = turns_.InFlight();
    // Linked, so that the runtime's shutdown ends the reconnect just as Cancel does.
    cancel_.emplace(CancelSource::LinkedTo(state_.shutdown.Token()));
    AcpInteractionRouter::Interactions cancelled = router_.MarkCancelled();
    owner_done_ = std::make_shared<Event>(state_.executor);
    Spawn(state_.executor, "acp reconnect owner",
          Hold(state_.owner.lock(), RunOwnerAsync(cancel_->Token()), owner_done_));
    router_.Sweep(std::move(cancelled));
    state_.logger.Log(log::kReconnectStarted, state_.options.agent_id, state_.vendor, number);
    return;
  }
  // No owner runs on this path, so waiters are released and the streams completed right here.
  state_.phase = AcpRuntimePhase::kTerminal;
  state_.reconnect_settled.TrySet(Done{});
  router_.Sweep(router_.MarkCancelled());
  CompleteTerminal();
}

// Builds a running but not yet installed incarnation. Wiring comes before the read loop, so that
// the first frame finds its handlers. If the respawn fails, nothing was made and the caller's
// candidate stays empty.
Result<std::shared_ptr<AcpIncarnation>> AcpReconnector::SpawnCandidate() {
  Result<std::unique_ptr<AcpChildProcess>> child = state_.options.reconnect->respawn->Respawn();
  if (!child) return child.error();
  auto connection = std::make_unique<AcpConnection>((*child)->Child(), state_.logger, state_.options.debug_frames);
  std::shared_ptr<AcpIncarnation> candidate = state_.MakeIncarnation(std::move(*child), std::move(connection));
  wiring_.Wire(candidate);
  wiring_.StartReadLoop(candidate);
  wiring_.WatchExit(candidate);
  return candidate;
}

// Runs on every pass, so after a candidate failed before its commit it meets the same dead child
// again, and its steps have to bear repetition. Needs an installed incarnation, which
// TransportEnded has checked before starting the owner.
boost::asio::awaitable<Result<bool>> AcpReconnector::RetireInstalledAsync() {
  std::shared_ptr<AcpIncarnation> corpse = state_.installed;
  corpse->cancel.Cancel();
  corpse->connection->Dispose();
  (void)co_await corpse->child->TerminateAsync(state_.options.reconnect->terminate_window);
  co_await tracker_.StopAsync(corpse);
  // The exit itself counts, not what TerminateAsync returned. Descendants are reaped only once the
  // root has exited; false means that some part of the tree may still run, and no candidate is
  // then spawned beside it.
  bool confirmed = corpse->child->HasExited();
  if (confirmed) confirmed = co_await tracker_.ReapAsync(corpse);
  state_.logger.Log(log::kCorpseRetired, state_.options.agent_id, corpse->number, confirmed);
  co_return confirmed;
}

boost::asio::awaitable<Result<void>> AcpReconnector::InitializeCandidateAsync(
    const std::shared_ptr<AcpIncarnation>& candidate, CancelToken cancel) {
  // Written out and parsed back because the connection takes its parameters as a JsonElement.
  Result<std::string> text = json::Write(OurInitializeParams(true));
  if (!text) co_return text.error();
  Result<json::JsonElement> params = json::ParseElement(*text, json::VendorInputOptions());
  if (!params) co_return params.error();
  Result<AcpReply> reply = co_await candidate->connection->RequestAsync("initialize", *params, cancel);
  if (!reply) co_return reply.error();
  if (reply->error) {
    co_return Error::Make(acp_runtime_detail::kRpcErrorCode, reply->error->message.value_or("initialize failed"));
  }
  Result<InitializeResult> result = json::Read<InitializeResult>(reply->result.text());
  // A result that cannot be read is treated like a version other than 1. Both are terminal, so no
  // further back-off is spent on them.
  if (!result || result->protocol_version != 1) {
    co_return AcpReconnectTerminal("protocol_mismatch",
                                   "reconnect candidate negotiated an unsupported ACP protocol version");
  }
  // Eligible checked this for the first child only; a candidate without it could not be asked for
  // session/load.
  if (!result->agent_capabilities || !result->agent_capabilities->load_session) {
    co_return AcpReconnectTerminal("load_session_withdrawn", "reconnect candidate no longer advertises loadSession");
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> AcpReconnector::LoadSessionAsync(const std::shared_ptr<AcpIncarnation>& candidate,
                                                                      CancelToken cancel) {
  Result<std::string> text =
      json::Write(SessionLoadParams{state_.session.session_id, state_.session.cwd, state_.session.mcp_servers});
  if (!text) co_return text.error();
  Result<json::JsonElement> params = json::ParseElement(*text, json::VendorInputOptions());
  if (!params) co_return params.error();
  Result<AcpReply> reply = co_await candidate->connection->RequestAsync("session/load", *params, cancel);
  if (!reply) co_return reply.error();
  if (reply->error) {
    // The agent's own words go into the error, so they are sanitized and cut to
    // kForwardedDetailLength first.
    co_return AcpReconnectTerminal("load_refused", AcpRuntimeNotes::SanitizeForForward(
                                                       "session/load refused: " + reply->error->message.value_or(""),
                                                       AcpHostedRuntime::kForwardedDetailLength));
  }
  // Stored before the commit because ReapplyModelAsync reads it. If this candidate fails later,
  // the value stays until the next successful load replaces it.
  state_.session.last_load_result = reply->result;
  AcpMetrics::RecordSessionLoaded();
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> AcpReconnector::ReapplyModelAsync(const std::shared_ptr<AcpIncarnation>& candidate,
                                                                       CancelToken cancel) {
  Result<std::optional<std::string>> applied = co_await TrySelectModelAsync(
      state_.descriptor.ModelHook(), *candidate->connection, state_.session.session_id.value_or(""),
      state_.session.last_load_result.value_or(json::JsonElement::Null()), state_.session.requested_model,
      state_.logger, cancel);
  if (!applied) co_return applied.error();
  // An empty answer is no failure: the model resolved earlier stays.
  if (*applied) state_.session.resolved_model = *applied;
  co_return Result<void>{};
}

// An error means a stop, false a candidate that died, true that it is now installed. There is no
// co_await between the checks and the swap, so on the loop nothing can come between them.
Result<bool> AcpReconnector::TryCommit(const std::shared_ptr<AcpIncarnation>& candidate) {
  if (state_.stopping || state_.phase == AcpRuntimePhase::kTerminal)
    return Error::Cancelled("stop during reconnect commit");
  if (candidate->connection->TransportEnded() || candidate->child->HasExited()) return false;
  if (state_.installed) state_.installed->hears_notifications = false;
  // From here on TransportEnded listens to this incarnation's number, and its end sets
  // chain_marker_.
  state_.installed = candidate;
  return true;
}

Result<bool> AcpReconnector::TryReopen() {
  if (state_.stopping || state_.phase == AcpRuntimePhase::kTerminal)
    return Error::Cancelled("stop during reconnect reopen");
  // The committed child has died already; reopening would leave a running session without a
  // transport.
  if (chain_marker_ >= 0) return false;
  // Phase and suppression change before reconnect_settled is set, so that whoever waits on it
  // finds the session running.
  state_.phase = AcpRuntimePhase::kRunning;
  state_.replay_suppression = false;
  ++resume_count_;
  state_.reconnect_settled.TrySet(Done{});
  AcpMetrics::RecordReconnect("resumed");
  state_.logger.Log(log::kResumed, state_.options.agent_id, state_.installed->number, resume_count_,
                    state_.suppressed_replay);
  return true;
}

boost::asio::awaitable<bool> AcpReconnector::DisposeCandidateAsync(std::shared_ptr<AcpIncarnation> candidate,
                                                                   bool clear_pid_record) {
  candidate->cancel.Cancel();
  candidate->connection->Dispose();
  if (Result<void> terminated = co_await candidate->child->TerminateAsync(AcpHostedRuntime::kReviewerReapGrace);
      !terminated) {
    state_.logger.Log(log::kBestEffortStep, "ACP reconnect: candidate process termination failed (best-effort).",
                      terminated.error().message);
  }
  co_await tracker_.StopAsync(candidate);
  const bool reaped = co_await tracker_.ReapAsync(candidate);
  // Read before DisposeAsync, while the child can still be asked. True needs both the reaped
  // descendants and the exited root.
  const bool confirmed = reaped && candidate->child->HasExited();
  co_await candidate->child->DisposeAsync();
  if (!confirmed) state_.logger.Log(log::kCandidateUnconfirmed);
  if (clear_pid_record) state_.options.reconnect->pid_record->Clear();
  co_return confirmed;
}

boost::asio::awaitable<void> AcpReconnector::TerminalizeAsync(std::string reason,
                                                              std::shared_ptr<AcpIncarnation> candidate,
                                                              bool clear_pid_record) {
  // Terminal comes first: the co_awaits below let other handlers run, and TransportEnded then
  // returns at once instead of starting a new reconnect.
  state_.phase = AcpRuntimePhase::kTerminal;
  state_.replay_suppression = false;
  AcpInteractionRouter::Interactions cancelled = router_.MarkCancelled();
  std::shared_ptr<AcpIncarnation> installed = state_.installed;
  // Waiters are released before the slow terminations; `exited` follows only after them, in
  // CompleteTerminal.
  state_.reconnect_settled.TrySet(Done{});
  router_.Sweep(std::move(cancelled));

  // Keeps the pid record from being cleared twice. With a candidate, DisposeCandidateAsync clears
  // it; after a commit there is none, and the installed branch does. If this reconnect spawned
  // nothing, the record is left alone.
  bool cleared = false;
  if (candidate) {
    co_await DisposeCandidateAsync(candidate, clear_pid_record);
    cleared = clear_pid_record;
  }
  if (installed) {
    // Taken before the child is terminated and disposed of, for the log lines after that.
    const pid_t pid = installed->child->Pid();
    installed->cancel.Cancel();
    installed->connection->Dispose();
    if (Result<void> terminated = co_await installed->child->TerminateAsync(state_.options.reconnect->terminate_window);
        !terminated) {
      state_.logger.Log(log::kBestEffortStep,
                        "ACP reconnect: terminal-path termination of the installed child failed (best-effort).",
                        terminated.error().message);
    }
    if (!installed->child->HasExited()) state_.logger.Log(log::kInstalledUnconfirmed, pid);
    co_await tracker_.StopAsync(installed);
    if (!co_await tracker_.ReapAsync(installed)) state_.logger.Log(log::kInstalledDescendantUnconfirmed, pid);
    co_await installed->child->DisposeAsync();
    if (clear_pid_record && !cleared) state_.options.reconnect->pid_record->Clear();
  }
  // The metric knows two outcomes: "load_refused", for example, counts as "exhausted", while the
  // log keeps the exact reason.
  AcpMetrics::RecordReconnect(reason == "stopped" ? "stopped" : "exhausted");
  state_.logger.Log(log::kGaveUp, reason, state_.options.agent_id);
  CompleteTerminal();
}

// One attempt: spawn, record, initialize, load, reapply the model.
boost::asio::awaitable<Result<void>> AcpReconnector::AttemptOnceAsync(std::shared_ptr<AcpIncarnation>& candidate,
                                                                      bool& spawned_any, CancelToken cancel) {
  const AcpReconnectSupport& support = *state_.options.reconnect;
  Result<std::shared_ptr<AcpIncarnation>> spawned = SpawnCandidate();
  if (!spawned) co_return spawned.error();
  // Handed to the caller before the first co_await, so that a failure or an exception further on
  // still leaves it something to dispose of.
  candidate = *spawned;
  spawned_any = true;
  tracker_.Start(candidate, cancel);
  const pid_t pid = candidate->child->HasExited() ? 0 : candidate->child->Pid();
  // A pid record of 0 would later have the whole process group signalled.
  if (pid <= 0)
    co_return Error::Make(ErrorReason::kIo, "the reconnect candidate's spawned process exited during its handshake");
  // Recorded before the handshake, so the process is on record for as long as the requests below
  // may take.
  if (Result<void> recorded = support.pid_record->Record(pid); !recorded) co_return recorded.error();
  if (Result<void> r = co_await InitializeCandidateAsync(candidate, cancel); !r) co_return r.error();
  if (Result<void> r = co_await LoadSessionAsync(candidate, cancel); !r) co_return r.error();
  // Comes after the load, whose result the model selection reads.
  if (Result<void> r = co_await ReapplyModelAsync(candidate, cancel); !r) co_return r.error();
  co_await tracker_.StopAsync(candidate);
  // The child may have exited after its last reply, and a cancel may have come too late for a
  // request to report it; both are checked before success is claimed.
  if (candidate->child->HasExited()) {
    co_return Error::Make(ErrorReason::kIo, "the reconnect candidate's spawned process exited during its handshake");
  }
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  co_return Result<void>{};
}

// The turn that was in progress at the crash must close first; none when it did.
boost::asio::awaitable<std::optional<Error>> AcpReconnector::SettleInterruptedTurnAsync(CancelToken cancel) {
  const AcpReconnectSupport& support = *state_.options.reconnect;
  TimeLimit settle = co_await TimeLimit::Start(support.clock, support.settle_window, cancel);
  // Getting the gate proves that the interrupted turn has let go of it, so it is given back at
  // once. With no turn holding it, there is nothing to wait for.
  if (co_await turns_.PromptGate().Acquire(settle.Token())) {
    turns_.PromptGate().Release();
    co_return std::nullopt;
  }
  // The limit's token also follows `cancel`, so a failed Acquire can mean either; a stop must not
  // be reported as a timeout.
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  co_return AcpReconnectTerminal("settlement_timeout", "the interrupted turn never settled after reconnect commit");
}

boost::asio::awaitable<void> AcpReconnector::RunOwnerAsync(CancelToken cancel) {
  // Not reset when a committed child crashes again, so a chain of crashes draws on one budget of
  // attempts.
  size_t attempt = 0;
  bool spawned_any = false;
  std::shared_ptr<AcpIncarnation> candidate;
  std::optional<Error> end;

  try {
    while (true) {
      if (!co_await ReadyForAttemptAsync(attempt, end, cancel)) break;
      candidate.reset();
      const OwnerPass pass = co_await RunAttemptAsync(attempt, candidate, spawned_any, end, cancel);
      if (pass == OwnerPass::kReconnected) co_return;
      if (pass == OwnerPass::kEnd) break;
    }
  } catch (const std::exception& failure) {
    state_.logger.Log(log::kOwnerEnded, state_.options.agent_id, failure.what());
    // Only noted here, since C++ allows no co_await in a catch block; the cleanup runs below, with
    // whatever candidate was left.
    end = Error::Make("owner_fault", failure.what());
  }

  co_await TerminalizeAsync(TerminalReason(end), candidate, spawned_any);
}

boost::asio::awaitable<bool> AcpReconnector::ReadyForAttemptAsync(size_t& attempt, std::optional<Error>& end,
                                                                  CancelToken cancel) {
  const AcpReconnectSupport& support = *state_.options.reconnect;
  if (cancel.IsCancelled()) {
    end = Error::Cancelled();
    co_return false;
  }
  // The child that crashed again becomes the one to retire: markers 1 and 2 turn into 2 and -1.
  // Left set, the marker would send the next commit round again too.
  if (chain_marker_ >= 0) {
    crashed_marker_ = chain_marker_;
    chain_marker_ = -1;
  }
  // Done before the budget is checked, so the dead tree is dealt with even when no attempt is
  // left.
  Result<bool> retired = co_await RetireInstalledAsync();
  if (!retired || !*retired) {
    end = AcpReconnectTerminal("retirement_unconfirmed", "old ACP child's process tree could not be confirmed exited");
    co_return false;
  }
  // n back-offs give n + 1 attempts. With two, the first starts at once, the second waits
  // backoff[0], the third backoff[1], and the next pass stops here with `end` empty.
  if (attempt >= support.backoff.size() + 1) co_return false;
  if (attempt >= 1 && !co_await support.clock.get().Wait(support.backoff[attempt - 1], cancel)) {
    end = Error::Cancelled();
    co_return false;
  }
  ++attempt;
  if (cancel.IsCancelled()) {
    end = Error::Cancelled();
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<AcpReconnector::OwnerPass> AcpReconnector::RunAttemptAsync(
    size_t attempt, std::shared_ptr<AcpIncarnation>& candidate, bool& spawned_any, std::optional<Error>& end,
    CancelToken cancel) {
  Result<void> tried = co_await AttemptOnceAsync(candidate, spawned_any, cancel);
  if (!tried) {
    // The candidate stays set, so that TerminalizeAsync disposes of it.
    if (tried.error().IsCancelled() || IsTerminalReconnectFailure(tried.error())) {
      end = tried.error();
      co_return OwnerPass::kEnd;
    }
    state_.logger.Log(log::kAttemptFailed, attempt, state_.options.agent_id, tried.error().message);
    if (!candidate) co_return OwnerPass::kAgain;
    co_return co_await DropCandidateAsync(candidate, end);
  }
  Result<bool> committed = TryCommit(candidate);
  if (!committed) {
    end = committed.error();
    co_return OwnerPass::kEnd;
  }
  if (!*committed) co_return co_await DropCandidateAsync(candidate, end);
  // It is the installed incarnation now; left set, TerminalizeAsync would dispose of it twice.
  candidate.reset();
  co_return co_await AfterCommitAsync(end, cancel);
}

boost::asio::awaitable<AcpReconnector::OwnerPass> AcpReconnector::DropCandidateAsync(
    std::shared_ptr<AcpIncarnation>& candidate, std::optional<Error>& end) {
  // Moved out first, so that an unconfirmed exit, which ends the loop, does not have
  // TerminalizeAsync dispose of it again.
  std::shared_ptr<AcpIncarnation> dropped = std::move(candidate);
  candidate.reset();
  if (!co_await DisposeCandidateAsync(dropped, true)) {
    end = CandidateRetirementUnconfirmed();
    co_return OwnerPass::kEnd;
  }
  co_return OwnerPass::kAgain;
}

boost::asio::awaitable<AcpReconnector::OwnerPass> AcpReconnector::AfterCommitAsync(std::optional<Error>& end,
                                                                                   CancelToken cancel) {
  if (std::optional<Error> unsettled = co_await SettleInterruptedTurnAsync(cancel)) {
    end = std::move(*unsettled);
    co_return OwnerPass::kEnd;
  }
  // A child that died while the turn settled gets no restart note, only another pass.
  if (chain_marker_ >= 0) co_return OwnerPass::kAgain;
  // Queued while replay suppression is still on, so the note is in place before the reopened
  // session's live updates.
  transcript_.EmitSystemNote(AcpRuntimeNotes::Restarted(turn_in_flight_at_crash_));
  Result<bool> reopened = TryReopen();
  if (!reopened) {
    end = reopened.error();
    co_return OwnerPass::kEnd;
  }
  if (!*reopened) co_return OwnerPass::kAgain;
  co_return OwnerPass::kReconnected;
}

}  // namespace drav
