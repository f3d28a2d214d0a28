/*
 * Reads a session's title from the server, posts the vendor's title to it, or sends it a local
 * rename. The calls of TitleServerPort share a path: check the id, get an authenticated client,
 * look for cancellation, then send the request and turn its answer into a value or an error.
 * DisabledSessionTitles wraps another port and holds back only the push. The methods here change
 * no member after construction, so calls share just the HTTP client, the URL, the clock and the
 * hooks.
 */
#include "daemon/orchestrator/reports/session_title_port.h"

#include <utility>

#include "core/canonical/work_context_client.h"
#include "core/harness/disabled_sessions.h"
#include "core/http/brindaval_http_services.h"
#include "core/http/brindaval_server.h"
#include "core/http/http_message.h"
#include "core/http/retry.h"
#include "core/json/codec.h"
#include "core/json/json.h"

namespace drav {
namespace session_title_json {

struct AgentTitleHook {
  std::string session_id;
  std::string title;
  // RenameAsync sets only the other two fields, so this default is what it sends.
  bool rename = true;
  bool operator==(const AgentTitleHook&) const = default;
  static constexpr auto kJson =
      json::Record("AgentTitleHook", json::Member("session_id", &AgentTitleHook::session_id),
                   json::Member("title", &AgentTitleHook::title), json::Member("rename", &AgentTitleHook::rename));
};

struct AgentTitleReply {
  bool applied = false;
  // Read for a refused rename as well as an applied one, so the caller can learn which title the
  // server kept.
  std::optional<std::string> title;
  bool operator==(const AgentTitleReply&) const = default;
  static constexpr auto kJson = json::Record("AgentTitleReply", json::Member("applied", &AgentTitleReply::applied),
                                             json::Member("title", &AgentTitleReply::title));
};

}  // namespace session_title_json
}  // namespace drav

DRAV_JSON_INSTANTIATE(drav::session_title_json::AgentTitleHook)
DRAV_JSON_INSTANTIATE(drav::session_title_json::AgentTitleReply)

