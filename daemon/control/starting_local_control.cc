#include "daemon/control/starting_local_control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "daemon/control/control_connection.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

constexpr LogMessage kLogAcceptFailed{1101001, LogLevel::kWarning, "LogAcceptFailed",
                                      "Local control socket stopped accepting while the daemon was starting: "
                                      "{Failure}"};
constexpr LogMessage kLogConnectionError{1101002, LogLevel::kWarning, "LogConnectionError",
                                         "Local control connection faulted while the daemon was starting: "
                                         "{Failure}"};
constexpr LogMessage kLogForeignPeer{1101003, LogLevel::kWarning, "LogForeignPeer",
                                     "Local control connection from uid {Uid} refused: not the daemon's user"};

// A flag that coroutines can wait for. Loop-only.
class Latch {
 public:
  explicit Latch(asio::any_io_executor executor) : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}
  void Set() {
    set_ = true;
    timer_.cancel();
  }
  bool IsSet() const { return set_; }
  // Returns when set or when `cancel` is cancelled.
  asio::awaitable<void> Wait(const CancelToken& cancel) {
    auto registration = cancel.OnCancel([this] { timer_.cancel(); });
    while (!set_ && !cancel.IsCancelled()) {
      boost::system::error_code ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// The peer's uid, or none when the kernel cannot tell.
std::optional<uid_t> PeerUid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

}  // namespace

struct StartingLocalControl::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, StartingIdentity identity, Logger logger)
      : executor(executor),
        identity(std::move(identity)),
        logger(std::move(logger)),
        handed_over(executor),
        loop_ended(executor) {}

  asio::awaitable<void> AcceptLoop(std::shared_ptr<stream_protocol::acceptor> acceptor) {
    auto self = shared_from_this();
    const CancelToken loop_token = loop_stop.Token();
    auto registration = loop_token.OnCancel([acceptor] {
      boost::system::error_code ignored;
      acceptor->cancel(ignored);
    });
    while (!loop_token.IsCancelled()) {
      boost::system::error_code ec;
      stream_protocol::socket client =
          co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec != asio::error::operation_aborted && !loop_token.IsCancelled()) {
          logger.Log(kLogAcceptFailed, ec.message());
        }
        break;
      }
      const auto uid = PeerUid(client.native_handle());
      if (uid != ::geteuid()) {
        logger.Log(kLogForeignPeer, uid ? std::to_string(*uid) : std::string("unknown"));
        continue;  // `client` closes here
      }
      auto connection = std::make_shared<ControlConnection>(std::move(client));
      asio::co_spawn(executor, Serve(connection), asio::detached);
    }
    loop_ended.Set();
  }

  asio::awaitable<void> Serve(std::shared_ptr<ControlConnection> connection) {
    auto self = shared_from_this();
    auto registration = host_stopping.OnCancel([connection] {
      boost::system::error_code ignored;
      connection->socket.cancel(ignored);
    });
    std::string failure;
    try {
      std::optional<LocalFrame> frame = co_await ReadFrame(*connection);
      if (!frame) co_return;
      if (!handed_over.IsSet()) {
        if (frame->type == static_cast<uint8_t>(FrameType::kHello) && AcceptsStarting(frame->text)) {
          co_await WriteFrame(*connection, {static_cast<uint8_t>(FrameType::kHelloReply),
                                            json::Write(Reply()).value()});
          co_return;
        }
        if (frame->type == static_cast<uint8_t>(FrameType::kSpawn) ||
            frame->type == static_cast<uint8_t>(FrameType::kAgentResume)) {
          co_await WriteFrame(*connection, LocalFrame::Error(std::string(kStartingRefusal)));
          co_return;
        }
      }
      co_await handed_over.Wait(host_stopping);
      if (!dispatch) co_return;  // the daemon stopped before its control server started
      co_await dispatch(std::move(*frame), connection, host_stopping);
      co_return;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted || host_stopping.IsCancelled()) co_return;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    logger.Log(kLogConnectionError, failure);
  }

  // None when the client closed before a frame header.
  static asio::awaitable<std::optional<LocalFrame>> ReadFrame(ControlConnection& connection) {
    std::array<uint8_t, kFrameHeaderSize> header{};
    boost::system::error_code ec;
    const size_t got =
        co_await asio::async_read(connection.socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof && got == 0) co_return std::nullopt;
    if (ec == asio::error::eof) throw std::runtime_error("truncated frame header");
    if (ec) throw boost::system::system_error(ec);
    const FrameHeader decoded = DecodeFrameHeader(header);
    if (auto refusal = RefuseFrameLength(decoded.length)) throw std::runtime_error(*refusal);
    LocalFrame frame{decoded.type, std::string(decoded.length, '\0')};
    co_await asio::async_read(connection.socket, asio::buffer(frame.text),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) throw std::runtime_error("truncated frame payload");
    if (ec) throw boost::system::system_error(ec);
    co_return frame;
  }

  static asio::awaitable<void> WriteFrame(ControlConnection& connection, const LocalFrame& frame) {
    const std::string bytes = EncodeFrame(frame);
    co_await asio::async_write(connection.socket, asio::buffer(bytes), asio::use_awaitable);
  }

  HelloReplyDto Reply() const {
    return {.protocol_version = 1,
            .daemon_version = identity.daemon_version,
            .daemon_name = identity.daemon_name,
            .capabilities = {},
            .pid = static_cast<int32_t>(::getpid()),
            .instance_id = identity.instance_id,
            .starting = true};
  }

  asio::any_io_executor executor;
  const StartingIdentity identity;
  const Logger logger;
  CancelToken host_stopping;
  CancelSource loop_stop;
  CancelRegistration host_link;
  ControlDispatch dispatch;
  Latch handed_over;
  Latch loop_ended;
  bool started = false;
};

