#include "core/http/websocket_opener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/config/server_uri.h"
#include "core/base/ascii_text.h"

namespace drav {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

template <typename Socket>
class BeastConnection final : public WebSocketConnection {
 public:
  explicit BeastConnection(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}

  asio::awaitable<HttpResultOf<std::string>> ReadAsync(CancelToken cancel) override {
    auto registration = cancel.OnCancel([this] { beast::get_lowest_layer(*socket_).cancel(); });
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await socket_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (cancel.IsCancelled()) co_return HttpFailure::Cancelled();
    if (ec) co_return HttpFailure::RequestFailed(ec.message());
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<HttpResultOf<void>> WriteTextAsync(std::string text, CancelToken cancel) override {
    auto registration = cancel.OnCancel([this] { beast::get_lowest_layer(*socket_).cancel(); });
    socket_->text(true);
    boost::system::error_code ec;
    co_await socket_->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (cancel.IsCancelled()) co_return HttpFailure::Cancelled();
    if (ec) co_return HttpFailure::RequestFailed(ec.message());
    co_return HttpResultOf<void>();
  }

  asio::awaitable<void> CloseAsync() override {
    boost::system::error_code ec;
    co_await socket_->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  std::unique_ptr<Socket> socket_;
};

struct Target {
  std::string host;
  std::string port;
  std::string resource;  // path and query
  bool tls = false;
};

std::optional<Target> TargetOf(const std::string& url) {
  auto parsed = ServerUri::Parse(url);
  if (!parsed) return std::nullopt;
  bool tls = parsed->scheme == "wss" || parsed->scheme == "https";
  if (!tls && parsed->scheme != "ws" && parsed->scheme != "http") return std::nullopt;
  std::string host = parsed->host;
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string resource = parsed->path + (parsed->query ? "?" + *parsed->query : "");
  return Target{host, std::to_string(parsed->EffectivePort()), resource, tls};
}

// Connects and upgrades one socket kind; `response` keeps the upgrade answer.
// `stop` is checked before every step: a cancel of the socket only reaches an
// operation in flight, so a limit that passed between two steps (or before
// the first) would otherwise go unnoticed until the server answered.
template <typename Socket>
asio::awaitable<boost::system::error_code> Open(Socket& socket, const Target& target, const std::string& host_header,
                                                const std::map<std::string, std::string>& headers,
                                                websocket::response_type& response, const CancelToken& stop) {
  const auto aborted = asio::error::make_error_code(asio::error::operation_aborted);
  boost::system::error_code ec;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  if (stop.IsCancelled()) co_return aborted;
  auto endpoints = co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  if (stop.IsCancelled()) co_return aborted;
  co_await beast::get_lowest_layer(socket).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  if constexpr (std::is_same_v<Socket, TlsSocket>) {
    SSL_set_tlsext_host_name(socket.next_layer().native_handle(), target.host.c_str());
    socket.next_layer().set_verify_callback(asio::ssl::host_name_verification(target.host));
    if (stop.IsCancelled()) co_return aborted;
    co_await socket.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
  if (stop.IsCancelled()) co_return aborted;
  socket.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  co_await socket.async_handshake(response, host_header, target.resource, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::ssl::context& TlsContext() {
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return context;
}

}  // namespace

asio::awaitable<HttpResultOf<std::unique_ptr<WebSocketConnection>>> ConnectWebSocketAsync(
    std::string url, WebSocketOpenOptions options, TimeProvider time, ReportSink sink, CancelToken cancel) {
  auto target = TargetOf(url);
  if (!target) co_return HttpFailure{HttpFailureKind::kArgument, "The WebSocket URL is not a ws or wss URL.", {}, false};
  auto limit = options.open_limit.value_or(kDefaultWebSocketOpenLimit);

  std::map<std::string, std::string> headers = options.extra_headers;
  headers["X-Requested-With"] = "XMLHttpRequest";
  std::optional<std::string> token;
  if (options.token_provider) token = co_await options.token_provider();
  if (token && TrimAscii(*token).empty()) token.reset();
  if (token) headers["Authorization"] = "Bearer " + *token;

  auto host_header = target->host + ":" + target->port;
  auto executor = co_await asio::this_coro::executor;
  TimeLimit time_limit = co_await TimeLimit::Start(time, limit, cancel);
  websocket::response_type response;
  boost::system::error_code ec;
  std::unique_ptr<WebSocketConnection> connection;
  if (target->tls) {
    auto socket = std::make_unique<TlsSocket>(executor, TlsContext());
    auto registration = time_limit.Token().OnCancel([&] { beast::get_lowest_layer(*socket).cancel(); });
    ec = co_await Open(*socket, *target, host_header, headers, response, time_limit.Token());
    if (!ec && !time_limit.Token().IsCancelled()) connection = std::make_unique<BeastConnection<TlsSocket>>(std::move(socket));
  } else {
    auto socket = std::make_unique<PlainSocket>(executor);
    auto registration = time_limit.Token().OnCancel([&] { beast::get_lowest_layer(*socket).cancel(); });
    ec = co_await Open(*socket, *target, host_header, headers, response, time_limit.Token());
    if (!ec && !time_limit.Token().IsCancelled()) connection = std::make_unique<BeastConnection<PlainSocket>>(std::move(socket));
  }
  if (connection) co_return std::move(connection);

  if (time_limit.Expired() && !cancel.IsCancelled()) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit + std::chrono::milliseconds(500)).count();
    co_return HttpFailure{HttpFailureKind::kTimedOut,
                          "No answer from " + target->host + " within " + std::to_string(seconds) +
                              "s while opening the WebSocket.",
                          {}, false};
  }
  if (cancel.IsCancelled()) co_return HttpFailure::Cancelled();
  if (response.result_int() == 401 && sink) {
    std::vector<std::string> challenges;
    auto [first, last] = response.equal_range(beast::http::field::www_authenticate);
    for (auto it = first; it != last; ++it) challenges.emplace_back(it->value());
    auto code = BearerRejection::ChallengeError(challenges);
    sink(BearerRejection::Describe("GET", url, code, token, time.GetClock().UtcNow()));
  }
  std::string message = "The WebSocket upgrade failed: " + ec.message();
  if (response.result_int() != 0) message += " (HTTP " + std::to_string(response.result_int()) + ")";
  co_return HttpFailure::RequestFailed(std::move(message));
}

}  // namespace drav
