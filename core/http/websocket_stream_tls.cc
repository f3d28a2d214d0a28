// The WebSocket stack over TLS (wss://): the peer is verified against the
// system's trust store and the host name.

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/http/websocket_stream_impl.h"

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
  using Stream = ssl::stream<beast::tcp_stream>;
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
};

}  // namespace

asio::awaitable<Outcome> OpenTls(const Target& target, const HttpHeaders& headers, const Clock& clock,
                                 size_t max_message_bytes, const CancelToken& stop) {
  return Open<TlsTraits>(target, headers, clock, max_message_bytes, stop);
}

}  // namespace drav::websocket_stream
