#pragma once

// One accepted control-socket connection. Included only by .cc files: it
// pulls in Asio.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/cancellation.h"
#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/control/frame_io.h"

namespace drav {

struct ControlConnection {
  explicit ControlConnection(boost::asio::local::stream_protocol::socket s) : socket(std::move(s)) {}

  boost::asio::awaitable<Result<void>> Write(const LocalFrame& frame) { return FrameIo::Write(socket, frame); }
  // None at a clean end of the stream.
  boost::asio::awaitable<Result<std::optional<LocalFrame>>> Read() { return FrameIo::Read(socket); }
  // Cancels the socket's pending operations (on the loop).
  void Cancel() {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }

  boost::asio::local::stream_protocol::socket socket;
};

// For subscriptions: reads and drops what the client sends after its
// request, to notice the hang-up; cancels `gone` at the end of the stream or
// on any failure, then sets `ended`.
inline boost::asio::awaitable<void> WatchForHangUp(std::shared_ptr<ControlConnection> connection, CancelSource gone,
                                                   std::shared_ptr<Event> ended) {
  for (;;) {
    auto frame = co_await connection->Read();
    if (!frame || !*frame) break;
  }
  gone.Cancel();
  ended->Set();
}

// Serves one subscription: `serve` writes to the client until the token it
// is given ends (the client hung up, or `token` ended) or it returns; a
// cancelled subscription cancels the socket's read and any write. Returns
// once the hang-up watch is done too.
template <typename Serve>
boost::asio::awaitable<void> ServeSubscriptionAsync(std::shared_ptr<ControlConnection> connection, CancelToken token,
                                                    std::string watch_name, Serve serve) {
  const CancelSource subscription = CancelSource::LinkedTo(token);
  const CancelToken ends = subscription.Token();
  auto abort = ends.OnCancel([connection] { connection->Cancel(); });
  auto watcher_ended = std::make_shared<Event>(co_await boost::asio::this_coro::executor);
  Spawn(co_await boost::asio::this_coro::executor, std::move(watch_name),
        WatchForHangUp(connection, subscription, watcher_ended));
  co_await serve(ends);
  subscription.Cancel();
  co_await watcher_ended->Wait();
}

}  // namespace drav
