#pragma once

// Answers the control socket while the daemon is still starting, so that a
// client never finds it missing or silent and never waits on it: a hello
// that accepts a starting daemon is told so, and every other request is
// refused at once with a retry hint. A request whose frame is read after
// the control server took the socket over (HandOverAsync) is served by it.
//
// Only peers running as the daemon's own user are served; others are closed
// at once. Nothing a client does can cost the daemon more than a bounded
// amount: the first frame must arrive in full within kFrameReadLimit and its
// payload is kept only as it arrives. A failed accept (no descriptors left,
// for example) is retried after kAcceptRetryDelay; the loop never gives up.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/control/hello_messages.h"
#include "core/control/local_frame.h"
#include "core/logging/log.h"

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
  // Generous: a local client writes its request at once.
  static constexpr std::chrono::seconds kFrameReadLimit{30};
  static constexpr std::chrono::milliseconds kAcceptRetryDelay{200};

  StartingLocalControl(boost::asio::any_io_executor executor, StartingIdentity identity, Logger logger,
                       const Clock& clock = SystemClock());
  ~StartingLocalControl();
  StartingLocalControl(const StartingLocalControl&) = delete;
  StartingLocalControl& operator=(const StartingLocalControl&) = delete;

  // Starts accepting on `listener`, which stays owned by its socket (the
  // responder works on a duplicate). Connections are served until
  // `host_stopping` is cancelled; the accept loop also ends at the hand-over.
  Result<void> Start(int listener, CancelToken host_stopping);

  // Gives the connections whose frame is still to be read, and the future
  // ones, to `dispatch` and waits until the accept loop has ended. The
  // listening socket stays open.
  boost::asio::awaitable<void> HandOverAsync(ControlDispatch dispatch);

  // A hello whose JSON has `accepts_starting` true.
  static bool AcceptsStarting(std::string_view text);
  HelloReplyDto StartingReply() const;

  // Bytes set aside for frame payloads that are still arriving.
  size_t PayloadBytesReserved() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace drav
