#pragma once

// The progress of one step of an evaluation run (a prepare, a question, a
// finalize) as the daemon relays it: every callback writes its log line and
// most queue an event for the server. Events leave one at a time in the
// order they were queued, never hold up the caller and never fail the step;
// a failed send is logged and the next goes on. No event of a session a
// person disabled is sent (asked just before each send); its log lines are
// written all the same. `quiet_questions` keeps the per-question events
// (not their lines) back.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "core/wire/eval_command_records.h"
#include "eval/eval_observer.h"

namespace drav {

class ILineRedactor;

using EvalProgressEvent =
    std::variant<EvalStarted, EvalQuestionStarted, EvalQuestionCompleted, EvalQuestionFailed, EvalFinished, EvalFailed,
                 EvalRetrospectiveStarted, EvalRetrospectiveCompleted, EvalRetrospectiveFailed>;

// The event's hub method ("EvalStarted", ...).
std::string_view EvalProgressEventName(const EvalProgressEvent& event);

// Where the events go: the hub connection.
class IEvalProgressHub {
 public:
  virtual ~IEvalProgressHub() = default;
  // A person disabled recording of the session.
  virtual bool IsDisabled(std::string_view session_id) const = 0;
  virtual boost::asio::awaitable<Result<void>> SendAsync(EvalProgressEvent event) = 0;
};

class DaemonEvalObserver final : public IEvalObserver {
 public:
  static constexpr std::string_view kNotScored = "not scored";
  static constexpr std::string_view kNotAssessedPrefix = "question not assessed: ";

  // The sends run on `executor`; `hub` lives while any is queued. Every
  // reason and info line (which can quote a judge's output) passes through
  // `redactor`, which outlives the observer, before it is logged or sent.
  DaemonEvalObserver(boost::asio::any_io_executor executor, Shared<IEvalProgressHub> hub, std::string run_id,
                     std::string session_id, Logger logger, const ILineRedactor& redactor, bool quiet_questions);
  ~DaemonEvalObserver() override;

  void OnInfo(std::string_view message) override;
  void OnStarted(std::string_view run_id, std::string_view model, int32_t question_count) override;
  void OnContextFetched(int32_t entries, int64_t chars, int32_t tool_results_total, int32_t tool_results_truncated,
                        int64_t bytes_saved) override;
  void OnQuestionStarted(int32_t index, int32_t total, std::string_view category,
                         std::string_view question_id) override;
  void OnQuestionCompleted(int32_t index, int32_t total, const EvalQuestionAssessment& assessment,
                           const EvalUsage& usage, std::string_view route, std::chrono::nanoseconds elapsed,
                           bool legacy) override;
  void OnQuestionFailed(int32_t index, int32_t total, std::string_view category, std::string_view question_id,
                        std::string_view reason) override;
  void OnFactRetained(std::string_view category, std::string_view fact) override;
  void OnRetrospectiveStarted() override;
  void OnRetrospectiveCompleted(const EvalRetrospectiveV2& retrospective, const EvalUsage& usage,
                                std::chrono::nanoseconds elapsed) override;
  void OnRetrospectiveFailed(std::string_view reason) override;
  void OnFinished(const SessionEvalCompletedPayloadV4& payload) override;
  void OnFailed(std::string_view reason) override;

 private:
  struct Chain;
  void Relay(EvalProgressEvent event);

  std::shared_ptr<Chain> chain_;
  std::string run_id_;
  std::string session_id_;
  Logger logger_;
  const ILineRedactor& redactor_;
  bool quiet_questions_;
};

}  // namespace drav
