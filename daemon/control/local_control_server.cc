#include "daemon/control/local_control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/control/control_json.h"
#include "core/control/frame_io.h"
#include "core/fs/unique_fd.h"
#include "daemon/control/control_connection.h"
#include "daemon/control/peer_uid.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

constexpr LogMessage kServerLogListening{1102001, LogLevel::kInformation, "LogListening",
                                   "Local control socket listening at {Path}"};
constexpr LogMessage kServerLogConnectionError{1102002, LogLevel::kWarning, "LogConnectionError",
                                         "Local control connection faulted: {Failure}"};
constexpr LogMessage kServerLogClientHello{1102003, LogLevel::kDebug, "LogClientHello",
                                     "Client hello: {ClientName} {ClientVersion}"};
constexpr LogMessage kServerLogAcceptFailed{1102004, LogLevel::kWarning, "LogAcceptFailed",
                                      "Local control socket could not accept a connection (retrying): {Failure}"};
constexpr LogMessage kServerLogTooManyConnections{
    1102006, LogLevel::kWarning, "LogTooManyConnections",
    "Local control socket refused a connection: {Limit} are open already"};
constexpr LogMessage kServerLogBindFailed{1102007, LogLevel::kError, "LogBindFailed",
                                          "The local control socket could not be bound, so it serves nothing: {Error}"};
constexpr LogMessage kServerLogForeignPeer{1102005, LogLevel::kWarning, "LogForeignPeer",
                                     "Local control connection from uid {Uid} refused: not the daemon's user"};

// A listener that was closed (or never valid) cannot accept again.
bool ListenerClosed(const boost::system::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::not_socket || ec == asio::error::invalid_argument;
}

// Answers a request frame with one Error frame. A failed write only means
// the client is gone.
asio::awaitable<void> WriteError(ControlConnection& connection, std::string text) {
  (void)co_await connection.Write(LocalFrame::Error(std::move(text)));
}

// Whether the client has sent anything (or hung up) yet.
bool HasInput(int fd) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&entry, 1, 0) == 1;
}

}  // namespace

struct LocalControlServer::KeptSlot {
  std::shared_ptr<ControlConnection> connection;
  // Its first frame arrived: it keeps the slot until its request ends.
  bool framed = false;
  // A newcomer took the slot over while this one had sent nothing.
  bool displaced = false;
};

void ControlRoutes::Add(FrameType type, ControlDispatch handler) { rows_[static_cast<uint8_t>(type)] = std::move(handler); }

void ControlRoutes::AddText(FrameType type, ControlTextHandler handler) {
  Add(type, [handler = std::move(handler)](LocalFrame frame, std::shared_ptr<ControlConnection> connection,
                                           CancelToken token) -> asio::awaitable<void> {
    co_await handler(std::move(frame.text), std::move(connection), std::move(token));
  });
}

void ControlRoutes::AddNotServedYet(FrameType type) {
  Add(type, [type](LocalFrame, std::shared_ptr<ControlConnection> connection, CancelToken) -> asio::awaitable<void> {
    co_await WriteError(*connection, NotServedYetText(type));
  });
}

const ControlDispatch* ControlRoutes::Find(FrameType type) const {
  const ControlDispatch& row = rows_[static_cast<uint8_t>(type)];
  return row ? &row : nullptr;
}

size_t ControlRoutes::Size() const {
  size_t n = 0;
  for (const auto& row : rows_) n += row ? 1 : 0;
  return n;
}

std::string ControlRoutes::NotServedYetText(FrameType type) {
  return std::string(FrameTypeName(static_cast<uint8_t>(type))) + " is not served by this daemon yet";
}

const std::vector<std::string>& LocalControlCapabilities::Base() {
  static const std::vector<std::string> base = [] {
    std::vector<std::string> tokens{
        "consent/1",         "consent/2",          "consent/3",          "status/1",
        "permission/1",      "input/1",            "input/2",            "settings/1",
        "fence/1",           "shutdown/1",         "shutdown/2",         "restart/2",
        "resume/1",          "attach-runtime/1",   "agent-session/1",    "accounts/1",
        "experimental/1",    "rename/1",           "handoff/1",          "headless/1",
        "resume-in-place/1", "handoff-local/1",    "recording-disable/1", "agent-commands/1"};
    for (auto& token : Steering()) tokens.push_back(std::move(token));
    return tokens;
  }();
  return base;
}

