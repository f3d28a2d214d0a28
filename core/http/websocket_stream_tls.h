#pragma once

// The Beast WebSocket over TLS is instantiated in two units so that neither
// is a long compile alone: websocket_stream_tls.cc (connect, TLS handshake,
// upgrade) and websocket_stream_tls_io.cc (reads, writes, close). Included
// only by those two.

#include <cstddef>
#include <memory>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/http/websocket_stream_impl.h"

namespace drav::websocket_stream {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// The upgraded stream as a connection.
std::unique_ptr<WebSocketConnection> WrapTls(std::unique_ptr<ws::stream<TlsStream>> socket, const Clock& clock,
                                             size_t max_message_bytes);

}  // namespace drav::websocket_stream
