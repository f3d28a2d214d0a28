/*
 * Runs one hosted Muse session on top of a child process. A read pump takes the host's lines in
 * order and hands responses to the pending requests, and notifications to the turn state and the
 * prompts; user input travels the other way through `input_`. Background coroutines are tracked by
 * `work_`, and `lifetime_` cancels the waits that were given its token. End of output,
 * "session/closed", a forced stop and disposal all meet in EnterTerminal, which takes effect once.
 * Disposal then waits for the tracked work before it disposes of the child.
 */
#include "daemon/vendors/muse/muse_msp_hosted_agent_runtime.h"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/event.h"
#include "core/base/ascii_text.h"
#include "core/json/element_access.h"
#include "daemon/acp/runtime/acp_activity.h"

namespace drav {

namespace asio = boost::asio;
using json::JsonElement;

namespace {

Error MuseSessionEnded() {
  return Error::Make(RuntimeStartReason::kInputNotAdmitted, std::string(MuseMspRequests::kEnded));
}

}  // namespace

// The background work starts here and not in the constructor, because weak_from_this() yields
// nothing until a shared pointer owns the object. The pump is tracked along with the handshake
// since the replies the handshake waits for arrive through it.
Shared<MuseMspHostedAgentRuntime> MuseMspHostedAgentRuntime::Start(
    asio::any_io_executor executor, std::unique_ptr<LineProtocolChild> process, MuseSessionSettings settings,
    MuseRuntimeParts parts, const Clock& clock, Logger logger,
    std::optional<std::chrono::nanoseconds> request_deadline) {
  Shared<MuseMspHostedAgentRuntime> runtime = MakeShared<MuseMspHostedAgentRuntime>(
      StartKey(), std::move(executor), std::move(process), std::move(settings), parts, clock, std::move(logger),
      request_deadline.value_or(kDefaultRequestDeadline));
  runtime->work_.SetOwner(runtime->weak_from_this());
  runtime->work_.Track("muse read pump", runtime->RunPumpAsync());
  // The handshake is a parameter and not a capture. The closure dies at the end of this statement,
  // while a coroutine's parameters live on in its frame.
  runtime->work_.Track("muse handshake", [](MuseSessionHandshake& handshake) -> asio::awaitable<Result<void>> {
    co_await handshake.RunAsync();
    co_return Result<void>();
  }(runtime->handshake_));
  return runtime;
}

// Members are initialised in the order the class declares them, whatever the order here. That
// declaration has to keep `process_`, `settings_`, `lifetime_` and `work_` ahead of `requests_`,
// and `requests_`, `turns_` and `handshake_` ahead of the prompts and input that are built from
// them.
MuseMspHostedAgentRuntime::MuseMspHostedAgentRuntime(StartKey /*key*/, asio::any_io_executor executor,
                                                     std::unique_ptr<LineProtocolChild> process,
                                                     MuseSessionSettings settings, MuseRuntimeParts parts,
                                                     const Clock& clock, Logger logger,
                                                     std::chrono::nanoseconds request_deadline)
    : executor_(std::move(executor)),
      process_(std::move(process)),
      settings_(std::move(settings)),
      parts_(parts),
      clock_(clock),
      logger_(std::move(logger)),
      ended_(executor_),
      reap_gate_(*this),
      work_(executor_, logger_, settings_.agent_id),
      requests_(executor_, *process_, clock_, lifetime_.Token(), work_, logger_, settings_.agent_id, request_deadline),
      turns_(executor_, *parts_.activity),
      handshake_(executor_, requests_, turns_, *parts_.activity, settings_, clock_, logger_),
      prompts_(requests_, work_, *parts_.route, *this, handshake_, settings_, clock_, logger_, lifetime_.Token()),
      input_(requests_, turns_, handshake_, settings_, clock_, logger_, lifetime_.Token()) {}

MuseMspHostedAgentRuntime::~MuseMspHostedAgentRuntime() = default;

int MuseMspHostedAgentRuntime::Pid() const { return process_->Pid(); }

bool MuseMspHostedAgentRuntime::HasExited() const { return process_->HasExited(); }

std::optional<int> MuseMspHostedAgentRuntime::ExitCode() const { return process_->ExitCode(); }

asio::awaitable<Result<void>> MuseMspHostedAgentRuntime::RunPumpAsync() {
  LineProtocolChild& child = *process_;
  while (true) {
    Result<std::optional<std::string>> line = co_await child.ReadLineAsync(lifetime_.Token());
    if (!line) {
      // A read cancelled because the runtime is stopping is expected and goes unlogged; any other
      // read error is logged. Either way the pump ends.
      if (!(line.error().IsCancelled() && lifetime_.IsCancelled())) {
        logger_.Log(kLogPumpEnded, settings_.agent_id, line.error().message);
      }
      break;
    }
    // A successful read without a line is the end of the host's output.
    if (!*line) break;
    HandleHostLine(**line);
  }
  // Reached however the loop ended, so waiters are released even when the host never sent
  // "session/closed".
  EnterTerminal();
  co_return Result<void>();
}

void MuseMspHostedAgentRuntime::HandleHostLine(std::string_view line) {
  // A blank line or one that is no JSON object is dropped, and the pump goes on.
  if (std::optional<MuseMspFrame> frame = MuseMspFrame::TryParse(line)) HandleFrame(std::move(*frame));
}

void MuseMspHostedAgentRuntime::HandleFrame(MuseMspFrame frame) {
  if (frame.IsResponse()) {
    requests_.CompletePending(std::move(frame));
    return;
  }
  const std::string method = frame.method.value_or("");
  // An exception from one notification is logged and swallowed here, so it does not end the read
  // pump.
  try {
    if (frame.IsNotification()) {
      Dispatch(method, frame.params);
    } else if (frame.IsHostRequest() && (method == "approval/request" || method == "userInput/request")) {
      // The receipt only acknowledges the request. The prompt itself is handled when the
      // "approval/requested" or "userInput/requested" notification arrives, so the names differ
      // only in their ending. The write is tracked because this function cannot await it.
      work_.Track("muse request receipt", requests_.WriteAsync(MuseMsp::RequestReceipt(*frame.id), std::nullopt));
    }
  } catch (const std::exception&) {
    logger_.Log(kLogHandleFailed, method, settings_.agent_id);
  }
}

void MuseMspHostedAgentRuntime::Dispatch(const std::string& method, const std::optional<JsonElement>& params) {
  if (method.starts_with("item/")) {
    // Any item counts as activity, whatever its kind and even without params.
    parts_.activity->Advance();
    turns_.NoteSteeredItem(params);
  } else if (method == "turn/started") {
    std::optional<std::string> turn_id = params ? json::StringMemberOf(*params, "turnId") : std::nullopt;
    // A missing or empty turn id leaves the current running turn as it was.
    if (turn_id && !turn_id->empty()) turns_.SetRunningTurn(std::move(*turn_id));
  } else if (method == "turn/completed") {
    OnTurnCompleted(params);
  } else if (method == "session/statusChanged") {
    // An idle session names no turn, so the running turn is cleared without an id to match.
    if (params && json::StringMemberOf(*params, "status") == "idle") turns_.ClearRunningTurn(std::nullopt);
  } else if (method == "session/closed") {
    EnterTerminal();
  } else if (method == "approval/requested" || method == "approval/updated" || method == "userInput/requested") {
    // These views cannot be handled without params, so their absence is logged. The resolved and
    // settled handlers below take the optional as it is.
    if (!params) {
      logger_.Log(kLogHandleFailed, method, settings_.agent_id);
    } else if (method == "userInput/requested") {
      prompts_.OnUserInputRequested(*params);
    } else {
      prompts_.OnApprovalView(*params, method == "approval/updated");
    }
  } else if (method == "approval/resolved") {
    prompts_.OnApprovalResolved(params);
  } else if (method == "userInput/settled") {
    prompts_.OnUserInputSettled(params);
  }
}

void MuseMspHostedAgentRuntime::OnTurnCompleted(const std::optional<JsonElement>& params) {
  const std::optional<std::string> turn_id = params ? json::StringMemberOf(*params, "turnId") : std::nullopt;
  const std::optional<std::string> terminal = params ? json::StringMemberOf(*params, "terminal") : std::nullopt;
  // The turn is completed whatever its outcome, before a failure is looked at.
  turns_.CompleteTurn(turn_id);
  // Only a reviewer is stopped for a failed turn, and only when the error is an object that
  // IsModelFailure accepts.
  if (settings_.plan.is_reviewer && terminal == "failed" && params) {
    const std::optional<JsonElement> error = json::MemberOf(*params, "error");
    if (error && error->kind() == JsonElement::Kind::kObject && MuseMspReplies::IsModelFailure(*error)) {
      // Without a "message" string the error's whole JSON text is used. {"message":"no capacity"}
      // gives the reason "muse_reviewer_model_failed: no capacity".
      const std::string message = json::StringMemberOf(*error, "message").value_or(std::string(error->text()));
      StartReap("muse_reviewer_model_failed: " + message);
    }
  }
  // A later failed turn does not clear this.
  if (terminal == "completed") turn_completed_ = true;
}

// The gate decides whether the stop is started. The event it is given is set once the self-stop
// has finished, and is shared so that it outlives whichever side lets go first.
void MuseMspHostedAgentRuntime::StartReap(std::string reason) {
  reap_gate_.TryStartReap(reason, [&]() -> ReapVerdictGate::Task {
    auto done = std::make_shared<Event>(executor_);
    auto run = [](MuseMspHostedAgentRuntime& self, std::shared_ptr<Event> done) -> asio::awaitable<Result<void>> {
      Result<void> stopped = co_await self.RunSelfStopAsync();
      done->Set();
      co_return stopped;
    };
    // If the work is not accepted, nothing would ever set the event, so it is set at once to keep
    // a waiter from hanging.
    if (!work_.Track("muse reviewer self-stop", run(*this, done))) done->Set();
    return done;
  });
}

void MuseMspHostedAgentRuntime::EnterTerminal() {
  // Callers overlap, for example a forced stop followed by the pump's end; all but the first
  // return here.
  if (std::exchange(terminal_, true)) return;
  // The gate is sealed and its task stored before `ended_` is set, so whoever wakes from
  // WaitForEndAsync finds `reap_task_` in place.
  reap_task_ = reap_gate_.Seal();
  ended_.TrySet(Done{});
  requests_.EnterTerminal();
  // Releases those still waiting for a handshake that can no longer finish; a resolved one keeps
  // its outcome.
  handshake_.FaultIfUnresolved(
      "Muse: the hosted session ended before its handshake completed (agentId=" + settings_.agent_id + ").",
      std::nullopt);
  prompts_.CancelAll();
  turns_.Seal();
}

// Returns on the session's end and on cancellation alike; the caller is not told which.
asio::awaitable<void> MuseMspHostedAgentRuntime::WaitForEndAsync(CancelToken cancel) { co_await ended_.Wait(cancel); }

asio::awaitable<Result<void>> MuseMspHostedAgentRuntime::SendUserInputAsync(std::string text) {
  if (terminal_) co_return MuseSessionEnded();
  co_return co_await input_.DeliverAsync(std::move(text), false);
}

asio::awaitable<Result<void>> MuseMspHostedAgentRuntime::SendUserInputAndWaitForWriteAsync(std::string text) {
  if (terminal_) co_return MuseSessionEnded();
  co_return co_await input_.DeliverAsync(std::move(text), false);
}

asio::awaitable<Result<void>> MuseMspHostedAgentRuntime::SendFirstPromptAsync(std::string text) {
  if (terminal_) co_return MuseSessionEnded();
  // The flag marks the first prompt; the two sends above pass false and are otherwise the same.
  co_return co_await input_.DeliverAsync(std::move(text), true);
}

asio::awaitable<void> MuseMspHostedAgentRuntime::WaitForTurnIdleAsync(CancelToken cancel) {
  co_await turns_.WaitForTurnIdleAsync(std::move(cancel));
}

// Reports success in every case. Escape, in any letter case, cancels the running turn and a
// failure is only logged; other keys are logged and ignored.
asio::awaitable<Result<void>> MuseMspHostedAgentRuntime::SendSpecialKeyAsync(std::string key) {
  if (EqualsIgnoreAsciiCase(key, "escape")) {
    Result<void> cancelled = co_await input_.CancelRunningTurnAsync();
    if (!cancelled) logger_.Log(kLogCancelFailed, settings_.agent_id, cancelled.error().message);
    co_return Result<void>();
  }
  logger_.Log(kLogKeyIgnored, key);
  co_return Result<void>();
}

// Cancels the running turn, closes the host's input, waits for the session to end and then for the
// process to exit. The waits for the cancel, the end and the exit draw on one budget, so a slow
// cancel leaves less for the later ones. It does not kill the child; callers check HasExited
// afterwards.
asio::awaitable<void> MuseMspHostedAgentRuntime::RequestGracefulStopAsync() {
  const MuseRequestBudget grace(clock_, kStopGrace);
  LineProtocolChild& child = *process_;
  // The cancel's line may go on being written after its wait gave up.
  Completion<Done> cancelled(executor_);
  auto cancel = [](MuseTurnInput& input, Completion<Done> cancelled) -> asio::awaitable<Result<void>> {
    Result<void> sent = co_await input.CancelRunningTurnAsync();
    cancelled.TrySet(sent ? Result<Done>(Done{}) : Result<Done>(sent.error()));
    co_return Result<void>();
  };
  // Work that was not accepted is completed as cancelled, so the wait below returns at once
  // instead of using up the budget.
  if (!work_.Track("muse stop turn/cancel", cancel(input_, cancelled))) cancelled.TrySet(Error::Cancelled());
  {
    TimeLimit bound = co_await TimeLimit::Start(clock_, grace.Remaining(), {});
    Result<Done> sent = co_await cancelled.Wait(bound.Token());
    if (!sent) {
      // Tells a wait that ran out of time from a cancel that itself failed.
      logger_.Log(kLogCancelNotWritten, settings_.agent_id,
                  bound.Expired() ? MuseTimeout().message : sent.error().message);
    }
  }
  // Comes after the cancel, since no line can be sent once the input is closed.
  co_await child.CloseInputAsync(kStopGrace);
  {
    TimeLimit bound = co_await TimeLimit::Start(clock_, grace.Remaining(), {});
    Result<Done> ended = co_await ended_.Wait(bound.Token());
    if (!ended) logger_.Log(kLogNotClosed, settings_.agent_id);
  }
  // The end of the session can precede the exit of the process, so the exit is awaited separately
  // with what remains.
  if (!child.HasExited()) co_await child.WaitForExitAsync(grace.Remaining());
}

asio::awaitable<void> MuseMspHostedAgentRuntime::WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) {
  co_await process_->WaitForExitAsync(limit);
}

