/*
 * Sends one fact to the session's judge-facts path and sorts what comes back into retained,
 * dropped or scope moved. A fact that cannot be written as JSON returns that error before anything
 * is sent.
 */
#include "eval/eval_judge_facts.h"

#include <string>

#include "core/http/retry.h"
#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav {

bool EvalJudgeFacts::IsScopeRefusal(int status, std::string_view body) {
  if (status == 404) return true;
  // The body is parsed for a 409 alone. One that is not JSON, or holds another code, makes the 409
  // an ordinary drop.
  if (status != 409) return false;
  Result<json::JsonElement> root = json::ParseElement(body);
  return root && json::StringMemberOf(*root, "code") == std::optional<std::string>("scope_moved");
}

boost::asio::awaitable<Result<JudgeFactPost>> EvalJudgeFacts::PostJudgeFactAsync(
    const HttpClient& http, std::string_view base_url, std::string_view encoded_session_id,
    const JudgeFactPayload& fact, IEvalObserver& observer, const Clock& clock, CancelToken cancel) {
  Result<std::string> body = json::Write(fact);
  if (!body) co_return body.error();
  std::string url = std::string(base_url) + "/api/sessions/" + std::string(encoded_session_id) + "/judge-facts";
  Result<HttpResponse> response = co_await PostWithRetryAsync(http, std::move(url), std::move(*body), clock,
                                                              std::nullopt, cancel, true, {}, kJsonContentType);
  if (!response) {
    // Asked of the token first, so that a cancelled request is not reported as a dropped fact.
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    observer.OnInfo("failed to retain fact for category " + fact.category + ": " + response.error().message);
    co_return JudgeFactPost::kDropped;
  }
  // Without a scope token even a 404 falls through to the last lines and is dropped as "HTTP 404".
  if (fact.evidence_scope_token && IsScopeRefusal(response->status, response->body)) {
    observer.OnInfo("fact for category " + fact.category + " not retained: evidence scope moved");
    co_return JudgeFactPost::kScopeMoved;
  }
  if (IsSuccessStatus(response->status)) co_return JudgeFactPost::kRetained;
  observer.OnInfo("failed to retain fact for category " + fact.category + ": HTTP " + std::to_string(response->status));
  co_return JudgeFactPost::kDropped;
}

}  // namespace drav
