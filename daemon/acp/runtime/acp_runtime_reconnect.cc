// Incarnations: how the end of a child is noticed, and the reconnect owner
// that replaces a crashed child in place or ends the session for good.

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

// These strings are the codes AcpReconnectTerminal is given elsewhere in this file, so a new
// terminal failure needs its code here too. A code not listed here counts as an ordinary failed
// attempt and is retried. The owner also reports a listed code unchanged as the reason the session
// ended.
constexpr std::string_view kTerminalReasons[] = {"retirement_unconfirmed", "protocol_mismatch",
                                                 "load_session_withdrawn", "load_refused", "settlement_timeout"};

// Cancellation is not in the list, so callers that must stop on it test IsCancelled as well.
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

}  // namespace

// A normal return and an exception both lead to HandleTransportEnded, because either way nothing
// reads this child any more. The number tells that method which child ended, so a late report
// about a replaced child can be dropped.
boost::asio::awaitable<void> AcpHostedRuntime::RunIncarnationLoopAsync(std::shared_ptr<Incarnation> incarnation) {
  try {
    co_await incarnation->connection->RunAsync(incarnation->cancel.Token());
  } catch (const std::exception& failure) {
    logger_.Log(log::kReadLoopEnded, failure.what());
  }
  HandleTransportEnded(incarnation->number);
}

// Second source of the same event as the read loop. Both may report one death, and
// HandleTransportEnded is written to act on it once.
boost::asio::awaitable<void> AcpHostedRuntime::WatchProcessExitAsync(std::shared_ptr<Incarnation> incarnation) {
  (void)co_await incarnation->child->WaitForExitAsync();
  HandleTransportEnded(incarnation->number);
}

// Without loadSession and a session id a new child could not take over the conversation.
// resume_count_ grows only on a completed resume, so with max_reconnects of 2 the crashes seen at
// counts 0 and 1 are eligible and the one at count 2 ends the session.
bool AcpHostedRuntime::EligibleForReconnect() const {
  return options_.reconnect && capabilities_ && capabilities_->load_session && session_id_ && !session_id_->empty() &&
         resume_count_ < options_.reconnect->max_reconnects;
}

void AcpHostedRuntime::CompleteTerminal() {
  updates_.Complete();
  pending_turns_.Complete();
  exited_.TrySet(Done{});
}

// Decides what the end of a child means: nothing, a further crash inside a running reconnect, an
// expected end during a stop, a crash to recover from, or the end of the session. It never
// suspends, so the phase changes before another report can be looked at.
void AcpHostedRuntime::HandleTransportEnded(int64_t number) {
  // Reports about a child that is not installed are dropped. That includes a candidate that dies
  // before its commit, which is why TryCommit checks the candidate itself.
  if (phase_ == Phase::kTerminal || !installed_ || installed_->number != number) return;
  if (phase_ == Phase::kReconnecting) {
    // The death that started the incident can be reported twice, and the second report carries
    // crashed_marker_. Any other number is the freshly committed child dying too. With child 1
    // crashed and child 2 committed, a report for 2 sets chain_marker_ to 2, and the owner picks
    // that up at its next check.
    if (number != crashed_marker_ && !stopping_) {
      chain_marker_ = number;
      logger_.Log(log::kCrashedAgain, options_.agent_id, number);
    }
    return;
  }
  if (stopping_) {
    // The stop and disposal own the end of the session.
    updates_.Complete();
    exited_.TrySet(Done{});
    return;
  }
  crashed_marker_ = number;
  if (EligibleForReconnect()) {
    phase_ = Phase::kReconnecting;
    suppressed_replay_ = 0;
    // session/load makes the agent replay the conversation as notifications, so suppression is
    // already on before the owner can send that request.
    replay_suppression_ = true;
    // A fresh completion, since the earlier one may already be set and waiters must wait for this
    // incident.
    reconnect_settled_ = Completion<Done>(executor_);
    // Sampled now because the interrupted turn will have closed by the time the owner writes the
    // restart note.
    turn_in_flight_at_crash_ = in_flight_turn_ != nullptr && in_flight_progress_ >= 1;
    // Linked to the shutdown, so both a graceful stop and disposal can end the owner.
    reconnect_cancel_.emplace(CancelSource::LinkedTo(shutdown_.Token()));
    std::vector<std::shared_ptr<PendingInteraction>> cancelled = MarkPendingInteractionsCancelled();
    // Created before the spawn so that disposal can wait for the owner from the moment it exists.
    owner_done_ = std::make_shared<Event>(executor_);
    Spawn(executor_, "acp reconnect owner",
          Hold(shared_from_this(), RunReconnectOwnerAsync(reconnect_cancel_->Token()), owner_done_));
    ScheduleInteractionSweep(std::move(cancelled));
    logger_.Log(log::kReconnectStarted, options_.agent_id, vendor_, number);
    return;
  }
  phase_ = Phase::kTerminal;
  // No owner will run on this path, so waiters for the reconnect are released here.
  reconnect_settled_.TrySet(Done{});
  ScheduleInteractionSweep(MarkPendingInteractionsCancelled());
  CompleteTerminal();
}

