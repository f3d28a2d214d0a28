// Reads, writes and the close of the WebSocket over TLS (the other half of
// websocket_stream_tls.cc).

#include "core/http/websocket_stream_tls.h"

namespace drav::websocket_stream {

std::unique_ptr<WebSocketConnection> WrapTls(std::unique_ptr<ws::stream<TlsStream>> socket, const Clock& clock,
                                             size_t max_message_bytes) {
  return std::make_unique<BeastWebSocket<TlsStream>>(std::move(socket), clock, max_message_bytes);
}

}  // namespace drav::websocket_stream
