#pragma once

// The Beast WebSocket behind websocket_stream.h, as templates over the stream
// kind. Included only by websocket_stream_plain.cc and the two TLS units
// (websocket_stream_tls.h), which instantiate it once per stream kind.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/async/event.h"
#include "core/http/websocket_stream.h"

namespace drav::websocket_stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;

inline constexpr size_t kReadChunkBytes = 16 * 1024;

// Cancels what waits on the TCP socket under `socket`, or shuts it; never
// throws (the socket may be shut already).
template <typename WebSocket>
void CancelLowest(WebSocket& socket) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket).cancel(ignored);
}
template <typename WebSocket>
void CloseLowest(WebSocket& socket) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(socket).close(ignored);
}

template <typename Stream>
class BeastWebSocket final : public WebSocketConnection {
  // A stream that takes every write whole in the call (the plain TCP one).
  static constexpr bool kTakesWritesWhole = requires { Stream::kTakesWritesWhole; };

 public:
  BeastWebSocket(std::unique_ptr<ws::stream<Stream>> socket, const Clock& clock, size_t max_message_bytes)
      : socket_(std::move(socket)),
        clock_(clock),
        max_message_bytes_(max_message_bytes),
        closed_(socket_->get_executor()) {}

  // Reads frame by frame, so that memory stays within the limit whatever a
  // frame header declares; an oversized message is read to its end and
  // dropped, which keeps the stream in step for the next one.
  asio::awaitable<Result<WebSocketMessage>> ReadAsync(CancelToken cancel) override {
    auto registration = cancel.OnCancel([this] { CancelLowest(*socket_); });
    WebSocketMessage message;
    boost::system::error_code ec;
    do {
      size_t read =
          co_await socket_->async_read_some(asio::buffer(chunk_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (!message.dropped && read > max_message_bytes_ - message.text.size()) {
        message.dropped = true;
        if (message.text.size() > kDroppedMessageHeadBytes) {
          KeepEnd(message.tail, std::string_view(message.text).substr(kDroppedMessageHeadBytes));
          message.text.resize(kDroppedMessageHeadBytes);
          message.text.shrink_to_fit();
        }
      }
      if (message.dropped) {
        const size_t room = kDroppedMessageHeadBytes - std::min(kDroppedMessageHeadBytes, message.text.size());
        const size_t to_head = std::min(read, room);
        message.text.append(chunk_.data(), to_head);
        KeepEnd(message.tail, std::string_view(chunk_.data() + to_head, read - to_head));
        continue;
      }
      message.text.append(chunk_.data(), read);
    } while (!socket_->is_message_done());
    if (message.dropped) message.tail = std::string(KeptEnd(message.tail));
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    if (ec) co_return Error::Make(HttpReason::kRequestFailed, ec.message());
    co_return message;
  }

  asio::awaitable<Result<void>> WriteTextAsync(std::string text, CancelToken cancel) override {
    auto registration = cancel.OnCancel([this] { CancelLowest(*socket_); });
    if constexpr (kTakesWritesWhole) {
      // Taken whole at once; only what the kernel did not take yet is
      // waited for.
      const Result<bool> taken = *WriteTextNow(text);
      Result<void> written = taken ? Result<void>() : Result<void>(taken.error());
      if (taken && !*taken) written = co_await WaitWrittenAsync();
      if (cancel.IsCancelled()) co_return Error::Cancelled();
      co_return written;
    }
    socket_->text(true);
    boost::system::error_code ec;
    co_await socket_->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    if (ec) co_return Error::Make(HttpReason::kRequestFailed, ec.message());
    co_return Result<void>();
  }

  std::optional<Result<bool>> WriteTextNow(std::string_view text) override {
    if constexpr (kTakesWritesWhole) {
      socket_->text(true);
      boost::system::error_code ec;
      socket_->write(asio::buffer(text.data(), text.size()), ec);
      if (ec) return Result<bool>(Error::Make(HttpReason::kRequestFailed, ec.message()));
      return Result<bool>(socket_->next_layer().Drained());
    } else {
      (void)text;
      return std::nullopt;
    }
  }

  asio::awaitable<Result<void>> WaitWrittenAsync() override {
    if constexpr (kTakesWritesWhole) {
      if (socket_->next_layer().Drained()) co_return Result<void>();
      boost::system::error_code ec;
      co_await socket_->next_layer().AsyncDrained(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error::Make(HttpReason::kRequestFailed, ec.message());
    }
    co_return Result<void>();
  }

  // Beast allows one close at a time: the first caller runs the handshake,
  // the others wait for it. The handshake's frame queues behind a write in
  // progress, so the deadline shuts the socket rather than waiting on it.
  asio::awaitable<void> CloseAsync(std::chrono::milliseconds timeout) override {
    if (closing_) {
      co_await closed_.Wait();
      co_return;
    }
    closing_ = true;
    if (socket_->is_open()) {
      TimeLimit limit = co_await TimeLimit::Start(clock_, timeout, {});
      auto registration = limit.Token().OnCancel([this] { Abort(); });
      boost::system::error_code ec;
      co_await socket_->async_close(ws::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    }
    Abort();
    closed_.Set();
  }

  void Abort() override { CloseLowest(*socket_); }

 private:
  std::unique_ptr<ws::stream<Stream>> socket_;
  const Clock& clock_;
  size_t max_message_bytes_;
  std::array<char, kReadChunkBytes> chunk_{};
  bool closing_ = false;
  Event closed_;
};

// `Traits` gives the stream kind, how to make one, the step between the TCP
// connect and the upgrade (TLS, or nothing), and Wrap, which makes the
// upgraded stream a BeastWebSocket (in another unit for TLS).
template <typename Traits>
asio::awaitable<Outcome> Open(const Target& target, const HttpHeaders& headers, const Clock& clock,
                              size_t max_message_bytes, const CancelToken& stop) {
  using Stream = typename Traits::Stream;
  Outcome outcome;
  auto& ec = outcome.error;
  const auto aborted = asio::error::make_error_code(asio::error::operation_aborted);
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<ws::stream<Stream>> socket = Traits::Make(executor);
  asio::ip::tcp::resolver resolver(executor);
  // A cancel only reaches the step in flight; `stop` is checked before every
  // step too, so a limit that passed between two steps is not missed.
  auto registration = stop.OnCancel([&] {
    resolver.cancel();
    CancelLowest(*socket);
  });

  if (stop.IsCancelled()) co_return (ec = aborted, std::move(outcome));
  auto endpoints =
      co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return (outcome.failed_step = "Resolving " + target.host + " failed", std::move(outcome));

  if (stop.IsCancelled()) co_return (ec = aborted, std::move(outcome));
  auto& tcp = beast::get_lowest_layer(*socket);
  co_await asio::async_connect(tcp, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return (outcome.failed_step = "Connecting to " + target.host_header + " failed", std::move(outcome));
  boost::system::error_code ignored;
  tcp.set_option(asio::ip::tcp::no_delay(true), ignored);
  // The connect waited for writability, which left the socket watched for it
  // from then on: every acknowledgement from the peer would wake the loop for
  // nothing. Handed back and taken again, it is watched for readability only,
  // and for writability only while a write cannot finish at once.
  const auto protocol = tcp.local_endpoint(ec).protocol();
  if (!ec) {
    const auto fd = tcp.release(ec);
    if (!ec) {
      tcp.assign(protocol, fd, ec);
      if (ec) ::close(fd);
    }
  }
  if (ec) co_return (outcome.failed_step = "Connecting to " + target.host_header + " failed", std::move(outcome));

  if (stop.IsCancelled()) co_return (ec = aborted, std::move(outcome));
  ec = co_await Traits::Secure(*socket, target.host);
  if (ec) co_return (outcome.failed_step = "The TLS handshake failed", std::move(outcome));

  if (stop.IsCancelled()) co_return (ec = aborted, std::move(outcome));
  socket->set_option(ws::stream_base::decorator([fields = headers.fields()](ws::request_type& request) {
    for (const auto& [name, value] : fields) request.set(name, value);
  }));
  ws::response_type response;
  co_await socket->async_handshake(response, target.host_header, target.resource,
                                   asio::redirect_error(asio::use_awaitable, ec));
  outcome.status = static_cast<int>(response.result_int());
  auto [first, last] = response.equal_range(beast::http::field::www_authenticate);
  for (auto it = first; it != last; ++it) outcome.challenges.emplace_back(it->value());
  if (ec) co_return (outcome.failed_step = "The WebSocket upgrade failed", std::move(outcome));
  if (stop.IsCancelled()) co_return (ec = aborted, std::move(outcome));

  registration.Reset();
  // Our own per-message limit applies in ReadAsync.
  socket->read_message_max(0);
  socket->text(true);
  outcome.connection = Traits::Wrap(std::move(socket), clock, max_message_bytes);
  co_return outcome;
}

}  // namespace drav::websocket_stream
