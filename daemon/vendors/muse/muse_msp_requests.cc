/*
 * Pairs each request sent to the host with the answer that comes back later. An id is registered
 * as pending before its line is written; CompletePending settles it when the answer frame arrives,
 * and EnterTerminal fails whatever is still open. Where a budget applies, the write and the answer
 * draw on the same one, and the write itself runs as tracked background work, so an expired budget
 * ends the wait but not the line. The reply helpers at the top read error and result frames
 * without touching that state.
 */
#include "daemon/vendors/muse/muse_msp_requests.h"

#include <utility>
#include <vector>

#include "core/async/bounded_task.h"
#include "core/base/guid_text.h"
#include "core/base/text_pattern.h"
#include "core/json/element_access.h"
#include "daemon/runtimes/runtime_start_context.h"

namespace drav {

namespace asio = boost::asio;

namespace {

const TextPattern& MuseModelFailureText() {
  // Built once, on first use. The word boundaries keep "author" from matching "auth" and "4290"
  // from matching "429"; the rate limit part has none, so "ratelimited" and "rate_limit" both
  // match.
  static const TextPattern pattern(
      R"(\b(?:401|429|auth|unauthorized|unauthenticated|authentication|authorization)\b|rate[_ ]?limit)",
      TextPattern::Options{.ignore_case = true});
  return pattern;
}

// The answer of `completion`, or "timeout" once `limit` passed first.
template <typename T>
asio::awaitable<Result<T>> MuseWaitWithin(const Completion<T>& completion, const Clock& clock,
                                          std::chrono::nanoseconds limit, const CancelToken& cancel) {
  // A completion that is already set wins even when limit is zero, so an answer that arrived while
  // the budget ran out is still returned.
  if (completion.IsDone()) co_return *completion.Peek();
  TimeLimit bound = co_await TimeLimit::Start(clock, limit, cancel);
  Result<T> answer = co_await completion.Wait(bound.Token());
  // The wait reports a cancellation in both cases, so bound tells them apart: an expired limit
  // becomes a timeout, while a cancelled caller keeps its cancellation error.
  if (!answer && answer.error().IsCancelled() && bound.Expired()) co_return MuseTimeout();
  co_return answer;
}

}  // namespace

Error MuseTimeout() { return Error::Make(ErrorReason::kTimeout, "The operation has timed out."); }

// Clamped at zero: of a 30 s total, 12 s elapsed leaves 18 s, and 31 s elapsed leaves 0 rather
// than a negative wait.
std::chrono::nanoseconds MuseRequestBudget::Remaining() const {
  const std::chrono::nanoseconds left = total_ - (clock_.get().SteadyNow() - start_);
  return left.count() > 0 ? left : std::chrono::nanoseconds(0);
}

// None means the frame holds no error object. An error object without a string message yields the
// element's own text, so a refusal is still reported.
std::optional<std::string> MuseMspReplies::ErrorMessage(const MuseMspFrame& frame) {
  if (!frame.error || frame.error->kind() != json::JsonElement::Kind::kObject) return std::nullopt;
  if (std::optional<std::string> message = json::StringMemberOf(*frame.error, "message")) return message;
  return std::string(frame.error->text());
}

// Either sign is enough: the numeric code, or the kind inside data when the code is absent or
// different.
bool MuseMspReplies::IsAlreadyResolved(const MuseMspFrame& frame) {
  if (!frame.error || frame.error->kind() != json::JsonElement::Kind::kObject) return false;
  const std::optional<json::JsonElement> code = json::MemberOf(*frame.error, "code");
  if (code && json::Int64Of(*code) == -32051) return true;
  const std::optional<json::JsonElement> data = json::MemberOf(*frame.error, "data");
  return data && json::StringMemberOf(*data, "kind") == "approvalAlreadyResolved";
}

// Checked from structured to loose: a quota object, then the authRequired kind, and only then the
// wording of the message.
bool MuseMspReplies::IsModelFailure(const json::JsonElement& error) {
  const std::optional<json::JsonElement> quota = json::MemberOf(error, "quota");
  if (quota && quota->kind() == json::JsonElement::Kind::kObject) return true;
  if (json::StringMemberOf(error, "kind") == "authRequired") return true;
  const std::optional<std::string> message = json::StringMemberOf(error, "message");
  return message && MuseModelFailureText().Find(*message).has_value();
}

// Two ids that both read as GUIDs are compared by their digits, so notation does not matter. If
// either one does not, the texts must match exactly.
bool MuseMspReplies::SameSessionId(std::string_view a, std::string_view b) {
  const std::optional<std::string> left = GuidDigitsAnyNotation(a);
  const std::optional<std::string> right = GuidDigitsAnyNotation(b);
  if (left && right) return *left == *right;
  return a == b;
}

// A missing or non-array list gives an empty set, and items that are not strings are skipped.
std::set<std::string> MuseMspReplies::Capabilities(const json::JsonElement& result) {
  std::set<std::string> granted;
  const std::optional<json::JsonElement> list = json::MemberOf(result, "grantedCapabilities");
  for (const json::JsonElement& item :
       list ? json::ArrayOf(*list).value_or(std::vector<json::JsonElement>()) : std::vector<json::JsonElement>()) {
    if (std::optional<std::string> name = json::StringOf(item)) granted.insert(std::move(*name));
  }
  return granted;
}

// Returns false, with the task never started, once the owner is gone or the scope is cancelled.
// Whatever the task would have settled then stays unset, so a caller must not go on to wait for
// it.
bool MuseBackgroundWork::Track(std::string name, asio::awaitable<Result<void>> task) {
  std::shared_ptr<void> owner = owner_.lock();
  if (!owner || scope_.Token().IsCancelled()) return false;
  // The owner and the task are passed as arguments, not captured, because a coroutine's frame
  // keeps its parameters but not the closure it was called on. The strong reference holds the
  // owner until the task ends.
  scope_.Spawn(name,
               [](std::shared_ptr<void> keep, asio::awaitable<Result<void>> body, const Logger& logger,
                  const std::string& agent_id) -> asio::awaitable<void> {
                 Result<void> ended = co_await std::move(body);
                 if (!ended && !ended.error().IsCancelled())
                   logger.Log(kLogTaskFailed, agent_id, ended.error().message);
                 (void)keep;
               }(std::move(owner), std::move(task), logger_, agent_id_));
  return true;
}

asio::awaitable<bool> MuseBackgroundWork::StopWithinAsync(std::chrono::nanoseconds limit, const Clock& clock) {
  co_return co_await BoundedTask::FinishedWithinAsync("muse background work", scope_.Stop(), limit, clock);
}

MuseMspRequests::MuseMspRequests(asio::any_io_executor executor, LineProtocolChild& child, const Clock& clock,
                                 CancelToken lifetime, MuseBackgroundWork& work, Logger logger, std::string agent_id,
                                 std::chrono::nanoseconds request_deadline)
    : executor_(std::move(executor)),
      child_(child),
      clock_(clock),
      lifetime_(std::move(lifetime)),
      work_(work),
      logger_(std::move(logger)),
      agent_id_(std::move(agent_id)),
      request_deadline_(request_deadline) {}

// After the terminal state the answer is failed at once instead of being added, since
// EnterTerminal has already emptied the table and would not settle it.
Completion<MuseMspFrame> MuseMspRequests::RegisterPending(int64_t id, Apply apply) {
  Completion<MuseMspFrame> answer(executor_);
  if (terminal_) {
    FaultPending(id, answer);
  } else {
    pending_.Add(id, Entry{answer, apply});
  }
  return answer;
}

void MuseMspRequests::FaultPending(int64_t id, const Completion<MuseMspFrame>& answer) {
  answer.TrySet(Error::Make(ErrorReason::kInvalidOperation,
                            "Muse: the hosted session ended before request " + std::to_string(id) + " was answered."));
}

void MuseMspRequests::EnterTerminal() {
  if (terminal_) return;
  // Set before the table is emptied, so a request registered from here on fails by itself.
  terminal_ = true;
  for (auto& [id, entry] : pending_.TakeAll()) FaultPending(id, entry.answer);
}

void MuseMspRequests::CompletePending(MuseMspFrame frame) {
  // Taking the entry also removes it, so a second answer with the same id, or one to a request
  // already given up, is ignored. The frame must carry an id.
  std::optional<Entry> entry = pending_.Take(*frame.id);
  if (!entry) return;
  // The apply step runs before the answer is set, so its state changes are in place when the
  // waiter resumes. If it throws, that is logged and the waiter still gets the frame.
  if (entry->apply) {
    try {
      entry->apply->OnAnswer(frame);
    } catch (const std::exception&) {
      logger_.Log(kLogApplyFailed, *frame.id, agent_id_);
    }
  }
  entry->answer.TrySet(std::move(frame));
}

// Ends in success even when the write fails: the error travels through write to whoever waits
// there, and Track does not log it as a task failure. The write is bound to the lifetime, not to a
// budget.
asio::awaitable<Result<void>> MuseMspRequests::WriteInBackgroundAsync(std::string line, Completion<Done> write) {
  Result<void> wrote = co_await child_.WriteLineAsync(line, lifetime_);
  write.TrySet(wrote ? Result<Done>(Done{}) : Result<Done>(wrote.error()));
  co_return Result<void>();
}

asio::awaitable<Result<void>> MuseMspRequests::WriteAsync(std::string line, std::optional<MuseRequestBudget> budget) {
  if (!budget) co_return co_await child_.WriteLineAsync(line, lifetime_);
  // The write goes on past the budget (a line is never cut); only the wait
  // for it ends.
  Completion<Done> write(executor_);
  if (!work_.Track("muse line write", WriteInBackgroundAsync(std::move(line), write))) co_return Error::Cancelled();
  Result<Done> wrote = co_await MuseWaitWithin(write, clock_, budget->Remaining(), lifetime_);
  if (!wrote) co_return wrote.error();
  co_return Result<void>();
}

asio::awaitable<Result<MuseMspFrame>> MuseMspRequests::WaitAnswerAsync(Completion<MuseMspFrame> answer,
                                                                       const std::optional<MuseRequestBudget>& budget) {
  if (!budget) co_return co_await answer.Wait(lifetime_);
  co_return co_await MuseWaitWithin(answer, clock_, budget->Remaining(), lifetime_);
}

asio::awaitable<Result<MuseMspFrame>> MuseMspRequests::RequestAsync(Build build,
                                                                    std::optional<Completion<Done>> written,
                                                                    Apply apply,
                                                                    std::optional<MuseRequestBudget> budget) {
  const int64_t id = pending_.NextId();
  // Registered before the line is written, because the host may answer before the write is seen to
  // finish.
  Completion<MuseMspFrame> answer = RegisterPending(id, apply);
  // Settles written as well, so a caller waiting only for the write is released with the error on
  // every early exit.
  auto fail = [&](Error error) {
    if (written) written->TrySet(error);
    pending_.Remove(id);
    return error;
  };
  if (terminal_) co_return fail(Error::Make(RuntimeStartReason::kInputNotAdmitted, std::string(kEnded)));
  Result<std::string> line = build(id);
  if (!line) co_return fail(line.error());
  Result<void> wrote = co_await WriteAsync(std::move(*line), budget);
  if (!wrote) co_return fail(wrote.error());
  if (written) written->TrySet(Done{});
  Result<MuseMspFrame> result = co_await WaitAnswerAsync(answer, budget);
  // An answered entry is already gone; this drops one whose wait timed out or was cancelled, after
  // which a late answer is ignored and its apply step does not run.
  pending_.Remove(id);
  co_return result;
}

// Has three outcomes: a frame, which may itself be a refusal the caller has to inspect; an empty
// optional, when the deadline passed without confirmation; or an error. With a 30 s budget, a
// write that takes 10 s leaves 20 s for the answer.
asio::awaitable<Result<std::optional<MuseMspFrame>>> MuseMspRequests::RequestInputAsync(Build build, std::string what,
                                                                                        bool strict, Apply apply) {
  const MuseRequestBudget budget = Budget();
  const int64_t id = pending_.NextId();
  Completion<MuseMspFrame> answer = RegisterPending(id, apply);
  if (terminal_) {
    pending_.Remove(id);
    co_return Error::Make(RuntimeStartReason::kInputNotAdmitted, std::string(kEnded));
  }
  Result<std::string> line = build(id);
  if (!line) {
    pending_.Remove(id);
    co_return line.error();
  }
  Completion<Done> write(executor_);
  if (!work_.Track("muse input write", WriteInBackgroundAsync(std::move(*line), write))) {
    pending_.Remove(id);
    co_return Error::Cancelled();
  }
  Result<MuseMspFrame> result = MuseTimeout();
  Result<Done> wrote = co_await MuseWaitWithin(write, clock_, budget.Remaining(), lifetime_);
  if (wrote) {
    result = co_await MuseWaitWithin(answer, clock_, budget.Remaining(), lifetime_);
  } else {
    result = wrote.error();
  }
  if (result) co_return std::optional<MuseMspFrame>(std::move(*result));
  // The line may still reach the host, so a non-strict caller gets "unconfirmed" instead of a
  // timeout. The pending entry stays, which lets a late answer still run its apply step; a strict
  // timeout removes it below.
  if (result.error().Is(ErrorReason::kTimeout) && !strict && !terminal_) {
    logger_.Log(kLogUnconfirmed, what, std::chrono::duration<double>(request_deadline_).count(), agent_id_);
    work_.Track("muse late input", LogLateOutcomeAsync(id, write, answer, what));
    co_return std::optional<MuseMspFrame>();
  }
  pending_.Remove(id);
  co_return result.error();
}

// Has no deadline of its own: it ends with the answer, a failed write, the lifetime's cancellation
// or the terminal state. After a failed write no answer is awaited, so the entry is removed here.
asio::awaitable<Result<void>> MuseMspRequests::LogLateOutcomeAsync(int64_t id, Completion<Done> write,
                                                                   Completion<MuseMspFrame> answer, std::string what) {
  Result<Done> wrote = co_await write.Wait(lifetime_);
  if (!wrote) {
    pending_.Remove(id);
    logger_.Log(kLogLateWriteFailed, what, agent_id_, wrote.error().message);
    co_return Result<void>();
  }
  Result<MuseMspFrame> frame = co_await answer.Wait(lifetime_);
  if (!frame) co_return frame.error();
  if (std::optional<std::string> error = MuseMspReplies::ErrorMessage(*frame)) {
    logger_.Log(kLogLateRefused, what, *error, agent_id_);
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> MuseMspRequests::DiscardResponseAsync(Completion<MuseMspFrame> answer, std::string what) {
  Result<MuseMspFrame> frame = co_await answer.Wait(lifetime_);
  if (!frame) co_return frame.error();
  if (std::optional<std::string> error = MuseMspReplies::ErrorMessage(*frame)) {
    logger_.Log(kLogRefused, what, *error, agent_id_);
  }
  co_return Result<void>();
}

// Returns once the line is written or has failed. The request has no budget, so its answer may
// take as long as the session lasts.
asio::awaitable<Result<void>> MuseMspRequests::SendWithoutWaitingAsync(Build build, std::string what) {
  Completion<Done> written(executor_);
  auto request = [](MuseMspRequests& self, Build build,
                    Completion<Done> written) -> asio::awaitable<Result<MuseMspFrame>> {
    co_return co_await self.RequestAsync(std::move(build), written, nullptr, std::nullopt);
  };
  // The request runs on; its answer is only logged.
  auto follow = [](MuseMspRequests& self, asio::awaitable<Result<MuseMspFrame>> answer,
                   std::string what) -> asio::awaitable<Result<void>> {
    Result<MuseMspFrame> frame = co_await std::move(answer);
    if (!frame) co_return frame.error();
    if (std::optional<std::string> error = MuseMspReplies::ErrorMessage(*frame)) {
      self.logger_.Log(kLogRefused, what, *error, self.agent_id_);
    }
    co_return Result<void>();
  };
  // A refused task never runs the request, so written would never be set; returning here avoids
  // waiting on it.
  if (!work_.Track("muse " + what, follow(*this, request(*this, std::move(build), written), what))) {
    co_return Error::Cancelled();
  }
  Result<Done> wrote = co_await written.Wait(lifetime_);
  if (!wrote) co_return wrote.error();
  co_return Result<void>();
}

}  // namespace drav