asio::awaitable<void> MuseMspHostedAgentRuntime::StopHostAsync(std::chrono::nanoseconds wait) {
  // The session is ended before the token is cancelled, so pending requests and prompts are
  // settled by EnterTerminal first. The pump's cancelled read then counts as expected and is not
  // logged.
  EnterTerminal();
  lifetime_.Cancel();
  co_await process_->TerminateAsync(wait);
}

asio::awaitable<void> MuseMspHostedAgentRuntime::TerminateAsync(std::optional<std::chrono::nanoseconds> grace) {
  co_await StopHostAsync(grace.value_or(kStopGrace));
}

asio::awaitable<Result<void>> MuseMspHostedAgentRuntime::RunSelfStopAsync() {
  // Never inside its starter (the read loop or a prompt).
  co_await asio::post(executor_, asio::use_awaitable);
  logger_.Log(kLogEndingReviewer, settings_.agent_id);
  co_await RequestGracefulStopAsync();
  // Force is used only when the graceful stop left the child running.
  if (!HasExited()) co_await TerminateAsync(kStopGrace);
  co_return Result<void>();
}

asio::awaitable<void> MuseMspHostedAgentRuntime::DisposeAsync() {
  // A second call returns at once, without waiting for the first to finish.
  if (std::exchange(disposed_, true)) co_return;
  // Kept alive to the end, whoever holds the last reference meanwhile.
  const std::shared_ptr<MuseMspHostedAgentRuntime> keep = shared_from_this();
  EnterTerminal();
  lifetime_.Cancel();
  if (!HasExited()) co_await process_->TerminateAsync(kStopGrace);
  // The tracked work uses the child, so it is given its time to stop before the child is disposed
  // of. An overrun is logged and disposal continues.
  if (!co_await work_.StopWithinAsync(kDisposeBudget, clock_)) logger_.Log(kLogBackgroundOverran, settings_.agent_id);
  co_await process_->DisposeAsync();
  // Told last, while `keep` still holds the runtime it is handed.
  co_await parts_.disposal->OnRuntimeDisposedAsync(*this);
}

}  // namespace drav