StartingLocalControl::StartingLocalControl(asio::any_io_executor executor, StartingIdentity identity, Logger logger)
    : state_(std::make_shared<State>(std::move(executor), std::move(identity), std::move(logger))) {
  state_->loop_ended.Set();  // nothing to wait for until Start
}

StartingLocalControl::~StartingLocalControl() { state_->loop_stop.Cancel(); }

Result<void> StartingLocalControl::Start(int listener, CancelToken host_stopping) {
  UniqueFd copy(::fcntl(listener, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return Error::FromErrno(errno, "Could not duplicate the control socket", "");
  auto acceptor = std::make_shared<stream_protocol::acceptor>(state_->executor);
  boost::system::error_code ec;
  acceptor->assign(stream_protocol(), copy.get(), ec);
  if (ec) {
    Error error = Error::Make(reason::kIo, "Could not watch the control socket: " + ec.message());
    error.system = ec;
    return error;
  }
  (void)copy.Release();

  state_->host_stopping = host_stopping;
  state_->host_link = host_stopping.OnCancel([state = std::weak_ptr<State>(state_)] {
    if (auto s = state.lock()) s->loop_stop.Cancel();
  });
  state_->loop_ended = Latch(state_->executor);
  asio::co_spawn(state_->executor, state_->AcceptLoop(std::move(acceptor)), asio::detached);
  return {};
}

asio::awaitable<void> StartingLocalControl::HandOverAsync(ControlDispatch dispatch) {
  auto state = state_;
  if (!state->handed_over.IsSet()) {
    state->dispatch = std::move(dispatch);
    state->handed_over.Set();
  }
  state->loop_stop.Cancel();
  co_await state->loop_ended.Wait(CancelToken());
}

bool StartingLocalControl::AcceptsStarting(std::string_view text) {
  if (text.empty()) return false;
  auto hello = json::Read<ClientHelloDto>(text);
  return hello && hello->accepts_starting == true;
}

HelloReplyDto StartingLocalControl::StartingReply() const { return state_->Reply(); }

}  // namespace drav
