#pragma once

// Posting a completed evaluation to the server, in the payload's third or
// fourth version. A refused or unreachable post is reported through the
// observer's OnFailed and answers false; only the caller's cancellation and
// a payload that cannot be written are errors.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/http/http_handler.h"
#include "core/wire/eval_assessment_records.h"
#include "core/wire/eval_records.h"
#include "eval/eval_observer.h"

namespace drav {

class EvalResultPosts {
 public:
  // POST <server>/api/sessions/<encoded id>/evals/v3.
  static boost::asio::awaitable<Result<bool>> PersistAggregateV3Async(
      const HttpClient& http, std::string_view server_url, std::string_view encoded_session_id,
      const SessionEvalCompletedPayloadV3& payload, IEvalObserver& observer, const Clock& clock, CancelToken cancel);
  // POST <server>/api/sessions/<encoded id>/evals/v4 with `scope_token` in
  // the body; with a token, the server's refusal of a moved scope is
  // reported as "evidence scope moved".
  static boost::asio::awaitable<Result<bool>> PersistAggregateV4Async(
      const HttpClient& http, std::string_view server_url, std::string_view encoded_session_id,
      const SessionEvalCompletedPayloadV4& payload, std::optional<std::string> scope_token, IEvalObserver& observer,
      const Clock& clock, CancelToken cancel);
  // Posts a result that has only failures; once it is accepted the run
  // still ends failed, with the payload's summary as the reason.
  static boost::asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> PersistFailureOnlyAsync(
      const HttpClient& http, std::string_view server_url, std::string_view encoded_session_id,
      const SessionEvalCompletedPayloadV4& payload, std::optional<std::string> scope_token, IEvalObserver& observer,
      const Clock& clock, CancelToken cancel);
  // A third-version result in the fourth version's form, for the report of
  // the finished run: every question assessed.
  static SessionEvalCompletedPayloadV4 ToV4Shadow(const SessionEvalCompletedPayloadV3& payload);
};

}  // namespace drav
