#pragma once

// What a hub connection's callers and its parts share: the raw arguments of
// a hub method, the handlers of server invocations and the bearer asked for
// each request.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"

namespace drav::signalr {

using HubArguments = std::vector<std::string>;  // raw JSON of each argument
// Returns the raw JSON of the value sent back to the server when the server
// asked for a result ("null" for none). An exception becomes an error
// completion carrying its message.
using HubHandler = std::function<boost::asio::awaitable<std::string>(HubArguments)>;
// The same with its failure as a value: an error becomes an error completion
// carrying its message.
using HubResultHandler = std::function<boost::asio::awaitable<Result<std::string>>(HubArguments)>;
using HubSyncHandler = std::function<void(HubArguments)>;

// The bearer of a connection, asked for every negotiate and every
// WebSocket; the token goes in the Authorization header only, and none (or
// a blank one) sends no header.
class IAccessTokenProvider {
 public:
  virtual ~IAccessTokenProvider() = default;
  virtual boost::asio::awaitable<std::optional<std::string>> TokenAsync() = 0;
};

}  // namespace drav::signalr