std::vector<std::string> LocalControlCapabilities::Steering() { return {"steering-switch/1"}; }

std::vector<std::string> LocalControlCapabilities::Advertised(bool recording) {
  std::vector<std::string> tokens = Base();
  if (recording) {
    tokens.emplace_back("recording/1");
    tokens.emplace_back("recording-terminal/1");
  }
  return tokens;
}

LocalControlServer::LocalControlServer(asio::any_io_executor executor, LocalControlSocket& socket,
                                       StartingLocalControl* starting, Options options, IRestartRequests& restart,
                                       IAgentResumer& resumer, Logger logger, const Clock& clock)
    : executor_(executor),
      socket_(socket),
      starting_(starting),
      identity_(std::move(options.identity)),
      routes_(std::move(options.routes)),
      restart_(restart),
      resumer_(resumer),
      logger_(std::move(logger)),
      clock_(clock),
      tasks_(executor) {
  routes_.AddText(FrameType::kHello, [this](std::string text, std::shared_ptr<ControlConnection> connection,
                                            CancelToken) { return HandleHelloAsync(std::move(text), connection); });
  routes_.AddText(FrameType::kRestart, [this](std::string text, std::shared_ptr<ControlConnection> connection,
                                              CancelToken) { return HandleRestartAsync(std::move(text), connection); });
  routes_.AddText(FrameType::kAgentResume,
                  [this](std::string text, std::shared_ptr<ControlConnection> connection, CancelToken) {
                    return HandleAgentResumeAsync(std::move(text), connection);
                  });
}

LocalControlServer::~LocalControlServer() = default;

ControlDispatch LocalControlServer::Dispatcher() {
  return [this](LocalFrame frame, std::shared_ptr<ControlConnection> connection, CancelToken token) {
    return DispatchAsync(std::move(frame), std::move(connection), std::move(token));
  };
}

asio::awaitable<void> LocalControlServer::RunAsync(CancelToken stopping) {
  struct DisposeSocket {
    LocalControlSocket& socket;
    ~DisposeSocket() { socket.Dispose(); }
  } dispose{socket_};
  Result<int> listener = socket_.Bind();
  if (!listener) {
    logger_.Log(kServerLogBindFailed, listener.error().message);
    co_return;
  }
  logger_.Log(kServerLogListening, socket_.Path());
  if (starting_ != nullptr) co_await starting_->HandOverAsync(Dispatcher());
  if (stopping.IsCancelled()) co_return;
  co_await AcceptLoop(*listener, stopping);
}

asio::awaitable<void> LocalControlServer::StopAsync() { co_await tasks_.Stop(); }

