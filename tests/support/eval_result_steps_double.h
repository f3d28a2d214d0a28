#pragma once

// The result steps an evidence finalize borrows, for tests: a retrospective
// prompt of its parts joined by lines, a fixed schema, and posts that are
// only recorded (with the scope token they carried) and answer as told.

#include <optional>
#include <string>
#include <vector>

#include "core/eval/eval_routes.h"

namespace drav::testing_support {

class RecordingEvalResultSteps final : public IEvalResultSteps {
 public:
  struct Post {
    SessionEvalCompletedPayloadV4 payload;
    std::optional<std::string> scope_token;
    bool failure_only = false;
  };

  std::string BuildRetrospectivePrompt(std::string_view prompt_template, std::string_view session_meta,
                                       std::string_view verdicts_json, std::string_view known_patterns,
                                       std::string_view trace) const override {
    return std::string(prompt_template) + "\n" + std::string(session_meta) + "\n" + std::string(verdicts_json) + "\n" +
           std::string(known_patterns) + "\n" + std::string(trace);
  }
  std::string RetrospectiveVerdictsJson(const std::vector<EvalQuestionAssessment>& assessments) const override {
    return "verdicts:" + std::to_string(assessments.size());
  }
  const std::string& RetrospectiveSchema() const override { return schema_; }
  boost::asio::awaitable<Result<bool>> PersistAggregateV4Async(const HttpClient&, std::string, std::string,
                                                               SessionEvalCompletedPayloadV4 payload,
                                                               std::optional<std::string> scope_token, IEvalObserver&,
                                                               const Clock&, CancelToken) const override {
    posts_.push_back({std::move(payload), std::move(scope_token), false});
    co_return accept_;
  }
  boost::asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> PersistFailureOnlyAsync(
      const HttpClient&, std::string, std::string, SessionEvalCompletedPayloadV4 payload,
      std::optional<std::string> scope_token, IEvalObserver& observer, const Clock&, CancelToken) const override {
    posts_.push_back({payload, std::move(scope_token), true});
    if (!accept_) co_return std::optional<SessionEvalCompletedPayloadV4>();
    observer.OnFailed(payload.summary);
    co_return std::optional(std::move(payload));
  }

  void Accept(bool accept) { accept_ = accept; }
  const std::vector<Post>& posts() const { return posts_; }

 private:
  std::string schema_ = R"({"type":"object"})";
  bool accept_ = true;
  mutable std::vector<Post> posts_;
};

}  // namespace drav::testing_support
