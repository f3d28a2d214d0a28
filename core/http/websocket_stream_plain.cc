// The WebSocket stack over plain TCP (ws://).

#include "core/http/websocket_stream_impl.h"

namespace drav::websocket_stream {
namespace {

struct PlainTraits {
  // The bare socket: the opener and the daemon keep their own deadlines, so
  // Beast's timed stream would only add a layer to every read and write.
  using Stream = asio::ip::tcp::socket;
  static std::unique_ptr<ws::stream<Stream>> Make(asio::any_io_executor executor) {
    return std::make_unique<ws::stream<Stream>>(executor);
  }
  static asio::awaitable<boost::system::error_code> Secure(ws::stream<Stream>&, const std::string&) {
    co_return boost::system::error_code();
  }
  static std::unique_ptr<WebSocketConnection> Wrap(std::unique_ptr<ws::stream<Stream>> socket, const Clock& clock,
                                                   size_t max_message_bytes) {
    return std::make_unique<BeastWebSocket<Stream>>(std::move(socket), clock, max_message_bytes);
  }
};

}  // namespace

asio::awaitable<Outcome> OpenPlain(const Target& target, const HttpHeaders& headers, const Clock& clock,
                                   size_t max_message_bytes, const CancelToken& stop) {
  return Open<PlainTraits>(target, headers, clock, max_message_bytes, stop);
}

}  // namespace drav::websocket_stream