asio::awaitable<void> LocalControlServer::AcceptLoop(int listener, CancelToken stopping) {
  // The acceptor works on a duplicate: the socket keeps its descriptor, and
  // its Dispose() decides when the file goes.
  UniqueFd copy(::fcntl(listener, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) throw std::system_error(errno, std::generic_category(), "Could not duplicate the control socket");
  stream_protocol::acceptor acceptor(executor_);
  boost::system::error_code ec;
  acceptor.assign(stream_protocol(), copy.get(), ec);
  if (ec) throw boost::system::system_error(ec, "Could not watch the control socket");
  (void)copy.Release();
  auto registration = stopping.OnCancel([&acceptor] {
    boost::system::error_code ignored;
    acceptor.cancel(ignored);
  });

  bool failing = false;
  bool refusing = false;
  while (!stopping.IsCancelled()) {
    stream_protocol::socket client = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping.IsCancelled() || ec == asio::error::operation_aborted) break;
    if (ec) {
      if (ListenerClosed(ec)) break;
      // Out of descriptors or buffers, or a connection that died in the
      // backlog: the cause passes, and the socket must then answer again.
      if (!failing) logger_.Log(kServerLogAcceptFailed, ec.message());
      failing = true;
      if (!co_await clock_.Wait(kAcceptRetryDelay, stopping)) break;
      continue;
    }
    failing = false;
    const auto uid = PeerUid(client.native_handle());
    if (!IsOwnUser(uid)) {
      logger_.Log(kServerLogForeignPeer, uid ? std::to_string(*uid) : std::string("unknown"));
      continue;  // `client` closes here
    }
    auto connection = std::make_shared<ControlConnection>(std::move(client));
    if (connections_ >= kMaxConnections) {
      // Logged once per run of refusals.
      if (!refusing) logger_.Log(kServerLogTooManyConnections, kMaxConnections);
      refusing = true;
      if (kept_ && !kept_->framed && !HasInput(kept_->connection->socket.native_handle())) {
        // An idle holder gives the kept slot up; its handler tells it why.
        kept_->displaced = true;
        kept_->connection->Cancel();
        kept_.reset();
      }
      if (kept_) {
        // The frame fits the fresh socket's buffer, so the write does not
        // wait on the client.
        co_await WriteError(*connection, std::string(kTooManyConnections));
        continue;  // `connection` closes here
      }
      kept_ = std::make_shared<KeptSlot>(KeptSlot{.connection = connection});
      tasks_.Spawn("control connection", HandleConnectionAsync(std::move(connection), stopping, kept_));
      continue;
    }
    refusing = false;
    ++connections_;
    tasks_.Spawn("control connection", HandleConnectionAsync(std::move(connection), stopping, nullptr));
  }
}

asio::awaitable<void> LocalControlServer::HandleConnectionAsync(std::shared_ptr<ControlConnection> connection,
                                                                CancelToken token, std::shared_ptr<KeptSlot> kept) {
  // A slot of the cap is counted; the kept slot is freed for the next
  // newcomer once its request ended.
  struct Release {
    LocalControlServer& server;
    std::shared_ptr<KeptSlot> kept;
    ~Release() {
      if (!kept) {
        --server.connections_;
      } else if (server.kept_ == kept) {
        server.kept_.reset();
      }
    }
  } release{*this, kept};
  auto registration = token.OnCancel([connection] { connection->Cancel(); });
  Result<std::optional<FrameIo::RawFrame>> read;
  bool expired = false;
  {
    // A client that never completes its first frame is closed at the limit;
    // the limit ends with the read, and never touches the request's handler.
    const TimeLimit limit = co_await TimeLimit::Start(clock_, kept ? kKeptSlotFrameLimit : kFrameReadLimit, token);
    auto on_limit = limit.Token().OnCancel([connection] { connection->Cancel(); });
    read = co_await FrameIo::ReadRaw(connection->socket);
    expired = limit.Expired();
  }
  if (kept && !token.IsCancelled() && (kept->displaced || (!read && expired))) {
    co_await WriteError(*connection, std::string(kTooManyConnections));
    co_return;
  }
  if (kept) kept->framed = true;
  if (!read) {
    if (expired) {
      logger_.Log(kServerLogConnectionError, "no complete frame within " + std::to_string(kFrameReadLimit.count()) +
                                                 " s");
      co_return;
    }
    if (read.error().IsCancelled() || token.IsCancelled()) co_return;
    logger_.Log(kServerLogConnectionError, read.error().message);
    // The client learns why before the close; a truncated frame has nobody
    // left to tell.
    if (FrameIo::IsLengthRefusal(read.error())) co_await WriteError(*connection, read.error().message);
    co_return;
  }
  if (!*read) co_return;  // closed before a frame
  const uint8_t type = (*read)->type;
  if (!IsFrameType(type) || !IsRequestFrame(static_cast<FrameType>(type))) {
    co_await WriteError(*connection, ExpectedRequestText(static_cast<FrameType>(type)));
    co_return;
  }
  Result<LocalFrame> frame = FrameCodec::Decode(type, std::move((*read)->payload));
  if (!frame) {
    logger_.Log(kServerLogConnectionError, frame.error().message);
    co_return;
  }
  co_await DispatchAsync(std::move(*frame), connection, token);
}

