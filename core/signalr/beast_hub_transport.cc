// The Beast transport of the hub client: the only file of the client that
// compiles Beast and TLS.

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/http/url.h"
#include "core/signalr/hub_transport.h"
#include "core/signalr/hub_url.h"

namespace drav::signalr {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using boost::system::error_code;
using TlsStream = ssl::stream<beast::tcp_stream>;

constexpr auto kToken = asio::use_awaitable;

HubError TransportError(std::string_view what, const error_code& ec) {
  return HubError{HubErrorKind::kTransport, std::string(what) + ": " + ec.message(), {}};
}

ssl::context& TlsContext() {
  static ssl::context* context = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *context;
}

std::string HostHeader(const HubUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  bool default_port = url.port == (url.secure() ? 443 : 80);
  return default_port ? host : host + ":" + std::to_string(url.port);
}

awaitable<HubResult<void>> ConnectTcp(beast::tcp_stream& stream, const HubUrl& url, std::chrono::milliseconds timeout) {
  error_code ec;
  asio::ip::tcp::resolver resolver(stream.get_executor());
  auto endpoints = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                   asio::redirect_error(kToken, ec));
  if (ec) co_return TransportError("Resolving " + url.host + " failed", ec);
  stream.expires_after(timeout);
  co_await stream.async_connect(endpoints, asio::redirect_error(kToken, ec));
  if (ec) co_return TransportError("Connecting to " + HostHeader(url) + " failed", ec);
  stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  co_return HubResult<void>();
}

awaitable<HubResult<void>> Connect(beast::tcp_stream& stream, const HubUrl& url, std::chrono::milliseconds timeout) {
  co_return co_await ConnectTcp(stream, url, timeout);
}

awaitable<HubResult<void>> Connect(TlsStream& stream, const HubUrl& url, std::chrono::milliseconds timeout) {
  auto connected = co_await ConnectTcp(beast::get_lowest_layer(stream), url, timeout);
  if (!connected) co_return connected;
  if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    co_return HubError{HubErrorKind::kTransport, "Setting the TLS server name failed.", {}};
  }
  stream.set_verify_callback(ssl::host_name_verification(url.host));
  error_code ec;
  co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(kToken, ec));
  if (ec) co_return TransportError("The TLS handshake failed", ec);
  co_return HubResult<void>();
}

template <typename Stream>
Stream MakeStream(asio::any_io_executor executor) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    return Stream(beast::tcp_stream(executor), TlsContext());
  } else {
    return Stream(executor);
  }
}

template <typename Stream>
awaitable<HubResult<HubHttpResponse>> Post(const HubUrl& url, const HubHeaders& headers,
                                           std::chrono::milliseconds timeout) {
  Stream stream = MakeStream<Stream>(co_await asio::this_coro::executor);
  auto connected = co_await Connect(stream, url, timeout);
  if (!connected) co_return connected.error();
  http::request<http::empty_body> request{http::verb::post, url.target, 11};
  request.set(http::field::host, HostHeader(url));
  for (const auto& [name, value] : headers) request.set(name, value);
  request.content_length(0);
  error_code ec;
  beast::get_lowest_layer(stream).expires_after(timeout);
  co_await http::async_write(stream, request, asio::redirect_error(kToken, ec));
  if (ec) co_return TransportError("Sending the negotiate request failed", ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::redirect_error(kToken, ec));
  if (ec) co_return TransportError("Reading the negotiate response failed", ec);
  beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  co_return HubHttpResponse{static_cast<int>(response.result_int()), std::move(response.body())};
}

template <typename Stream>
class BeastSocket : public HubSocket {
 public:
  explicit BeastSocket(Stream stream) : ws_(std::move(stream)) {}

  awaitable<HubResult<void>> Upgrade(const HubUrl& url, const HubHeaders& headers, std::chrono::milliseconds timeout) {
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    ws_.read_message_max(kMaxMessageBytes);
    beast::get_lowest_layer(ws_).expires_after(timeout);
    websocket::response_type response;
    error_code ec;
    co_await ws_.async_handshake(response, HostHeader(url), url.target, asio::redirect_error(kToken, ec));
    if (ec) {
      if (ec == websocket::error::upgrade_declined) {
        int status = static_cast<int>(response.result_int());
        co_return HubError{HubErrorKind::kTransport,
                           "The WebSocket upgrade was refused with status " + std::to_string(status) + ".", status};
      }
      co_return TransportError("The WebSocket upgrade failed", ec);
    }
    // The hub protocol's keep-alive and time-outs take over from here.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
    ws_.text(true);
    co_return HubResult<void>();
  }

  awaitable<HubResult<std::string>> ReadAsync() override {
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(kToken, ec));
    if (ec) co_return TransportError("The WebSocket read failed", ec);
    co_return beast::buffers_to_string(buffer.data());
  }

  awaitable<HubResult<void>> WriteAsync(std::string text) override {
    error_code ec;
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(kToken, ec));
    if (ec) co_return TransportError("The WebSocket write failed", ec);
    co_return HubResult<void>();
  }

  awaitable<void> CloseAsync(std::chrono::milliseconds timeout) override {
    if (ws_.is_open()) {
      ws_.set_option(websocket::stream_base::timeout{timeout, websocket::stream_base::none(), false});
      error_code ec;
      co_await ws_.async_close(websocket::close_code::normal, asio::redirect_error(kToken, ec));
    }
    Abort();
  }

  void Abort() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  static constexpr size_t kMaxMessageBytes = 64 * 1024 * 1024;
  websocket::stream<Stream> ws_;
};

template <typename Stream>
awaitable<HubResult<std::unique_ptr<HubSocket>>> Open(const HubUrl& url, const HubHeaders& headers,
                                                     std::chrono::milliseconds timeout) {
  Stream stream = MakeStream<Stream>(co_await asio::this_coro::executor);
  auto connected = co_await Connect(stream, url, timeout);
  if (!connected) co_return connected.error();
  auto socket = std::make_unique<BeastSocket<Stream>>(std::move(stream));
  auto upgraded = co_await socket->Upgrade(url, headers, timeout);
  if (!upgraded) co_return upgraded.error();
  co_return std::unique_ptr<HubSocket>(std::move(socket));
}

HubError BadUrl(const std::string& url) {
  // Masked: user information and query values may hold credentials.
  return HubError{HubErrorKind::kTransport, "Not a usable hub URL: " + MaskUrlForLog(url), {}};
}

class BeastTransport : public HubTransport {
 public:
  awaitable<HubResult<HubHttpResponse>> PostAsync(std::string url, HubHeaders headers,
                                                  std::chrono::milliseconds timeout) override {
    auto parsed = ParseHubUrl(url);
    if (!parsed) co_return BadUrl(url);
    if (parsed->secure()) co_return co_await Post<TlsStream>(*parsed, headers, timeout);
    co_return co_await Post<beast::tcp_stream>(*parsed, headers, timeout);
  }

  awaitable<HubResult<std::unique_ptr<HubSocket>>> OpenWebSocketAsync(std::string url, HubHeaders headers,
                                                                     std::chrono::milliseconds timeout) override {
    auto parsed = ParseHubUrl(url);
    if (!parsed) co_return BadUrl(url);
    if (parsed->secure()) co_return co_await Open<TlsStream>(*parsed, headers, timeout);
    co_return co_await Open<beast::tcp_stream>(*parsed, headers, timeout);
  }
};

}  // namespace

std::shared_ptr<HubTransport> MakeBeastHubTransport() { return std::make_shared<BeastTransport>(); }

}  // namespace drav::signalr
