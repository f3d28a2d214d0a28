#pragma once

// One accepted control-socket connection. Included only by .cc files: it
// pulls in Asio.

#include <boost/asio/local/stream_protocol.hpp>

namespace drav {

struct ControlConnection {
  explicit ControlConnection(boost::asio::local::stream_protocol::socket s) : socket(std::move(s)) {}
  boost::asio::local::stream_protocol::socket socket;
};

}  // namespace drav
