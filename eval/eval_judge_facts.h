#pragma once

// Posting a fact a judge asked to retain, and telling a server's refusal of
// a moved evidence scope from its other answers.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/http/http_handler.h"
#include "core/wire/eval_records.h"
#include "eval/eval_observer.h"

namespace drav {

enum class JudgeFactPost { kRetained, kDropped, kScopeMoved };

class EvalJudgeFacts {
 public:
  // POST <base_url>/api/sessions/<encoded_session_id>/judge-facts with the
  // retrying POST. A fact the server does not take is dropped with one
  // information line; with a scope token in the fact, a refusal of the moved
  // scope is kScopeMoved. Only the caller's cancellation is an error.
  static boost::asio::awaitable<Result<JudgeFactPost>> PostJudgeFactAsync(
      const HttpClient& http, std::string_view base_url, std::string_view encoded_session_id,
      const JudgeFactPayload& fact, IEvalObserver& observer, const Clock& clock, CancelToken cancel);
  // 404, or 409 with a JSON object whose "code" is "scope_moved".
  static bool IsScopeRefusal(int status, std::string_view body);
};

}  // namespace drav
