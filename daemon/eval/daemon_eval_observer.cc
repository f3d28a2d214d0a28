/*
 * Turns the callbacks of an evaluation run into log lines and, for most of them, events that Relay
 * puts into a queue. The queue belongs to a Chain: an event that finds it idle spawns a drain
 * task, which sends until the queue is empty and then ends, so one drain at a time keeps the
 * order. The callbacks return without waiting for a send. The drain owns a share of the Chain, so
 * events queued before the observer is destroyed are still worked off.
 */
#include "daemon/eval/daemon_eval_observer.h"

#include <array>
#include <deque>
#include <mutex>
#include <utility>

#include "core/async/spawn.h"
#include "core/policy/line_redactor.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kLogInfo{3314201, LogLevel::kDebug, "LogEvalInfo", "[eval {Run}] {Message}"};
constexpr LogMessage kLogStarted{3314202, LogLevel::kInformation, "LogEvalStarted",
                                 "Eval {Run} started on session {Sid} (model {Model}, {Count} questions)"};
constexpr LogMessage kLogContextFetched{3314203, LogLevel::kDebug, "LogEvalContextFetched",
                                        "Eval {Run} context fetched: {Entries} entries, {Chars} chars"};
constexpr LogMessage kLogQuestionStarted{3314204, LogLevel::kDebug, "LogEvalQuestionStarted",
                                         "[eval {Run}] [{Index}/{Total}] {Category}/{Question} started"};
constexpr LogMessage kLogQuestionCompleted{
    3314205, LogLevel::kInformation, "LogEvalQuestionCompleted",
    "[eval {Run}] [{Index}/{Total}] {Question} -> {Outcome} {Score} ({Verdict})"};
constexpr LogMessage kLogQuestionFailed{3314206, LogLevel::kWarning, "LogEvalQuestionFailed",
                                        "[eval {Run}] [{Index}/{Total}] {Category}/{Question} failed: {Reason}"};
constexpr LogMessage kLogFactRetained{3314207, LogLevel::kDebug, "LogEvalFactRetained",
                                      "[eval {Run}] retained fact for {Category}: {Fact}"};
constexpr LogMessage kLogRetrospectiveStarted{3314208, LogLevel::kInformation, "LogEvalRetrospectiveStarted",
                                              "[eval {Run}] retrospective started"};
constexpr LogMessage kLogRetrospectiveCompleted{3314209, LogLevel::kInformation, "LogEvalRetrospectiveCompleted",
                                                "[eval {Run}] retrospective completed"};
constexpr LogMessage kLogRetrospectiveFailed{3314210, LogLevel::kWarning, "LogEvalRetrospectiveFailed",
                                             "[eval {Run}] retrospective failed: {Reason}"};
constexpr LogMessage kLogFinished{3314211, LogLevel::kInformation, "LogEvalFinished",
                                  "Eval {Run} finished on session {Sid}: {Score}"};
constexpr LogMessage kLogFailed{3314212, LogLevel::kWarning, "LogEvalFailed",
                                "Eval {Run} failed on session {Sid}: {Reason}"};
constexpr LogMessage kLogRelayFailed{3314213, LogLevel::kWarning, "LogEvalRelayFailed",
                                     "Failed to relay {Event} for eval {Run}\n{Error}"};

// Looked up by the variant's index, so the order must be that of the alternatives in
// EvalProgressEvent: 0 is EvalStarted, 4 EvalFinished, 8 EvalRetrospectiveFailed. The size follows
// the variant, so a surplus name does not compile, but an alternative added without a name gets an
// empty one and a swapped pair goes unnoticed.
constexpr std::array<std::string_view, std::variant_size_v<EvalProgressEvent>> kEventNames = {
    "EvalStarted", "EvalQuestionStarted",      "EvalQuestionCompleted",      "EvalQuestionFailed",     "EvalFinished",
    "EvalFailed",  "EvalRetrospectiveStarted", "EvalRetrospectiveCompleted", "EvalRetrospectiveFailed"};

}  // namespace

std::string_view EvalProgressEventName(const EvalProgressEvent& event) { return kEventNames[event.index()]; }

// The queued sends and the one task that drains them in order.
struct DaemonEvalObserver::Chain : std::enable_shared_from_this<Chain> {
  Chain(asio::any_io_executor on, Shared<IEvalProgressHub> to, std::string run, std::string session, Logger log)
      : executor(std::move(on)),
        hub(std::move(to)),
        run_id(std::move(run)),
        session_id(std::move(session)),
        logger(std::move(log)) {}

