/*
 * Takes a prompt request from lookup to response. A request is matched to a harness, entered in
 * the in-flight table under its id, made to wait for one of the slots, and then run with whatever
 * time its deadline still leaves. Cancelling by id only signals the source kept in that table; the
 * coroutine that made the entry notices, answers and removes it. The deadline is absolute, so it
 * is measured again after the wait instead of being carried over.
 */
#include "daemon/headless/headless_prompt_runner.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/harness/headless_process.h"
#include "core/json/values.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// A failure without a stated kind counts as a process failure.
HeadlessRunFailure FailureOf(std::optional<ClaudeCliFailure> failure) {
  if (!failure) return HeadlessRunFailure::kProcessFailure;
  switch (*failure) {
    case ClaudeCliFailure::kTimeout:
      return HeadlessRunFailure::kTimeOut;
    case ClaudeCliFailure::kOutputUnparseable:
      return HeadlessRunFailure::kUnparseableOutput;
    case ClaudeCliFailure::kSpendBudget:
      return HeadlessRunFailure::kSpendBudget;
    case ClaudeCliFailure::kNotSignedIn:
      return HeadlessRunFailure::kNotSignedIn;
    case ClaudeCliFailure::kProcessFailure:
      break;
  }
  return HeadlessRunFailure::kProcessFailure;
}

}  // namespace

HeadlessPromptRunner::HeadlessPromptRunner(std::vector<Shared<IHeadlessHarness>> harnesses,
                                           const Clock& clock, CancelToken stopping, Logger logger)
    : clock_(clock), stopping_(std::move(stopping)), logger_(std::move(logger)) {
  for (Shared<IHeadlessHarness>& harness : harnesses) {
    // Names are stored in lower case and looked up the same way, so "Claude" and "claude" are one
    // harness and clash here.
    const std::string name = ToLowerAscii(harness->Harness());
    if (!harnesses_.emplace(name, std::move(harness)).second) {
      throw std::invalid_argument("HeadlessPromptRunner: two harnesses named " + name);
    }
  }
}

std::chrono::nanoseconds TimeUntilDeadline(const json::DateTimeOffset& deadline, const Clock& clock) {
  // In 100 ns ticks. A deadline from the wire may be any date (the minimum
  // when absent): one already past is none left, and one beyond a year
  // counts as a year, so that nothing here or in the time limit overflows.
  constexpr int64_t kTicksPerYear = int64_t{10'000'000} * 60 * 60 * 24 * 366;
  // Both sides are UTC ticks, so the offset the deadline was written with does not matter.
  const int64_t now = json::DateTimeOffset::FromSystemTime(clock.UtcNow()).utc_ticks;
  if (deadline.utc_ticks <= now) return std::chrono::nanoseconds::zero();
  const int64_t ticks = deadline.utc_ticks - now > kTicksPerYear ? kTicksPerYear : deadline.utc_ticks - now;
  return std::chrono::nanoseconds(ticks * 100);
}

// The margin leaves the runner time to clean up before the deadline. With 60 s left, an allowance
// of A and a cap of 30 s, the result is the smaller of 60 s - A and 30 s.
std::chrono::milliseconds HeadlessDeadlineMargin::RunnerTimeout(const json::DateTimeOffset& deadline,
                                                                std::chrono::milliseconds cap, const Clock& clock) {
  // This may be negative when less time is left than the allowance; the clamp turns that into
  // zero.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(TimeUntilDeadline(deadline, clock)) -
                    std::chrono::milliseconds(HeadlessProcess::kCleanupAllowance);
  // A negative cap is raised to zero first, because std::clamp needs an upper bound that is not
  // below the lower one.
  return std::clamp(left, std::chrono::milliseconds::zero(), std::max(cap, std::chrono::milliseconds::zero()));
}

asio::awaitable<HeadlessPromptResponse> HeadlessPromptRunner::RunAsync(RunHeadlessPromptArgs args) {
  const auto found = harnesses_.find(ToLowerAscii(args.harness));
  if (found == harnesses_.end()) co_return NotStartedResponse(HeadlessNotStarted::kNoHarness);
  // An owning copy keeps the harness alive across the suspensions below.
  const std::shared_ptr<IHeadlessHarness> harness = found->second;
  const std::chrono::nanoseconds remaining = TimeUntilDeadline(args.deadline, clock_);
  if (remaining <= std::chrono::nanoseconds::zero()) co_return NotStartedResponse(HeadlessNotStarted::kDeadlinePassed);

  // Linked to the daemon's stop, so either that or Cancel with this id ends the request.
  const CancelSource request = CancelSource::LinkedTo(stopping_);
  const uint64_t serial = ++next_serial_;
  // A second request with an id still in the table is refused and leaves the first one's entry
  // alone, so Cancel keeps reaching the first.
  if (!in_flight_.emplace(args.request_id, InFlight{serial, request}).second) {
    co_return NotStartedResponse(HeadlessNotStarted::kAlreadyInFlight);
  }
  HeadlessPromptResponse response;
  {
    std::optional<AsyncGate::Permit> slot;
    {
      // The wait for a slot ends at the deadline or on cancellation, whichever comes first. This
      // limit is gone before the run starts, which sets its own.
      TimeLimit waiting = co_await TimeLimit::Start(clock_, remaining, request.Token());
      slot = co_await slots_.EnterAsync(waiting.Token());
    }
    if (!slot) {
      // Without a slot the request never started. Cancellation is checked first, so it is the
      // answer even if the deadline has passed too.
      response = NotStartedResponse(request.IsCancelled() ? HeadlessNotStarted::kCancelled
                                                          : HeadlessNotStarted::kDeadlinePassed);
    } else {
      response = co_await RunInSlotAsync(args, *harness, request);
    }
  }
  // A later request of the same id may hold the entry by now.
  if (const auto entry = in_flight_.find(args.request_id);
      entry != in_flight_.end() && entry->second.serial == serial) {
    in_flight_.erase(entry);
  }
  co_return response;
}