// Returns a running child that is not yet installed. Until TryCommit the caller owns it and must
// dispose of it on failure.
Result<std::shared_ptr<AcpHostedRuntime::Incarnation>> AcpHostedRuntime::SpawnCandidate() {
  Result<std::unique_ptr<AcpChildProcess>> child = options_.reconnect->respawn->Respawn();
  if (!child) return child.error();
  auto connection = std::make_unique<AcpConnection>((*child)->Child(), logger_, options_.debug_frames);
  std::shared_ptr<Incarnation> candidate = MakeIncarnation(std::move(*child), std::move(connection));
  WireIncarnation(candidate);
  StartIncarnationTasks(candidate);
  Spawn(executor_, "acp child exit watch", Hold(shared_from_this(), WatchProcessExitAsync(candidate)));
  return candidate;
}

// Returns true only when the installed child has exited and its known descendants are gone. The
// owner spawns no replacement otherwise, so two process trees never work on one session.
// installed_ must be set, which HandleTransportEnded has checked before it starts the owner.
boost::asio::awaitable<Result<bool>> AcpHostedRuntime::RetireInstalledAsync() {
  // The local reference keeps this incarnation alive across the waits below.
  std::shared_ptr<Incarnation> corpse = installed_;
  corpse->cancel.Cancel();
  corpse->connection->Dispose();
  (void)co_await corpse->child->TerminateAsync(options_.reconnect->terminate_window);
  // The tracker must have finished before the reap, which works from a copy of the descendant
  // list.
  co_await StopTrackingDescendantsAsync(corpse);
  bool confirmed = corpse->child->HasExited();
  if (confirmed) confirmed = co_await ReapDescendantsAsync(corpse);
  logger_.Log(log::kCorpseRetired, options_.agent_id, corpse->number, confirmed);
  co_return confirmed;
}

// Repeats the handshake on a candidate and sorts its failures. Transport errors and an error reply
// leave room for another attempt, while a wrong protocol version or a missing loadSession ends the
// incident through a terminal code.
boost::asio::awaitable<Result<void>> AcpHostedRuntime::InitializeCandidateAsync(
    const std::shared_ptr<Incarnation>& candidate, CancelToken cancel) {
  Result<std::string> text = json::Write(OurInitializeParams(true));
  if (!text) co_return text.error();
  Result<json::JsonElement> params = json::ParseElement(*text);
  if (!params) co_return params.error();
  Result<AcpReply> reply = co_await candidate->connection->RequestAsync("initialize", *params, cancel);
  if (!reply) co_return reply.error();
  if (reply->error) {
    co_return Error::Make(acp_runtime_detail::kRpcErrorCode, reply->error->message.value_or("initialize failed"));
  }
  Result<InitializeResult> result = json::Read<InitializeResult>(reply->result.text());
  // An answer that cannot be read is treated like a wrong version, so it is terminal too.
  if (!result || result->protocol_version != 1) {
    co_return AcpReconnectTerminal("protocol_mismatch",
                                   "reconnect candidate negotiated an unsupported ACP protocol version");
  }
  if (!result->agent_capabilities || !result->agent_capabilities->load_session) {
    co_return AcpReconnectTerminal("load_session_withdrawn", "reconnect candidate no longer advertises loadSession");
  }
  co_return Result<void>{};
}