namespace drav {

namespace {

TitleRenameOutcome NotApplied(std::string reason, std::optional<std::string> title = std::nullopt) {
  return TitleRenameOutcome{.applied = false, .title = std::move(title), .reason = std::move(reason)};
}

// The canonical id, or none when it cannot go into a server path.
std::optional<std::string> UsableSessionId(std::string_view session_id) {
  // Validation runs on the canonical form, not on the caller's spelling, and that form is
  // returned.
  const std::optional<std::string> canonical = SessionIdNames::Canonical(session_id);
  if (!canonical) return std::nullopt;
  return WorkContextIds::Validate(*canonical);
}

}  // namespace

// The routes bring their own leading slash, so "host//" is cut to "host". The empty check comes
// first because a URL made only of slashes shrinks to nothing, and back() needs a character.
TitleServerPort::TitleServerPort(Shared<IBrindavalHttpClient> http, std::string server_url, const Clock& clock)
    : http_(std::move(http)), server_url_(std::move(server_url)), clock_(clock) {
  while (!server_url_.empty() && server_url_.back() == '/') server_url_.pop_back();
}

boost::asio::awaitable<Result<std::optional<std::string>>> TitleServerPort::GetTitleAsync(std::string session_id,
                                                                                          CancelToken cancel) {
  const std::optional<std::string> canonical = UsableSessionId(session_id);
  if (!canonical) co_return std::nullopt;
  Result<AuthAttempt> attempt = co_await http_->AttemptAsync(kHookClientName, cancel);
  // Tested before the attempt's own error, so a cancelled caller gets Cancelled however the
  // attempt ended.
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  if (!attempt) co_return attempt.error();
  // An attempt can succeed without giving usable credentials; the name of its status then ends the
  // error message.
  if (!attempt->Usable()) {
    co_return Error::Make(ErrorReason::kInvalidOperation,
                          std::string(kAuthUnavailable) + std::string(AuthStatusName(attempt->status)));
  }
  const WorkContextClient client(attempt->client, server_url_);
  Result<WorkContextOutcome<SessionSummaryDto>> read = co_await client.GetSessionSummaryAsync(session_id, cancel);
  if (!read) co_return read.error();
  if (IsSuccessStatus(read->status_code)) {
    // A success without a readable body is an error rather than "no title": the resolve loop takes
    // none as the server's answer and may generate a title on it.
    if (!read->body) co_return Error::Make(ErrorReason::kIo, std::string(kSummaryBodyUnreadable));
    co_return std::move(read->body->title);
  }
  // An unknown session is an answer with no title, so the resolve loop can go on to local titles.
  // A 500 becomes the error "session summary read failed: 500".
  if (read->status_code == 404) co_return std::nullopt;
  co_return Error::Make(ErrorReason::kIo, std::string(kSummaryReadFailed) + std::to_string(read->status_code));
}

boost::asio::awaitable<Result<HarnessTitleOutcome>> TitleServerPort::PushTitleAsync(std::string session_id,
                                                                                    HarnessTitlePost post,
                                                                                    CancelToken cancel) {
  const std::optional<std::string> canonical = UsableSessionId(session_id);
  // kPosted counts as settled, so the resolve loop records the title and does not offer it again
  // on each tick for an id that can never be sent.
  if (!canonical) co_return HarnessTitleOutcome::kPosted;
  Result<AuthAttempt> attempt = co_await http_->AttemptAsync(kHookClientName, cancel);
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  // kFailed is not a settled outcome: the resolve loop leaves the title unrecorded and offers it
  // again later.
  if (!attempt || !attempt->Usable()) co_return HarnessTitleOutcome::kFailed;
  co_return co_await HarnessTitleClient::PostOrFallBackAsync(attempt->client, clock_, server_url_, *canonical,
                                                             std::move(post), cancel);
}

boost::asio::awaitable<Result<TitleRenameOutcome>> TitleServerPort::RenameAsync(std::string session_id,
                                                                                std::string title, CancelToken cancel) {
  const std::optional<std::string> canonical = UsableSessionId(session_id);
  if (!canonical) co_return NotApplied("not_found");
  Result<AuthAttempt> attempt = co_await http_->AttemptAsync(kHookClientName, cancel);
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  if (!attempt || !attempt->Usable()) co_return NotApplied("unauthenticated");
  Result<std::string> body =
      json::Write(session_title_json::AgentTitleHook{.session_id = *canonical, .title = std::move(title)});
  if (!body) co_return NotApplied("server_error");
  // Status retries are off, so an answer such as 403 comes back to be mapped to a reason below.
  // The whole post gets kRenameBudget, 30 seconds.
  Result<HttpResponse> sent =
      co_await PostWithRetryAsync(attempt->client, server_url_ + std::string(kAgentTitleRoute), std::move(*body),
                                  clock_, kRenameBudget, cancel, /*retry_on_status=*/false, {}, kJsonContentType);
  // Must precede the test of the result, or a cancelled post would be reported as "server_error".
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  if (!sent) co_return NotApplied("server_error");
  // The two statuses with their own reason are tested before the general check, which turns the
  // remaining failures, such as 500, into "server_error".
  if (sent->status == 403) co_return NotApplied("not_owned");
  if (sent->status == 404) co_return NotApplied("not_found");
  if (!IsSuccessStatus(sent->status)) co_return NotApplied("server_error");
  Result<session_title_json::AgentTitleReply> reply = json::Read<session_title_json::AgentTitleReply>(sent->body);
  // Only a reply that says so makes the rename applied; a 200 with an unreadable body does not.
  if (!reply) co_return NotApplied("server_error");
  if (!reply->applied) co_return NotApplied("refused", std::move(reply->title));
  co_return TitleRenameOutcome{.applied = true, .title = std::move(reply->title), .reason = std::nullopt};
}

DisabledSessionTitles::DisabledSessionTitles(Shared<ITitleServerPort> inner, TitleHooks hooks)
    : inner_(std::move(inner)), hooks_(std::move(hooks)) {}

boost::asio::awaitable<Result<std::optional<std::string>>> DisabledSessionTitles::GetTitleAsync(std::string session_id,
                                                                                                CancelToken cancel) {
  co_return co_await inner_->GetTitleAsync(std::move(session_id), std::move(cancel));
}

boost::asio::awaitable<Result<HarnessTitleOutcome>> DisabledSessionTitles::PushTitleAsync(std::string session_id,
                                                                                          HarnessTitlePost post,
                                                                                          CancelToken cancel) {
  // Asked anew at each push, and before session_id is moved into the inner call.
  if (hooks_.IsDisabled(session_id)) co_return HarnessTitleOutcome::kRefused;
  co_return co_await inner_->PushTitleAsync(std::move(session_id), std::move(post), std::move(cancel));
}

boost::asio::awaitable<Result<TitleRenameOutcome>> DisabledSessionTitles::RenameAsync(std::string session_id,
                                                                                      std::string title,
                                                                                      CancelToken cancel) {
  co_return co_await inner_->RenameAsync(std::move(session_id), std::move(title), std::move(cancel));
}

}  // namespace drav