  asio::any_io_executor executor;
  Shared<IEvalProgressHub> hub;
  std::string run_id;
  std::string session_id;
  Logger logger;
  // Guards `queued` and `draining` as a pair; the other fields keep their values after
  // construction.
  std::mutex mutex;
  std::deque<EvalProgressEvent> queued;
  // True from the moment Queue decides to spawn a drain until that drain finds the queue empty.
  bool draining = false;

  void Queue(EvalProgressEvent event) {
    {
      const std::lock_guard lock(mutex);
      queued.push_back(std::move(event));
      // The running drain will reach this event, as it ends only after seeing the queue empty
      // under the same mutex. If two events arrive before the drain has run, the first spawned it
      // and the second returns here.
      if (draining) return;
      draining = true;
    }
    // Outside the lock: if Spawn ran the coroutine at once on this thread, DrainAsync would lock a
    // mutex the thread already holds.
    Spawn(executor, "eval progress relay", DrainAsync(shared_from_this()));
  }

  static asio::awaitable<void> DrainAsync(std::shared_ptr<Chain> self) {
    for (;;) {
      std::optional<EvalProgressEvent> next;
      {
        const std::lock_guard lock(self->mutex);
        if (self->queued.empty()) {
          // Cleared under the lock that saw the queue empty. Cleared later, it could still be true
          // for an event queued in between, which would then spawn nothing and stay behind.
          self->draining = false;
          co_return;
        }
        // Taken out here so that the send runs unlocked; a mutex held across co_await would block
        // Queue for the whole send and might be released on another thread.
        next.emplace(std::move(self->queued.front()));
        self->queued.pop_front();
      }
      // Drops this one event and goes on: a later event is sent if the session is enabled by then.
      if (self->hub->IsDisabled(self->session_id)) continue;
      const std::string_view name = EvalProgressEventName(*next);
      Result<void> sent = Error::Make(ErrorReason::kIo, "the send failed");
      // An exception becomes an ordinary failed result. If it left the coroutine, `draining` would
      // stay true and no later event would spawn a drain.
      try {
        sent = co_await self->hub->SendAsync(std::move(*next));
      } catch (const std::exception& failure) {
        sent = Error::Make(ErrorReason::kIo, failure.what());
      }
      if (!sent) self->logger.Log(kLogRelayFailed, name, self->run_id, sent.error().code + ": " + sent.error().message);
    }
  }
};

// The Chain copies run_id, session_id and logger before the members below move from them. That
// rests on chain_ being declared first in the class, since members are initialized in declaration
// order; declared last, it would get moved-from strings.
DaemonEvalObserver::DaemonEvalObserver(asio::any_io_executor executor, Shared<IEvalProgressHub> hub, std::string run_id,
                                       std::string session_id, Logger logger, const ILineRedactor& redactor,
                                       bool quiet_questions)
    : chain_(std::make_shared<Chain>(std::move(executor), std::move(hub), run_id, session_id, logger)),
      run_id_(std::move(run_id)),
      session_id_(std::move(session_id)),
      logger_(std::move(logger)),
      redactor_(redactor),
      quiet_questions_(quiet_questions) {}

DaemonEvalObserver::~DaemonEvalObserver() = default;

void DaemonEvalObserver::Relay(EvalProgressEvent event) { chain_->Queue(std::move(event)); }

void DaemonEvalObserver::OnInfo(std::string_view message) {
  logger_.Log(kLogInfo, run_id_, redactor_.Redact(std::string(message)));
}

// Takes the run id from its argument, while the other callbacks use run_id_; a failed send of this
// event is still logged under the Chain's id.
void DaemonEvalObserver::OnStarted(std::string_view run_id, std::string_view model, int32_t question_count) {
  logger_.Log(kLogStarted, run_id, session_id_, model, question_count);
  Relay(EvalStarted{.eval_run_id = std::string(run_id),
                    .session_id = session_id_,
                    .judge_model = std::string(model),
                    .total_questions = question_count});
}

void DaemonEvalObserver::OnContextFetched(int32_t entries, int64_t chars, int32_t, int32_t, int64_t) {
  logger_.Log(kLogContextFetched, run_id_, entries, chars);
}

void DaemonEvalObserver::OnQuestionStarted(int32_t index, int32_t total, std::string_view category,
                                           std::string_view question_id) {
  logger_.Log(kLogQuestionStarted, run_id_, index, total, category, question_id);
  if (quiet_questions_) return;
  Relay(EvalQuestionStarted{.eval_run_id = run_id_,
                            .session_id = session_id_,
                            .index = index,
                            .total = total,
                            .category = std::string(category),
                            .question_id = std::string(question_id)});
}

