// The WebSocket stack over TLS (wss://), up to the upgrade: the peer is
// verified against the system's trust store and the host name. Reads, writes
// and the close are in websocket_stream_tls_io.cc.

#include <openssl/ssl.h>

#include "core/http/websocket_stream_tls.h"

namespace drav::websocket_stream {
namespace {

namespace ssl = asio::ssl;

ssl::context& TlsContext() {
  // Never destroyed: sockets may outlive static destruction order.
  static ssl::context* context = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *context;
}

struct TlsTraits {
  using Stream = TlsStream;
  static std::unique_ptr<ws::stream<Stream>> Make(asio::any_io_executor executor) {
    return std::make_unique<ws::stream<Stream>>(executor, TlsContext());
  }
  static asio::awaitable<boost::system::error_code> Secure(ws::stream<Stream>& socket, const std::string& host) {
    if (!SSL_set_tlsext_host_name(socket.next_layer().native_handle(), host.c_str())) {
      co_return boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
    }
    socket.next_layer().set_verify_callback(ssl::host_name_verification(host));
    boost::system::error_code ec;
    co_await socket.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  static std::unique_ptr<WebSocketConnection> Wrap(std::unique_ptr<ws::stream<Stream>> socket, const Clock& clock,
                                                   size_t max_message_bytes) {
    return WrapTls(std::move(socket), clock, max_message_bytes);
  }
};

}  // namespace

asio::awaitable<Outcome> OpenTls(const Target& target, const HttpHeaders& headers, const Clock& clock,
                                 size_t max_message_bytes, const CancelToken& stop) {
  return Open<TlsTraits>(target, headers, clock, max_message_bytes, stop);
}

}  // namespace drav::websocket_stream
