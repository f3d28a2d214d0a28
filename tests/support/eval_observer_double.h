#pragma once

// An evaluation observer that keeps every call as one line of text
// ("failed: <reason>", "info: <message>", ...), in order.

#include <string>
#include <string_view>
#include <vector>

#include "eval/eval_service.h"

namespace drav::testing_support {

class RecordingEvalObserver final : public IEvalObserver {
 public:
  void OnInfo(std::string_view message) override { Add("info: ", message); }
  void OnStarted(std::string_view run_id, std::string_view model, int32_t count) override {
    Add("started: ", std::string(run_id) + " " + std::string(model) + " " + std::to_string(count));
  }
  void OnContextFetched(int32_t entries, int64_t chars, int32_t, int32_t, int64_t) override {
    Add("context: ", std::to_string(entries) + " " + std::to_string(chars));
  }
  void OnQuestionStarted(int32_t index, int32_t total, std::string_view category,
                         std::string_view question_id) override {
    Add("question started: ", Position(index, total) + std::string(category) + "/" + std::string(question_id));
  }
  void OnQuestionCompleted(int32_t index, int32_t total, const EvalQuestionAssessment& assessment, const EvalUsage&,
                           std::string_view route, std::chrono::nanoseconds, bool) override {
    Add("question completed: ", Position(index, total) + assessment.question_id + " " + std::string(route));
  }
  void OnQuestionFailed(int32_t index, int32_t total, std::string_view, std::string_view question_id,
                        std::string_view reason) override {
    Add("question failed: ", Position(index, total) + std::string(question_id) + " " + std::string(reason));
  }
  void OnFactRetained(std::string_view category, std::string_view fact) override {
    Add("fact: ", std::string(category) + " " + std::string(fact));
  }
  void OnRetrospectiveStarted() override { Add("retrospective started", ""); }
  void OnRetrospectiveCompleted(const EvalRetrospectiveV2&, const EvalUsage&, std::chrono::nanoseconds) override {
    Add("retrospective completed", "");
  }
  void OnRetrospectiveFailed(std::string_view reason) override { Add("retrospective failed: ", reason); }
  void OnFinished(const SessionEvalCompletedPayloadV4& payload) override { Add("finished: ", payload.summary); }
  void OnFailed(std::string_view reason) override { Add("failed: ", reason); }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  static std::string Position(int32_t index, int32_t total) {
    return "[" + std::to_string(index) + "/" + std::to_string(total) + "] ";
  }
  void Add(std::string_view kind, std::string_view text) { lines_.push_back(std::string(kind) + std::string(text)); }

  std::vector<std::string> lines_;
};

}  // namespace drav::testing_support