void DaemonEvalObserver::OnQuestionCompleted(int32_t index, int32_t total, const EvalQuestionAssessment& assessment,
                                             const EvalUsage&, std::string_view, std::chrono::nanoseconds, bool) {
  // A missing outcome becomes an empty string, which is not "assessed", so unless questions are
  // quiet it is relayed as failed with the bare prefix as its reason.
  const std::string outcome = assessment.outcome.value_or("");
  logger_.Log(kLogQuestionCompleted, run_id_, index, total, assessment.question_id, outcome,
              assessment.score ? std::to_string(*assessment.score) : std::string(), assessment.verdict.value_or(""));
  if (quiet_questions_) return;
  // Only this exact text counts as an assessment. Any other outcome ends in EvalQuestionFailed:
  // "skipped", for example, would give the reason "question not assessed: skipped".
  if (outcome == "assessed") {
    Relay(EvalQuestionCompleted{.eval_run_id = run_id_,
                                .session_id = session_id_,
                                .index = index,
                                .total = total,
                                .category = assessment.category,
                                .question_id = assessment.question_id,
                                .score = assessment.score,
                                .verdict = assessment.verdict,
                                .outcome = assessment.outcome});
    return;
  }
  Relay(EvalQuestionFailed{.eval_run_id = run_id_,
                           .session_id = session_id_,
                           .index = index,
                           .total = total,
                           .category = assessment.category,
                           .question_id = assessment.question_id,
                           .reason = std::string(kNotAssessedPrefix) + outcome});
}

void DaemonEvalObserver::OnQuestionFailed(int32_t index, int32_t total, std::string_view category,
                                          std::string_view question_id, std::string_view raw_reason) {
  // Redacted once, up front, so the log line and the event carry the same text and raw_reason goes
  // no further.
  const std::string reason = redactor_.Redact(std::string(raw_reason));
  logger_.Log(kLogQuestionFailed, run_id_, index, total, category, question_id, reason);
  if (quiet_questions_) return;
  Relay(EvalQuestionFailed{.eval_run_id = run_id_,
                           .session_id = session_id_,
                           .index = index,
                           .total = total,
                           .category = std::string(category),
                           .question_id = std::string(question_id),
                           .reason = reason});
}

void DaemonEvalObserver::OnFactRetained(std::string_view category, std::string_view fact) {
  logger_.Log(kLogFactRetained, run_id_, category, fact);
}

void DaemonEvalObserver::OnRetrospectiveStarted() {
  logger_.Log(kLogRetrospectiveStarted, run_id_);
  // Designated initializers must follow the order in which the fields are declared, hence
  // session_id comes first here, unlike in the question events.
  Relay(EvalRetrospectiveStarted{.session_id = session_id_, .eval_run_id = run_id_});
}

void DaemonEvalObserver::OnRetrospectiveCompleted(const EvalRetrospectiveV2&, const EvalUsage&,
                                                  std::chrono::nanoseconds) {
  logger_.Log(kLogRetrospectiveCompleted, run_id_);
  Relay(EvalRetrospectiveCompleted{.session_id = session_id_, .eval_run_id = run_id_});
}

void DaemonEvalObserver::OnRetrospectiveFailed(std::string_view raw_reason) {
  std::string reason = redactor_.Redact(std::string(raw_reason));
  logger_.Log(kLogRetrospectiveFailed, run_id_, reason);
  // The reason is moved away here, so the log line has to come before.
  Relay(EvalRetrospectiveFailed{.session_id = session_id_, .eval_run_id = run_id_, .reason = std::move(reason)});
}

void DaemonEvalObserver::OnFinished(const SessionEvalCompletedPayloadV4& payload) {
  // A missing score is logged as kNotScored, while the event passes it on as missing.
  logger_.Log(kLogFinished, run_id_, session_id_,
              payload.overall_score ? std::to_string(*payload.overall_score) : std::string(kNotScored));
  Relay(EvalFinished{.eval_run_id = run_id_,
                     .session_id = session_id_,
                     .overall_score = payload.overall_score,
                     .summary = payload.summary});
}

void DaemonEvalObserver::OnFailed(std::string_view raw_reason) {
  std::string reason = redactor_.Redact(std::string(raw_reason));
  logger_.Log(kLogFailed, run_id_, session_id_, reason);
  Relay(EvalFailed{.eval_run_id = run_id_, .session_id = session_id_, .reason = std::move(reason)});
}

}  // namespace drav
