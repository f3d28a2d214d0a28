#pragma once

// The Beast side of the WebSocket opener, behind a header without Beast: one
// translation unit instantiates it for plain TCP, one for TLS. Only
// websocket_opener.cc includes this.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/http/http_message.h"
#include "core/http/websocket_opener.h"

namespace drav::websocket_stream {

struct Target {
  std::string host;         // without IPv6 brackets, for resolving and TLS
  std::string port;
  std::string host_header;  // the Host field: the port left out when it is the scheme's default
  std::string resource;     // path and query
};

struct Outcome {
  std::unique_ptr<WebSocketConnection> connection;  // set on success
  boost::system::error_code error;
  std::string failed_step;  // "Resolving example.com failed", ...
  int status = 0;           // the upgrade answer's status, when one came
  std::vector<std::string> challenges;  // its WWW-Authenticate values
};

// Each step checks `stop` first and `stop` cancels the step in flight.
boost::asio::awaitable<Outcome> OpenPlain(const Target& target, const HttpHeaders& headers, const Clock& clock,
                                          size_t max_message_bytes, const CancelToken& stop);
boost::asio::awaitable<Outcome> OpenTls(const Target& target, const HttpHeaders& headers, const Clock& clock,
                                        size_t max_message_bytes, const CancelToken& stop);

}  // namespace drav::websocket_stream
