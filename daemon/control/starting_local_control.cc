/*
 * Accepts connections on a duplicate of the control socket and answers one frame on each until a
 * dispatcher takes over. Start ties the host's stop to the accept loop and spawns it; the loop
 * checks the peer's uid and spawns a Serve task for each connection it keeps. Serve looks at
 * handed_over only after it has read the frame, so the dispatcher also gets connections that were
 * still being read. HandOverAsync stores the dispatcher, sets the event, stops the loop and waits
 * for its end, in that order. The coroutines share ownership of State, so it outlives the object
 * while they run.
 */
#include "daemon/control/starting_local_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/base/error.h"
#include "core/control/control_json.h"
#include "core/control/frame_io.h"
#include "core/fs/unique_fd.h"
#include "daemon/control/control_connection.h"
#include "daemon/control/peer_uid.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

constexpr LogMessage kLogAcceptFailed{1101001, LogLevel::kWarning, "LogAcceptFailed",
                                      "Local control socket could not accept a connection while the daemon was "
                                      "starting (retrying): {Failure}"};
constexpr LogMessage kLogConnectionError{1101002, LogLevel::kWarning, "LogConnectionError",
                                         "Local control connection faulted while the daemon was starting: "
                                         "{Failure}"};
constexpr LogMessage kLogForeignPeer{1101003, LogLevel::kWarning, "LogForeignPeer",
                                     "Local control connection from uid {Uid} refused: not the daemon's user"};

}  // namespace

