// The WebSocket stack over plain TCP (ws://).

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <deque>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "core/http/websocket_stream_impl.h"

namespace drav::websocket_stream {
namespace {

using boost::system::error_code;

// The TCP socket under a ws:// WebSocket, whose writes are taken whole in
// the call: what the kernel accepts at once goes out there, and the rest
// waits here and leaves, in order, by one asynchronous write at a time. A
// message the kernel takes whole so costs no hand-off through the loop's
// queue (an asynchronous write that finished at once would be one). Every
// byte passes through the one queue, so the frames Beast writes itself (a
// pong, the close) never cut into one of ours; Beast's asynchronous writes
// complete once their bytes are with the kernel, as they would otherwise.
class EagerTcpStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using next_layer_type = asio::ip::tcp::socket;
  // Beast writes a message whole and then waits for AsyncDrained().
  static constexpr bool kTakesWritesWhole = true;

  explicit EagerTcpStream(const asio::any_io_executor& executor)
      : socket_(executor), writes_(std::make_shared<Writes>(executor)) {}
  EagerTcpStream(const EagerTcpStream&) = delete;
  EagerTcpStream& operator=(const EagerTcpStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  const next_layer_type& next_layer() const noexcept { return socket_; }

  template <typename Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    return socket_.read_some(buffers, ec);
  }
  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    return socket_.read_some(buffers);
  }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = Take(buffers);
    return ec ? 0 : asio::buffer_size(buffers);
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    const size_t taken = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return taken;
  }
  // Completes once the bytes are with the kernel.
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& taken) {
          const error_code ec = Take(taken);
          writes_->AfterDrain(std::move(handler), ec, ec ? 0 : asio::buffer_size(taken));
        },
        token, buffers);
  }

  bool Drained() const { return writes_->sent == writes_->taken; }
  // Completes once every byte taken so far is with the kernel, or with the
  // error that ended the writes.
  template <typename Token>
  auto AsyncDrained(Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler) { writes_->AfterDrain(std::move(handler), writes_->failed, 0); }, token);
  }

 private:
  using Handler = asio::any_completion_handler<void(error_code, size_t)>;
  struct Waiter {
    uint64_t mark;  // its bytes are with the kernel once `sent` reaches this
    size_t bytes;
    asio::any_io_executor executor;  // the handler's own
    Handler handler;
  };
  // Shared with the write under way, which may end after the stream: the
  // stream's end shuts the socket, so that write then ends with an error and
  // touches nothing else.
  struct Writes {
    explicit Writes(asio::any_io_executor e) : executor(std::move(e)) {}
    asio::any_io_executor executor;
    std::string spill;    // taken, not yet handed to a write
    std::string sending;  // with the write under way
    bool flushing = false;
    uint64_t taken = 0;  // bytes taken since the start
    uint64_t sent = 0;   // of them, with the kernel
    error_code failed;   // the error that ended the writes
    std::deque<Waiter> waiters;

    // Completes `handler` with (ec, bytes) once what was taken so far is
    // with the kernel; through the loop's queue, never inside the caller.
    template <typename CompletionHandler>
    void AfterDrain(CompletionHandler handler, error_code ec, size_t bytes) {
      asio::any_io_executor to = asio::get_associated_executor(handler, executor);
      if (ec || sent == taken) {
        asio::post(to, [handler = std::move(handler), ec, bytes]() mutable { std::move(handler)(ec, bytes); });
        return;
      }
      waiters.push_back(Waiter{taken, bytes, std::move(to), Handler(std::move(handler))});
    }
  };

  template <typename Buffers>
  error_code Take(const Buffers& buffers) {
    Writes& w = *writes_;
    if (w.failed) return w.failed;
    size_t sent = 0;
    if (!w.flushing) {
      constexpr size_t kMaxPieces = 16;
      iovec pieces[kMaxPieces];
      size_t count = 0;
      for (auto it = asio::buffer_sequence_begin(buffers);
           it != asio::buffer_sequence_end(buffers) && count < kMaxPieces; ++it) {
        const asio::const_buffer piece(*it);
        if (piece.size() != 0) pieces[count++] = iovec{const_cast<void*>(piece.data()), piece.size()};
      }
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = count;
      const ssize_t written =
          count == 0 ? 0 : ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        w.failed = error_code(errno, boost::system::system_category());
        return w.failed;
      }
      sent = written < 0 ? 0 : static_cast<size_t>(written);
    }
    size_t skip = sent;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer piece(*it);
      const size_t from = std::min(skip, piece.size());
      skip -= from;
      w.spill.append(static_cast<const char*>(piece.data()) + from, piece.size() - from);
    }
    w.taken += asio::buffer_size(buffers);
    w.sent += sent;
    if (!w.spill.empty() && !w.flushing) Flush(writes_, socket_);
    return {};
  }

  static void Flush(const std::shared_ptr<Writes>& writes, asio::ip::tcp::socket& socket) {
    Writes& w = *writes;
    w.flushing = true;
    w.sending.swap(w.spill);
    asio::async_write(socket, asio::buffer(w.sending), [writes, &socket](error_code ec, size_t written) {
      Writes& w = *writes;
      w.sent += written;
      w.sending.clear();
      if (ec) w.failed = ec;
      while (!w.waiters.empty() && (w.failed || w.waiters.front().mark <= w.sent)) {
        Waiter waiter = std::move(w.waiters.front());
        w.waiters.pop_front();
        auto to = waiter.executor;
        asio::post(to, [waiter = std::move(waiter), failed = w.failed]() mutable {
          std::move(waiter.handler)(failed, failed ? 0 : waiter.bytes);
        });
      }
      w.flushing = false;
      if (w.failed) {
        w.spill.clear();
        return;
      }
      if (!w.spill.empty()) Flush(writes, socket);
    });
  }

  asio::ip::tcp::socket socket_;
  std::shared_ptr<Writes> writes_;
};

// Beast's close ends on the TCP socket.
template <typename TeardownHandler>
void async_teardown(beast::role_type role, EagerTcpStream& stream, TeardownHandler&& handler) {
  ws::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

struct PlainTraits {
  // The opener and the daemon keep their own deadlines, so Beast's timed
  // stream would only add a layer to every read and write.
  using Stream = EagerTcpStream;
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
