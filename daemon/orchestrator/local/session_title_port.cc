#include "daemon/orchestrator/local/session_title_port.h"

#include <utility>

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
  bool rename = true;
  bool operator==(const AgentTitleHook&) const = default;
  static constexpr auto kJson =
      json::Record("AgentTitleHook", json::Member("session_id", &AgentTitleHook::session_id),
                   json::Member("title", &AgentTitleHook::title), json::Member("rename", &AgentTitleHook::rename));
};

struct AgentTitleReply {
  bool applied = false;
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

SessionTitleRename NotApplied(std::string reason, std::optional<std::string> title = std::nullopt) {
  return SessionTitleRename{.applied = false, .title = std::move(title), .reason = std::move(reason)};
}

}  // namespace

TitleServerPort::TitleServerPort(std::shared_ptr<IBrindavalHttpClient> http, std::string server_url, const Clock& clock)
    : http_(std::move(http)), server_url_(std::move(server_url)), clock_(clock) {
  while (!server_url_.empty() && server_url_.back() == '/') server_url_.pop_back();
}

boost::asio::awaitable<Result<SessionTitleRename>> TitleServerPort::RenameAsync(std::string session_id,
                                                                               std::string title,
                                                                               CancelToken cancel) {
  const std::optional<std::string> canonical = SessionIdNames::Canonical(session_id);
  if (!canonical || *canonical == "." || *canonical == "..") co_return NotApplied("not_found");
  Result<AuthAttempt> attempt = co_await http_->AttemptAsync(std::string(kHookClientName), cancel);
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  if (!attempt || !attempt->Usable()) co_return NotApplied("unauthenticated");
  Result<std::string> body =
      json::Write(session_title_json::AgentTitleHook{.session_id = *canonical, .title = std::move(title)});
  if (!body) co_return NotApplied("server_error");
  Result<HttpResponse> sent =
      co_await PostWithRetryAsync(attempt->client, server_url_ + std::string(kAgentTitleRoute), std::move(*body),
                                  clock_, kRenameBudget, cancel, /*retry_on_status=*/false, {}, kJsonContentType);
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  if (!sent) co_return NotApplied("server_error");
  if (sent->status == 403) co_return NotApplied("not_owned");
  if (sent->status == 404) co_return NotApplied("not_found");
  if (!IsSuccessStatus(sent->status)) co_return NotApplied("server_error");
  Result<session_title_json::AgentTitleReply> reply = json::Read<session_title_json::AgentTitleReply>(sent->body);
  if (!reply) co_return NotApplied("server_error");
  if (!reply->applied) co_return NotApplied("refused", std::move(reply->title));
  co_return SessionTitleRename{.applied = true, .title = std::move(reply->title), .reason = std::nullopt};
}

}  // namespace drav
