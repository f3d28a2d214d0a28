// The hub client's transport: negotiate through the curl client (so proxy
// settings apply as for every other request), the WebSocket through the one
// bounded opener of core/http.

#include "core/http/url.h"
#include "core/signalr/hub_transport.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/clock.h"
#include "core/http/curl_transport.h"
#include "core/http/websocket_opener.h"
#include "core/signalr/hub_url.h"

namespace drav::signalr {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Shared by both transport calls, which run it before any network use, so a malformed URL costs no
// connection attempt.
Error BadUrl(const std::string& url) {
  // Masked: user information and query values may hold credentials.
  return Error::Make(HubReason::kTransport, "Not a usable hub URL: " + MaskUrlForLog(url));
}

std::string Seconds(std::chrono::milliseconds limit) {
  // Adding 500 ms before the truncating cast rounds to the nearest second: 1500 ms becomes 2000 ms
  // and prints "2", while 1499 ms becomes 1999 ms and prints "1". A limit below 500 ms prints "0".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit + std::chrono::milliseconds(500)).count());
}

Error WriteFailure(const Error& failure) {
  return Error::Make(HubReason::kTransport, "The WebSocket write failed: " + failure.message);
}

// Adapts a WebSocketConnection to HubSocket. Read and write failures are rewrapped under
// HubReason::kTransport with the connection's message kept, so the hub client sees one reason
// whatever went wrong below.
class WebSocket final : public HubSocket {
 public:
  explicit WebSocket(std::unique_ptr<WebSocketConnection> connection) : connection_(std::move(connection)) {}

  awaitable<Result<WebSocketMessage>> ReadAsync() override {
    auto message = co_await connection_->ReadAsync({});
    if (message) co_return std::move(*message);
    co_return Error::Make(HubReason::kTransport, "The WebSocket read failed: " + message.error().message);
  }

  awaitable<Result<void>> WriteAsync(std::string text) override {
    auto written = co_await connection_->WriteTextAsync(std::move(text), {});
    if (written) co_return Result<void>();
    co_return WriteFailure(written.error());
  }

  std::optional<Result<bool>> WriteNow(const std::string& text) override {
    auto taken = connection_->WriteTextNow(text);
    // The test on *taken asks whether the call succeeded, not which bool it holds. An empty
    // optional (nothing taken), a held true (all sent) and a held false (the rest still leaving)
    // therefore pass through unchanged, and only a failure is reworded.
    if (!taken || *taken) return taken;
    return Result<bool>(WriteFailure(taken->error()));
  }

  awaitable<Result<void>> WaitWrittenAsync() override {
    auto written = co_await connection_->WaitWrittenAsync();
    if (written) co_return Result<void>();
    co_return WriteFailure(written.error());
  }

  awaitable<void> CloseAsync(std::chrono::milliseconds timeout) override { co_await connection_->CloseAsync(timeout); }

  void Abort() override { connection_->Abort(); }

 private:
  std::unique_ptr<WebSocketConnection> connection_;
};

// Checks each URL, applies the timeout and turns lower-level failures into hub errors. The only
// state kept between calls is the HTTP handler; each opened socket belongs to the caller.
class Transport final : public HubTransport {
 public:
  explicit Transport(std::shared_ptr<HttpHandler> http) : http_(std::move(http)) {}

  awaitable<Result<HubHttpResponse>> PostAsync(std::string url, HubHeaders headers,
                                                  std::chrono::milliseconds timeout) override {
    auto parsed = ParseHubUrl(url);
    if (!parsed) co_return BadUrl(url);
    // Without a handler from the caller, one is built on the first POST, because the io_context is
    // only known once the coroutine runs on it. It is then kept for later POSTs; a handler that
    // was passed in is never replaced.
    if (!http_) {
      // The loop's own context: curl's sockets are watched there.
      auto executor = co_await asio::this_coro::executor;
      // The cast is unchecked: this coroutine must run on an executor whose context is an
      // io_context. Another kind of context, such as a thread pool, would make it undefined
      // behaviour.
      auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
      TransportOptions options;
      options.decompress = false;
      http_ = std::make_shared<CurlTransport>(io, options);
    }
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = "";
    for (auto& [name, value] : headers) request.headers.Set(std::move(name), std::move(value));
    // The limit's token is what ends the request when time runs out. The same object is asked
    // afterwards whether it expired, which separates a time-out from other failures of the send.
    TimeLimit limit = co_await TimeLimit::Start(SystemClock(), timeout, {});
    Result<HttpResponse> answer = co_await http_->SendAsync(std::move(request), limit.Token());
    if (!answer) {
      // Asked only after a failed send, so an answer that did arrive is returned even if the limit
      // runs out at that moment. The message names just the host, which keeps the query out of it.
      if (limit.Expired()) {
        co_return Error::Make(HubReason::kTransport,
                              "No answer from " + parsed->host + " within " + Seconds(timeout) + "s to negotiate.");
      }
      co_return Error::Make(HubReason::kTransport, "The negotiate request failed: " + answer.error().message);
    }
    co_return HubHttpResponse{answer->status, std::move(answer->body)};
  }

  awaitable<Result<std::unique_ptr<HubSocket>>> OpenWebSocketAsync(std::string url, HubHeaders headers,
                                                                     std::chrono::milliseconds timeout) override {
    // The parsed parts are discarded here; the opener gets the original text, and its scheme is
    // passed on as it stands.
    if (!ParseHubUrl(url)) co_return BadUrl(url);
    WebSocketOpenOptions options;
    for (auto& [name, value] : headers) options.extra_headers.Set(std::move(name), std::move(value));
    options.open_limit = timeout;
    auto opened = co_await ConnectWebSocketAsync(std::move(url), std::move(options), SystemClock(), {}, {});
    if (opened) co_return std::unique_ptr<HubSocket>(std::make_unique<WebSocket>(std::move(*opened)));
    const Error& failure = opened.error();
    // A status is present when the server answered the upgrade with a refusal. It is copied to the
    // new error as well as into the text, so a caller can act on a 401, for example, without
    // reading the message. Other failures go out below without a status.
    if (failure.http_status) {
      int status = *failure.http_status;
      Error refused = Error::Make(HubReason::kTransport,
                                  "The WebSocket upgrade was refused with status " + std::to_string(status) + ".");
      refused.http_status = status;
      co_return refused;
    }
    co_return Error::Make(HubReason::kTransport, failure.message);
  }

 private:
  // May be null until the first PostAsync. OpenWebSocketAsync does not use it.
  std::shared_ptr<HttpHandler> http_;
};

}  // namespace

std::shared_ptr<HubTransport> MakeBeastHubTransport(std::shared_ptr<HttpHandler> http) {
  return std::make_shared<Transport>(std::move(http));
}

}  // namespace drav::signalr