asio::awaitable<HeadlessPromptResponse> HeadlessPromptRunner::RunInSlotAsync(const RunHeadlessPromptArgs& args,
                                                                             IHeadlessHarness& harness,
                                                                             const CancelSource& request) {
  // The wait used up part of the time: a request that had 60 s and waited 45 s runs with 15 s.
  // Deadline, cancellation and the program's presence are all checked anew, since each may have
  // changed meanwhile.
  const std::chrono::nanoseconds remaining = TimeUntilDeadline(args.deadline, clock_);
  if (remaining <= std::chrono::nanoseconds::zero()) co_return NotStartedResponse(HeadlessNotStarted::kDeadlinePassed);
  if (request.IsCancelled()) co_return NotStartedResponse(HeadlessNotStarted::kCancelled);
  if (!harness.IsAvailable(std::nullopt)) co_return NotStartedResponse(HeadlessNotStarted::kBinaryMissing);

  TimeLimit deadline = co_await TimeLimit::Start(clock_, remaining, request.Token());
  std::optional<Result<ClaudeCliOutcome>> outcome;
  std::optional<std::string> threw;
  try {
    // The harness receives its own copy of `args`, which is still needed afterwards to shape the
    // response. The cast drops fractions, so less than 1 ms left is passed as 0 ms.
    outcome = co_await harness.RunAsync(args, std::chrono::duration_cast<std::chrono::milliseconds>(remaining),
                                        deadline.Token());
  } catch (const std::exception& failure) {
    threw = failure.what();
  }
  if (threw) {
    logger_.Log(kLogRunThrew, args.request_id, harness.Harness(), *threw);
    co_return UnexpectedErrorResponse(*threw);
  }
  if (!*outcome) {
    // The harness's only error is the cancellation: the request's own is
    // told first.
    if (request.IsCancelled()) co_return CancelledWhileRunningResponse();
    if (deadline.Expired()) co_return DeadlineWhileRunningResponse();
    co_return UnexpectedErrorResponse(outcome->error().message);
  }
  const ClaudeCliOutcome& ran = **outcome;
  // The log prefers the cause and the response prefers the detail; each falls back to the other
  // when its first choice is absent.
  if (!ran.started) {
    logger_.Log(kLogRunRefused, args.request_id, harness.Harness(), ran.cause.value_or(ran.detail.value_or("")));
    co_return RefusedResponse(ran.detail.value_or(ran.cause.value_or("")));
  }
  // A failed run is logged but still goes through From, so the response carries its failure kind,
  // texts and usage.
  if (ran.failure) {
    logger_.Log(kLogRunFailed, args.request_id, harness.Harness(), ClaudeCliFailureName(*ran.failure), ran.subtype.value_or(""));
  }
  co_return From(args, ran);
}

// The entry stays in the table until RunAsync finishes, so the id remains taken for that long.
void HeadlessPromptRunner::Cancel(const std::string& request_id) {
  if (const auto entry = in_flight_.find(request_id); entry != in_flight_.end()) entry->second.source.Cancel();
}

std::vector<std::string> HeadlessPromptRunner::AdvertisedHarnesses() const {
  std::vector<std::string> names;
  for (const auto& [key, harness] : harnesses_) {
    if (harness->IsAvailable(std::nullopt)) names.emplace_back(harness->Harness());
  }
  // The map is ordered by lower-case key, but the names listed are the harnesses' own spelling,
  // where upper case sorts before lower; hence the second sort.
  std::sort(names.begin(), names.end());
  return names;
}

boost::asio::awaitable<bool> HeadlessPromptRunner::CheckHarnessesAsync(CancelToken cancel) {
  bool changed = false;
  for (const auto& [key, harness] : harnesses_) {
    // Harnesses are asked one after another, and a change found early does not skip the rest,
    // since each keeps its own answer.
    if (co_await harness->CheckRunsAsync(cancel)) changed = true;
  }
  co_return changed;
}

// Success is decided by the presence of a result alone; a failure kind is filled in only without
// one.
HeadlessPromptResponse HeadlessPromptRunner::From(const RunHeadlessPromptArgs& args, const ClaudeCliOutcome& outcome) {
  HeadlessRunResult result;
  result.succeeded = outcome.result.has_value();
  if (outcome.result) {
    result.answer = outcome.result->result;
    result.answer_cost_usd = outcome.result->cost_usd;
  } else {
    result.failure = FailureOf(outcome.failure);
  }
  result.error_text = outcome.detail;
  result.status_text = outcome.subtype;
  // Usage is copied for failed runs too, as they may also have consumed tokens.
  if (outcome.usage) {
    result.usage = HeadlessUsage{.input_tokens = outcome.usage->input_tokens,
                                 .cache_read_tokens = outcome.usage->cache_read_tokens,
                                 .cache_write_tokens = outcome.usage->cache_write_tokens,
                                 .output_tokens = outcome.usage->output_tokens,
                                 .cost_usd = outcome.usage->cost_usd};
  }
  return StartedResponse(args, result);
}

}  // namespace drav