asio::awaitable<void> LocalControlServer::DispatchAsync(LocalFrame frame, std::shared_ptr<ControlConnection> connection,
                                                        CancelToken token) {
  std::string failure;
  try {
    if (!IsRequestFrame(frame.type)) {
      co_await WriteError(*connection, ExpectedRequestText(frame.type));
      co_return;
    }
    if (frame.type == FrameType::kStopV2) {
      if (auto request = FrameCodec::StopV2(frame); !request) {
        co_await WriteError(*connection, std::string(kMalformedStopV2) + request.error().message);
        co_return;
      }
    }
    const ControlDispatch* handler = routes_.Find(frame.type);
    if (handler == nullptr) {
      co_await WriteError(*connection, ControlRoutes::NotServedYetText(frame.type));
      co_return;
    }
    co_await (*handler)(std::move(frame), connection, token);
    co_return;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted || token.IsCancelled()) co_return;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logger_.Log(kServerLogConnectionError, failure);
}

HelloReplyDto LocalControlServer::HelloReply() const {
  const bool recording = identity_.recording;
  return {.protocol_version = HelloReplyDto::kProtocolVersion,
          .daemon_version = identity_.daemon_version,
          .daemon_name = identity_.daemon_name,
          .capabilities = LocalControlCapabilities::Advertised(recording),
          .pid = static_cast<int32_t>(::getpid()),
          .instance_id = identity_.instance_id,
          .starting = std::nullopt};
}

asio::awaitable<void> LocalControlServer::HandleHelloAsync(std::string text,
                                                           std::shared_ptr<ControlConnection> connection) {
  // A hello that does not read counts as none: the reply is the same.
  auto hello = ReadControlMessage<ClientHelloDto>(text);
  if (hello && *hello && (*hello)->client_name && !(*hello)->client_name->empty()) {
    logger_.Log(kServerLogClientHello, *(*hello)->client_name, (*hello)->client_version.value_or(""));
  }
  (void)co_await connection->Write(LocalFrame::Text(FrameType::kHelloReply, WriteControlMessage(HelloReply())));
}

asio::awaitable<void> LocalControlServer::HandleRestartAsync(std::string text,
                                                             std::shared_ptr<ControlConnection> connection) {
  // A payload that names no mode restarts nothing: a client that meant
  // another request must not stop the daemon's agents.
  if (text != "force" && text != "now" && text != "turn-boundary" && text != "when-idle") {
    co_await WriteError(*connection, std::string(kRestartBadMode) + "'" + text + "'");
    co_return;
  }
  if (text == "now" && restart_.TurnBusy()) {
    co_await WriteError(*connection, std::string(kRestartBusy));
    co_return;
  }
  const RestartEvaluation result =
      restart_.RequestRestart(text == "force", text == "turn-boundary", text == "when-idle");
  switch (result) {
    case RestartEvaluation::kUnderWay:
      (void)co_await connection->Write(LocalFrame::Text(FrameType::kRestartAck, "restarting"));
      break;
    case RestartEvaluation::kQueued:
      (void)co_await connection->Write(LocalFrame::Text(FrameType::kRestartAck, "queued"));
      break;
    case RestartEvaluation::kStartFailed: co_await WriteError(*connection, std::string(kRestartStartFailed)); break;
    case RestartEvaluation::kForegroundOnly:
      co_await WriteError(*connection, std::string(kRestartForegroundOnly));
      break;
    default: co_await WriteError(*connection, std::string(kRestartUnknown));
  }
}

asio::awaitable<void> LocalControlServer::HandleAgentResumeAsync(std::string text,
                                                                 std::shared_ptr<ControlConnection> connection) {
  Result<std::string> answer = co_await resumer_.ResumeInterruptedAsync(std::move(text));
  if (!answer) {
    const Error& error = answer.error();
    const bool ledger = error.code == ErrorReason::kIo || error.system == std::errc::permission_denied;
    if (!ledger) throw std::runtime_error(error.message);
    co_await WriteError(*connection, std::string(kResumeLedgerFailed) + error.message);
    co_return;
  }
  (void)co_await connection->Write(LocalFrame::Text(FrameType::kAgentResumeAck, std::move(*answer)));
}

}  // namespace drav
