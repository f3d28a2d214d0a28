#pragma once

// Answers the control socket while the daemon is still starting, so that a
// client never finds it missing or silent: a hello that accepts a starting
// daemon is told so, a launch or resume is refused with a retry hint, and
// every other request is held until the control server takes the socket
// over (HandOverAsync) and then served by it.
//
// Only peers running as the daemon's own user are served; others are closed
// at once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/logging/log.h"
#include "core/fs/file_util.h"
#include "daemon/control/hello_messages.h"
#include "daemon/control/local_frame.h"

namespace drav {

struct ControlConnection;

// Serves one request whose first frame was already read; owns the
// connection until it completes.
using ControlDispatch =
    std::function<boost::asio::awaitable<void>(LocalFrame, std::shared_ptr<ControlConnection>, CancelToken)>;

struct StartingIdentity {
  std::string daemon_version;
  std::string daemon_name;
  std::string instance_id;
};

class StartingLocalControl {
 public:
  static constexpr std::string_view kStartingRefusal = "the daemon is starting; try again in a moment";

  StartingLocalControl(boost::asio::any_io_executor executor, StartingIdentity identity, Logger logger);
  ~StartingLocalControl();
  StartingLocalControl(const StartingLocalControl&) = delete;
  StartingLocalControl& operator=(const StartingLocalControl&) = delete;

  // Starts accepting on `listener`, which stays owned by its socket (the
  // responder works on a duplicate). Connections are served until
  // `host_stopping` is cancelled; the accept loop also ends at the hand-over.
  Result<void> Start(int listener, CancelToken host_stopping);

  // Gives the held and future connections to `dispatch` and waits until the
  // accept loop has ended. The listening socket stays open.
  boost::asio::awaitable<void> HandOverAsync(ControlDispatch dispatch);

  // A hello whose JSON has `accepts_starting` true.
  static bool AcceptsStarting(std::string_view text);
  HelloReplyDto StartingReply() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace drav
