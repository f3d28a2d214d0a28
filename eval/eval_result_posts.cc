/*
 * Sends a finished evaluation to the server and turns the answer into true, false or an error. The
 * two aggregate methods write their payload as JSON and share one posting coroutine, which tells
 * the observer why a post failed. The failure-only method builds on the fourth-version post and
 * adds its own report once that succeeds. The views and references passed in are used while the
 * coroutines run, so the caller has to keep them alive until the awaited result arrives.
 */
#include "eval/eval_result_posts.h"

#include <utility>

#include "core/http/retry.h"
#include "core/json/json.h"
#include "eval/eval_judge_facts.h"

namespace drav {
namespace {

std::string EvalResultsUrl(std::string_view server_url, std::string_view encoded_session_id, std::string_view version) {
  return std::string(server_url) + "/api/sessions/" + std::string(encoded_session_id) + "/evals/" +
         std::string(version);
}

// Takes the URL and body by value so that the coroutine owns them while it waits. A false answer
// has already been reported through OnFailed, so callers need not report it again.
boost::asio::awaitable<Result<bool>> PostEvalResultAsync(const HttpClient& http, std::string url, std::string body,
                                                         bool with_scope_token, IEvalObserver& observer,
                                                         const Clock& clock, CancelToken cancel) {
  Result<HttpResponse> response = co_await PostWithRetryAsync(http, std::move(url), std::move(body), clock,
                                                              std::nullopt, cancel, true, {}, kJsonContentType);
  if (!response) {
    // A cancelled post also comes back as a failed response, so the token is asked first;
    // otherwise the caller's own cancellation would be reported as an unreachable server.
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    observer.OnFailed("server unreachable for POST: " + response.error().message);
    co_return false;
  }
  // Tested before the plain status so that a moved scope gets its own message. Without a token the
  // same response falls through and is reported by its HTTP status.
  if (with_scope_token && EvalJudgeFacts::IsScopeRefusal(response->status, response->body)) {
    observer.OnFailed("evidence scope moved");
    co_return false;
  }
  if (IsSuccessStatus(response->status)) co_return true;
  observer.OnFailed("failed to persist eval result: HTTP " + std::to_string(response->status));
  co_return false;
}

}  // namespace

boost::asio::awaitable<Result<bool>> EvalResultPosts::PersistAggregateV3Async(
    const HttpClient& http, std::string_view server_url, std::string_view encoded_session_id,
    const SessionEvalCompletedPayloadV3& payload, IEvalObserver& observer, const Clock& clock, CancelToken cancel) {
  Result<std::string> body = json::Write(payload);
  if (!body) co_return body.error();
  co_return co_await PostEvalResultAsync(http, EvalResultsUrl(server_url, encoded_session_id, "v3"), std::move(*body),
                                         false, observer, clock, std::move(cancel));
}

boost::asio::awaitable<Result<bool>> EvalResultPosts::PersistAggregateV4Async(
    const HttpClient& http, std::string_view server_url, std::string_view encoded_session_id,
    const SessionEvalCompletedPayloadV4& payload, std::optional<std::string> scope_token, IEvalObserver& observer,
    const Clock& clock, CancelToken cancel) {
  // The token goes into a copy, so the caller's payload stays unchanged. It replaces a token
  // already in the payload, even when `scope_token` is empty.
  SessionEvalCompletedPayloadV4 posted = payload;
  const bool with_scope_token = scope_token.has_value();
  posted.evidence_scope_token = std::move(scope_token);
  Result<std::string> body = json::Write(posted);
  if (!body) co_return body.error();
  co_return co_await PostEvalResultAsync(http, EvalResultsUrl(server_url, encoded_session_id, "v4"), std::move(*body),
                                         with_scope_token, observer, clock, std::move(cancel));
}

// Gives an error on cancellation or an unwritable payload, an empty optional when the post failed,
// and the payload when it was accepted. The observer hears OnFailed once in either of the last two
// cases: from the post itself, or from here with the summary.
boost::asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> EvalResultPosts::PersistFailureOnlyAsync(
    const HttpClient& http, std::string_view server_url, std::string_view encoded_session_id,
    const SessionEvalCompletedPayloadV4& payload, std::optional<std::string> scope_token, IEvalObserver& observer,
    const Clock& clock, CancelToken cancel) {
  Result<bool> accepted = co_await PersistAggregateV4Async(http, server_url, encoded_session_id, payload,
                                                           std::move(scope_token), observer, clock, std::move(cancel));
  if (!accepted) co_return accepted.error();
  if (!*accepted) co_return std::optional<SessionEvalCompletedPayloadV4>();
  observer.OnFailed(payload.summary);
  // This is the caller's payload, not the copy that carried the scope token.
  co_return payload;
}

// Scores and verdicts are copied, not computed again. Since a third-version verdict always becomes
// an assessed question, the three counts are equal: categories with 3 and 4 questions give 7
// assessed, 7 judged, 7 in total and 0 unassessed. A category without questions is kept and adds
// nothing.
SessionEvalCompletedPayloadV4 EvalResultPosts::ToV4Shadow(const SessionEvalCompletedPayloadV3& payload) {
  SessionEvalCompletedPayloadV4 shadow;
  shadow.eval_run_id = payload.eval_run_id;
  shadow.judge_model = payload.judge_model;
  shadow.summary = payload.summary;
  shadow.retrospective = payload.retrospective;
  shadow.retrospective_prompt_version = payload.retrospective_prompt_version;
  shadow.facts_used = payload.facts_used;
  int32_t questions = 0;
  for (const EvalCategoryResult& category : payload.categories) {
    EvalCategoryAssessment assessed{.name = category.name, .score = category.score, .verdict = category.verdict};
    for (const EvalQuestionVerdict& verdict : category.questions) {
      assessed.questions.push_back({.category = verdict.category,
                                    .question_id = verdict.question_id,
                                    .outcome = std::string(kAssessedOutcome),
                                    .score = verdict.score,
                                    .verdict = verdict.verdict,
                                    .finding = verdict.finding,
                                    .evidence = verdict.evidence,
                                    .recommendation = verdict.recommendation,
                                    .tools_used = verdict.tools_used,
                                    .prompt_version = verdict.prompt_version});
      ++questions;
    }
    shadow.categories.push_back(std::move(assessed));
  }
  shadow.overall_score = payload.overall_score;
  shadow.assessed_questions = questions;
  shadow.judged_questions = questions;
  shadow.total_questions = questions;
  shadow.unassessed_questions = 0;
  shadow.coverage_policy_version = "coverage-v1";
  return shadow;
}

}  // namespace drav