struct StartingLocalControl::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, StartingIdentity identity, Logger logger, const Clock& clock)
      : executor(executor),
        identity(std::move(identity)),
        logger(std::move(logger)),
        clock(clock),
        handed_over(executor),
        loop_ended(executor),
        tasks(executor) {}

  asio::awaitable<void> AcceptLoop(std::shared_ptr<stream_protocol::acceptor> acceptor) {
    auto self = shared_from_this();
    const CancelToken loop_token = loop_stop.Token();
    // Cancelling the acceptor completes the pending async_accept with an error; without it a
    // stopped loop would sleep until the next client connects.
    auto registration = loop_token.OnCancel([acceptor] {
      boost::system::error_code ignored;
      acceptor->cancel(ignored);
    });
    bool failing = false;
    while (!loop_token.IsCancelled()) {
      boost::system::error_code ec;
      stream_protocol::socket client = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (loop_token.IsCancelled()) break;
        // Out of descriptors, or a connection that died in the backlog: the
        // socket stays bound, so the loop must keep accepting once the
        // cause has passed. Logged once per run of failures.
        if (!failing) logger.Log(kLogAcceptFailed, ec.message());
        failing = true;
        // The pause keeps a lasting failure from spinning the loop: at 200 ms it retries about
        // five times a second. The while condition then sees a stop that came during the pause.
        co_await clock.Wait(kAcceptRetryDelay, loop_token);
        continue;
      }
      // A connection accepted while the hand-over stopped the loop is the
      // client's all the same: dropping it here, its request unread, would
      // reset it. It is served like the others, and the hand-over gives it
      // to the control server.
      failing = false;
      const auto uid = PeerUid(client.native_handle());
      if (!IsOwnUser(uid)) {
        logger.Log(kLogForeignPeer, uid ? std::to_string(*uid) : std::string("unknown"));
        continue;  // `client` closes here
      }
      tasks.Spawn("starting control connection", Serve(std::make_shared<ControlConnection>(std::move(client))));
    }
    // Reached by both ways out of the loop; HandOverAsync waits for it and would hang without it.
    loop_ended.Set();
  }

  asio::awaitable<void> Serve(std::shared_ptr<ControlConnection> connection) {
    auto self = shared_from_this();
    // Tied to host_stopping and not to loop_stop: a hand-over stops the loop but must leave the
    // open connections usable.
    auto registration = host_stopping.OnCancel([connection] {
      boost::system::error_code ignored;
      connection->socket.cancel(ignored);
    });
    std::string failure;
    try {
      Result<std::optional<LocalFrame>> read = co_await ReadFrame(*connection);
      if (!read) {
        if (!read.error().IsCancelled()) logger.Log(kLogConnectionError, read.error().message);
        co_return;
      }
      std::optional<LocalFrame>& frame = *read;
      if (!frame) co_return;
      // Read after the frame has arrived. A client that connects at 1 s and sends at 3 s, with the
      // hand-over at 2 s, reaches the dispatcher instead of getting the refusal.
      if (!handed_over.IsSet()) {
        if (frame->type == FrameType::kHello && AcceptsStarting(frame->text)) {
          co_await WriteFrame(*connection, LocalFrame::Text(FrameType::kHelloReply, WriteControlMessage(Reply())));
        } else {
          co_await WriteFrame(*connection, LocalFrame::Error(std::string(kStartingRefusal)));
        }
        co_return;
      }
      // HandOverAsync accepts an empty function, and calling one throws std::bad_function_call.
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

  // The first frame, read within kFrameReadLimit. None when the client
  // closed before a frame header; the reason "cancelled" when the daemon
  // stops meanwhile.
  asio::awaitable<Result<std::optional<LocalFrame>>> ReadFrame(ControlConnection& connection) {
    // One token covers both reasons to give up, the expired limit and the stopping host; `ended`
    // tells them apart by asking the limit. An expired one reads "no complete frame within 30 s
    // (reading the frame)".
    const TimeLimit limit = co_await TimeLimit::Start(clock, kFrameReadLimit, host_stopping);
    const CancelToken token = limit.Token();
    auto registration = token.OnCancel([&connection] {
      boost::system::error_code ignored;
      connection.socket.cancel(ignored);
    });
    const auto ended = [&](std::string_view what) -> Error {
      if (limit.Expired()) {
        return Error::Make(
            ErrorReason::kTimeout,
            "no complete frame within " + std::to_string(kFrameReadLimit.count()) + " s (" + std::string(what) + ")");
      }
      return Error::Cancelled();
    };

    // The declared length is only a claim: memory grows with what arrived.
    Result<std::optional<LocalFrame>> read = co_await FrameIo::Read(connection.socket, &payload_reserved);
    // Checked before the result, since a read cut off by the socket cancel would otherwise come
    // back as a plain I/O error. A frame that completes just as the token fires is dropped too.
    if (token.IsCancelled()) co_return ended("reading the frame");
    co_return read;
  }

  // A failed write is logged; a cancelled one is not.
  asio::awaitable<void> WriteFrame(ControlConnection& connection, const LocalFrame& frame) {
    Result<void> written = co_await FrameIo::Write(connection.socket, frame);
    if (!written && !written.error().IsCancelled()) logger.Log(kLogConnectionError, written.error().message);
  }

  HelloReplyDto Reply() const {
    return {.protocol_version = 1,
            .daemon_version = identity.daemon_version,
            .daemon_name = identity.daemon_name,
            .capabilities = std::vector<std::string>{},
            .pid = static_cast<int32_t>(::getpid()),
            .instance_id = identity.instance_id,
            .starting = true};
  }

  asio::any_io_executor executor;
  const StartingIdentity identity;
  const Logger logger;
  // Must outlive State, which can outlast StartingLocalControl while its tasks finish.
  const Clock& clock;
  CancelToken host_stopping;
  CancelSource loop_stop;
  CancelRegistration host_link;
  ControlDispatch dispatch;
  Event handed_over;
  Event loop_ended;
  TaskScope tasks;
  size_t payload_reserved = 0;
};

StartingLocalControl::StartingLocalControl(asio::any_io_executor executor, StartingIdentity identity, Logger logger,
                                           const Clock& clock)
    : state_(std::make_shared<State>(std::move(executor), std::move(identity), std::move(logger), clock)) {
  // Without this a hand-over with no successful Start before it would wait forever.
  state_->loop_ended.Set();  // nothing to wait for until Start
}

StartingLocalControl::~StartingLocalControl() {
  state_->loop_stop.Cancel();
  // The connections still open end with their tasks; the scope outlives
  // this object in the tasks' shared state.
  Spawn(state_->executor, "stop starting control",
        [](std::shared_ptr<State> state) -> asio::awaitable<void> { co_await state->tasks.Stop(); }(state_));
}

Result<void> StartingLocalControl::Start(int listener, CancelToken host_stopping) {
  UniqueFd copy(::fcntl(listener, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return Error::FromErrno(errno, "Could not duplicate the control socket", "");
  auto acceptor = std::make_shared<stream_protocol::acceptor>(state_->executor);
  boost::system::error_code ec;
  // Until assign succeeds the UniqueFd closes the duplicate on each return; afterwards the
  // acceptor owns it, so Release must follow or the descriptor would be closed twice.
  acceptor->assign(stream_protocol(), copy.get(), ec);
  if (ec) {
    Error error = Error::Make(ErrorReason::kIo, "Could not watch the control socket: " + ec.message());
    error.system = ec;
    return error;
  }
  (void)copy.Release();

  state_->host_stopping = host_stopping;
  // Weak, because State holds this registration in host_link; a strong pointer there could keep
  // State alive through itself.
  state_->host_link = host_stopping.OnCancel([state = std::weak_ptr<State>(state_)] {
    if (auto s = state.lock()) s->loop_stop.Cancel();
  });
  // Undoes the constructor's Set before the loop is spawned, so that a hand-over waits for this
  // loop.
  state_->loop_ended.Reset();
  state_->tasks.Spawn("starting control accept loop", state_->AcceptLoop(std::move(acceptor)));
  return {};
}

asio::awaitable<void> StartingLocalControl::HandOverAsync(ControlDispatch dispatch) {
  auto state = state_;
  // The first call fixes the dispatcher and later ones only wait. It is stored before the event is
  // set because Serve calls it as soon as it sees the event.
  if (!state->handed_over.IsSet()) {
    state->dispatch = std::move(dispatch);
    state->handed_over.Set();
  }
  state->loop_stop.Cancel();
  co_await state->loop_ended.Wait();
}

bool StartingLocalControl::AcceptsStarting(std::string_view text) {
  if (text.empty()) return false;
  auto hello = ReadControlMessage<ClientHelloDto>(text);
  // Text that does not parse, or parses to no message, counts as no, so Serve answers it with the
  // refusal.
  return hello && *hello && (*hello)->accepts_starting == true;
}

HelloReplyDto StartingLocalControl::StartingReply() const { return state_->Reply(); }

size_t StartingLocalControl::PayloadBytesReserved() const { return state_->payload_reserved; }

}  // namespace drav
