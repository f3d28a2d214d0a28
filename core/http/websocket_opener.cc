#include "core/http/websocket_opener.h"

#include <boost/asio/this_coro.hpp>

#include "core/base/ascii_text.h"
#include "core/config/server_uri.h"
#include "core/http/websocket_stream.h"

namespace drav {

namespace asio = boost::asio;

namespace {

struct Endpoint {
  websocket_stream::Target target;
  bool tls = false;
};

std::optional<Endpoint> EndpointOf(const std::string& url) {
  auto parsed = ServerUri::Parse(url);
  if (!parsed) return std::nullopt;
  bool tls = parsed->scheme == "wss" || parsed->scheme == "https";
  if (!tls && parsed->scheme != "ws" && parsed->scheme != "http") return std::nullopt;
  std::string host = parsed->host;
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = parsed->EffectivePort();
  std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string host_header = port == (tls ? 443 : 80) ? bracketed : bracketed + ":" + std::to_string(port);
  std::string resource = parsed->path + (parsed->query ? "?" + *parsed->query : "");
  if (resource.empty()) resource = "/";
  return Endpoint{{host, std::to_string(port), host_header, resource}, tls};
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> ConnectWebSocketAsync(
    std::string url, WebSocketOpenOptions options, const Clock& clock, ReportSink sink, CancelToken cancel) {
  auto endpoint = EndpointOf(url);
  if (!endpoint) co_return Error::Make(ErrorReason::kArgument, "The WebSocket URL is not a ws or wss URL.");
  const auto& target = endpoint->target;
  auto limit = options.open_limit.value_or(kDefaultWebSocketOpenLimit);

  HttpHeaders headers = std::move(options.extra_headers);
  headers.Set("X-Requested-With", "XMLHttpRequest");
  std::optional<std::string> token;
  if (options.token_provider) token = co_await options.token_provider();
  if (token && TrimAscii(*token).empty()) token.reset();
  if (token) headers.Set("Authorization", "Bearer " + *token);

  TimeLimit time_limit = co_await TimeLimit::Start(clock, limit, cancel);
  websocket_stream::Outcome outcome =
      endpoint->tls
          ? co_await websocket_stream::OpenTls(target, headers, clock, options.max_message_bytes, time_limit.Token())
          : co_await websocket_stream::OpenPlain(target, headers, clock, options.max_message_bytes, time_limit.Token());
  if (outcome.connection) co_return std::move(outcome.connection);

  if (time_limit.Expired() && !cancel.IsCancelled()) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit + std::chrono::milliseconds(500)).count();
    co_return Error::Make(ErrorReason::kTimeout, "No answer from " + target.host + " within " + std::to_string(seconds) +
                                                "s while opening the WebSocket.");
  }
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  if (outcome.status == 401 && sink) {
    auto code = BearerRejection::ChallengeError(outcome.challenges);
    sink(BearerRejection::Describe("GET", url, code, token, clock.UtcNow()));
  }
  Error failure = Error::Make(HttpReason::kRequestFailed, outcome.failed_step + ": " + outcome.error.message());
  if (outcome.status != 0) {
    failure.message += " (HTTP " + std::to_string(outcome.status) + ")";
    failure.http_status = outcome.status;
  }
  co_return failure;
}

}  // namespace drav