// A refusal by the agent is terminal, whereas a request that got no reply returns the plain error
// and may be retried with a new child.
boost::asio::awaitable<Result<void>> AcpHostedRuntime::LoadSessionAsync(const std::shared_ptr<Incarnation>& candidate,
                                                                        CancelToken cancel) {
  Result<std::string> text = json::Write(SessionLoadParams{session_id_, cwd_, mcp_servers_});
  if (!text) co_return text.error();
  Result<json::JsonElement> params = json::ParseElement(*text);
  if (!params) co_return params.error();
  Result<AcpReply> reply = co_await candidate->connection->RequestAsync("session/load", *params, cancel);
  if (!reply) co_return reply.error();
  if (reply->error) {
    co_return AcpReconnectTerminal(
        "load_refused",
        AcpRuntimeNotes::SanitizeForForward("session/load refused: " + reply->error->message.value_or(""),
                                            kForwardedDetailLength));
  }
  // ReapplyModelAsync reads this result, so the load has to come first.
  last_load_result_ = reply->result;
  AcpMetrics::RecordSessionLoaded();
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> AcpHostedRuntime::ReapplyModelAsync(const std::shared_ptr<Incarnation>& candidate,
                                                                         CancelToken cancel) {
  Result<std::optional<std::string>> applied = co_await descriptor_.ModelSelector().TrySelectAsync(
      *candidate->connection, session_id_.value_or(""), last_load_result_.value_or(json::JsonElement::Null()),
      requested_model_, logger_, cancel);
  if (!applied) co_return applied.error();
  // An empty selection is not a failure: the model resolved before the crash stays recorded.
  if (*applied) resolved_model_ = *applied;
  co_return Result<void>{};
}

// Has three outcomes: an error when a stop got in first, false when the candidate is already dead,
// true when it is installed. There is no suspension between the check and the assignment. Once
// installed_ changes, a death of this child reaches HandleTransportEnded and sets chain_marker_.
Result<bool> AcpHostedRuntime::TryCommit(const std::shared_ptr<Incarnation>& candidate) {
  if (stopping_ || phase_ == Phase::kTerminal) return Error::Cancelled("stop during reconnect commit");
  if (candidate->connection->TransportEnded() || candidate->child->HasExited()) return false;
  // The old child is silenced before the switch, so the two are never both heard as the installed
  // one.
  if (installed_) installed_->hears_notifications = false;
  installed_ = candidate;
  return true;
}

// Last step of a resume, with the same three outcomes as TryCommit. False means the committed
// child died before the session reopened, and the owner goes round again. Phase, suppression and
// the completion change together without suspending, so a woken waiter finds the session running.
Result<bool> AcpHostedRuntime::TryReopen() {
  if (stopping_ || phase_ == Phase::kTerminal) return Error::Cancelled("stop during reconnect reopen");
  if (chain_marker_ >= 0) return false;
  phase_ = Phase::kRunning;
  replay_suppression_ = false;
  ++resume_count_;
  reconnect_settled_.TrySet(Done{});
  AcpMetrics::RecordReconnect("resumed");
  logger_.Log(log::kResumed, options_.agent_id, installed_->number, resume_count_, suppressed_replay_);
  return true;
}

// Ends a candidate that was never installed and returns true only if the child has exited and its
// descendants are confirmed gone. A failed termination is only logged, because the check further
// down decides the result.
boost::asio::awaitable<bool> AcpHostedRuntime::DisposeCandidateAsync(std::shared_ptr<Incarnation> candidate,
                                                                     bool clear_pid_record) {
  candidate->cancel.Cancel();
  candidate->connection->Dispose();
  if (Result<void> terminated = co_await candidate->child->TerminateAsync(kReviewerReapGrace); !terminated) {
    logger_.Log(log::kBestEffortStep, "ACP reconnect: candidate process termination failed (best-effort).",
                terminated.error().message);
  }
  co_await StopTrackingDescendantsAsync(candidate);
  const bool reaped = co_await ReapDescendantsAsync(candidate);
  // Read before DisposeAsync, while the child object can still be asked.
  const bool confirmed = reaped && candidate->child->HasExited();
  co_await candidate->child->DisposeAsync();
  if (!confirmed) logger_.Log(log::kCandidateUnconfirmed);
  if (clear_pid_record) options_.reconnect->pid_record->Clear();
  co_return confirmed;
}

// Single exit for every incident that does not resume. The candidate may be null, either because
// none was spawned or because it was already disposed of or committed.
boost::asio::awaitable<void> AcpHostedRuntime::TerminalizeIncidentAsync(std::string reason,
                                                                        std::shared_ptr<Incarnation> candidate,
                                                                        bool clear_pid_record) {
  // Set before the first suspension, so reports of the kills below are ignored by
  // HandleTransportEnded and nothing is committed any more.
  phase_ = Phase::kTerminal;
  replay_suppression_ = false;
  std::vector<std::shared_ptr<PendingInteraction>> cancelled = MarkPendingInteractionsCancelled();
  std::shared_ptr<Incarnation> installed = installed_;
  reconnect_settled_.TrySet(Done{});
  ScheduleInteractionSweep(std::move(cancelled));

  // Remembers that disposing of the candidate cleared the pid record, so the installed child's
  // branch does not clear it again.
  bool cleared = false;
  if (candidate) {
    co_await DisposeCandidateAsync(candidate, clear_pid_record);
    cleared = clear_pid_record;
  }
  if (installed) {
    const pid_t pid = installed->child->Pid();
    installed->cancel.Cancel();
    installed->connection->Dispose();
    if (Result<void> terminated = co_await installed->child->TerminateAsync(options_.reconnect->terminate_window);
        !terminated) {
      logger_.Log(log::kBestEffortStep, "ACP reconnect: terminal-path termination of the installed child failed (best-effort).",
                  terminated.error().message);
    }
    if (!installed->child->HasExited()) logger_.Log(log::kInstalledUnconfirmed, pid);
    co_await StopTrackingDescendantsAsync(installed);
    if (!co_await ReapDescendantsAsync(installed)) logger_.Log(log::kInstalledDescendantUnconfirmed, pid);
    co_await installed->child->DisposeAsync();
    if (clear_pid_record && !cleared) options_.reconnect->pid_record->Clear();
  }
  // The metric knows two outcomes: load_refused, for example, counts as exhausted, while the log
  // line keeps the exact reason.
  AcpMetrics::RecordReconnect(reason == "stopped" ? "stopped" : "exhausted");
  logger_.Log(log::kGaveUp, reason, options_.agent_id);
  // Comes last, so exited_ is set only after the termination attempts have finished.
  CompleteTerminal();
}

// Runs one incident from crash to resume or end. Each pass retires the installed child, waits out
// the backoff, tries a candidate, commits it, lets the interrupted turn settle and reopens.
// Leaving the loop with end unset means the attempts ran out; only a resume returns without
// TerminalizeIncidentAsync.
boost::asio::awaitable<void> AcpHostedRuntime::RunReconnectOwnerAsync(CancelToken cancel) {
  const AcpReconnectSupport& support = *options_.reconnect;
  size_t attempt = 0;
  bool spawned_any = false;
  std::shared_ptr<Incarnation> candidate;
  std::optional<Error> end;

  // One attempt: spawn, record, initialize, load, reapply the model.
  auto attempt_once = [&]() -> boost::asio::awaitable<Result<void>> {
    Result<std::shared_ptr<Incarnation>> spawned = SpawnCandidate();
    if (!spawned) co_return spawned.error();
    candidate = *spawned;
    // Stays set once any child was spawned, and later decides whether the pid record is cleared.
    spawned_any = true;
    StartTrackingDescendants(candidate, cancel);
    const pid_t pid = candidate->child->HasExited() ? 0 : candidate->child->Pid();
    // A pid record of 0 would later have the whole process group signalled.
    if (pid <= 0) co_return Error::Make(ErrorReason::kIo, "the reconnect candidate's spawned process exited during its handshake");
    // Recorded before the first request, so a candidate that hangs in its handshake is already on
    // record.
    if (Result<void> recorded = support.pid_record->Record(pid); !recorded) co_return recorded.error();
    if (Result<void> r = co_await InitializeCandidateAsync(candidate, cancel); !r) co_return r.error();
    if (Result<void> r = co_await LoadSessionAsync(candidate, cancel); !r) co_return r.error();
    if (Result<void> r = co_await ReapplyModelAsync(candidate, cancel); !r) co_return r.error();
    co_await StopTrackingDescendantsAsync(candidate);
    if (candidate->child->HasExited()) {
      co_return Error::Make(ErrorReason::kIo, "the reconnect candidate's spawned process exited during its handshake");
    }
    // A stop that arrives during the last step is reported as a cancellation instead of going on
    // to the commit.
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    co_return Result<void>{};
  };

  try {
    while (true) {
      if (cancel.IsCancelled()) {
        end = Error::Cancelled();
        break;
      }
      // The committed child died as well. Its number becomes the crash being handled, so its
      // second report is ignored, and the marker is freed to record yet another death.
      if (chain_marker_ >= 0) {
        crashed_marker_ = chain_marker_;
        chain_marker_ = -1;
      }
      // After a failed attempt this is still the old child and the check is repeated; after a
      // chained crash it is the candidate that had just been committed.
      Result<bool> retired = co_await RetireInstalledAsync();
      if (!retired || !*retired) {
        end = AcpReconnectTerminal("retirement_unconfirmed", "old ACP child's process tree could not be confirmed exited");
        break;
      }
      // There is one attempt more than there are delays. With backoffs of 1 s and 5 s, the first
      // runs at once, the second after 1 s, the third after 5 s, and the next pass breaks here.
      // Chained crashes use up the same budget.
      if (attempt >= support.backoff.size() + 1) break;
      if (attempt >= 1 && !co_await support.clock->Wait(support.backoff[attempt - 1], cancel)) {
        end = Error::Cancelled();
        break;
      }
      ++attempt;
      if (cancel.IsCancelled()) {
        end = Error::Cancelled();
        break;
      }
      candidate.reset();
      Result<void> tried = co_await attempt_once();
      if (!tried) {
        if (tried.error().IsCancelled() || IsTerminalReconnectFailure(tried.error())) {
          end = tried.error();
          break;
        }
        logger_.Log(log::kAttemptFailed, attempt, options_.agent_id, tried.error().message);
        if (candidate) {
          // Moved out so that the terminal path cannot dispose of the same candidate twice.
          std::shared_ptr<Incarnation> failed = std::move(candidate);
          candidate.reset();
          if (!co_await DisposeCandidateAsync(failed, true)) {
            end = CandidateRetirementUnconfirmed();
            break;
          }
        }
        continue;
      }
      Result<bool> committed = TryCommit(candidate);
      if (!committed) {
        end = committed.error();
        break;
      }
      if (!*committed) {
        std::shared_ptr<Incarnation> declined = std::move(candidate);
        candidate.reset();
        if (!co_await DisposeCandidateAsync(declined, true)) {
          end = CandidateRetirementUnconfirmed();
          break;
        }
        continue;
      }
      // installed_ holds it now. Left set, it would be handled by the terminal path both as
      // candidate and as installed child.
      candidate.reset();
      {
        // The turn that was in progress at the crash must close first.
        TimeLimit settle = co_await TimeLimit::Start(*support.clock, support.settle_window, cancel);
        // The gate is taken only to learn that the turn has let go of it, and is released at once.
        // When it is not acquired, a cancelled token means a stop, otherwise the settle window has
        // run out.
        if (co_await prompt_gate_.Acquire(settle.Token())) {
          prompt_gate_.Release();
        } else if (cancel.IsCancelled()) {
          end = Error::Cancelled();
          break;
        } else {
          end = AcpReconnectTerminal("settlement_timeout", "the interrupted turn never settled after reconnect commit");
          break;
        }
      }
      // Checked before the note, so no restart is announced for a child that has already died
      // during the settle wait.
      if (chain_marker_ >= 0) continue;
      EmitSystemNote(AcpRuntimeNotes::Restarted(turn_in_flight_at_crash_));
      Result<bool> reopened = TryReopen();
      if (!reopened) {
        end = reopened.error();
        break;
      }
      if (!*reopened) continue;
      co_return;
    }
  } catch (const std::exception& failure) {
    logger_.Log(log::kOwnerEnded, options_.agent_id, failure.what());
    end = Error::Make("owner_fault", failure.what());
  }

  // Starts from the case with no error, where the attempts were used up. An end that is neither
  // cancelled, terminal nor an owner fault would also be reported this way.
  std::string reason = "exhausted";
  if (end) {
    if (end->IsCancelled()) {
      reason = "stopped";
    } else if (IsTerminalReconnectFailure(*end)) {
      reason = end->code;
    } else if (end->Is("owner_fault")) {
      reason = "owner_fault";
    }
  }
  // Placed after the try block because co_await is not allowed inside a catch handler, and a fault
  // must reach this cleanup too.
  co_await TerminalizeIncidentAsync(reason, candidate, spawned_any);
}

}  // namespace drav
