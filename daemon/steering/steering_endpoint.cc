#include "daemon/steering/steering_endpoint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/completion.h"
#include "core/fs/owner_only.h"
#include "core/fs/unique_fd.h"
#include "daemon/control/local_control_socket.h"
#include "daemon/control/peer_uid.h"

namespace drav {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

struct SteeringEndpoint::Binding {
  explicit Binding(asio::any_io_executor executor, std::string path)
      : socket(std::move(path), "steering socket"), acceptor(executor), tasks(executor), retired(executor) {}
  LocalControlSocket socket;
  stream_protocol::acceptor acceptor;
  // The accept loop and every connection; stopping it cancels the
  // binding's token, which route handlers receive.
  TaskScope tasks;
  size_t open = 0;
  Completion<Done> retired;
};

namespace {

// A listener that was closed (or never valid) cannot accept again.
bool ListenerGone(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::interrupted ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_socket || ec == asio::error::invalid_argument;
}

bool SocketFileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

SteeringEndpoint::SteeringEndpoint(asio::any_io_executor executor, std::string path, ISteeringRouteTable& routes,
                                   const Clock& clock, Logger logger, uid_t own_uid)
    : executor_(executor),
      path_(std::move(path)),
      routes_(routes),
      clock_(clock),
      logger_(std::move(logger)),
      own_uid_(own_uid),
      retirements_(executor) {}

SteeringEndpoint::~SteeringEndpoint() {
  // UnbindAsync normally ran; without it the file still goes and the
  // scopes deliver their cancellation.
  if (binding_ != nullptr) {
    boost::system::error_code ignored;
    binding_->acceptor.close(ignored);
    binding_->socket.Dispose();
  }
}

const std::string& SteeringEndpoint::BusyAnswer() {
  static const std::string busy = SteeringHttpResponse::Error(503, "busy").Encode();
  return busy;
}

Result<void> SteeringEndpoint::TryBind() {
  if (binding_ != nullptr) {
    if (SocketFileExists(path_)) return {};
    logger_.Log(kLogSocketFileGone, path_);
    Retire(std::exchange(binding_, nullptr));
  }
  auto fail = [&](const Error& error) -> Result<void> {
    logger_.Log(kLogBindFailed, path_, error.message);
    return error;
  };
  const std::string directory = std::filesystem::path(path_).parent_path().string();
  if (Result<void> ensured = OwnerOnlyDirectory::Ensure(directory); !ensured) return fail(ensured.error());
  if (Result<void> verified = OwnerOnlyDirectory::CreateVerified(directory); !verified) {
    return fail(verified.error());
  }
  auto binding = std::make_shared<Binding>(executor_, path_);
  Result<int> listener = binding->socket.Bind();
  if (!listener) return fail(listener.error());
  // The acceptor works on a duplicate: the socket keeps its descriptor and
  // decides when the file goes.
  UniqueFd copy(::fcntl(*listener, F_DUPFD_CLOEXEC, 0));
  boost::system::error_code ec;
  if (copy.valid()) binding->acceptor.assign(stream_protocol(), copy.get(), ec);
  if (!copy.valid() || ec) {
    Error error = copy.valid() ? Error::Make(ErrorReason::kIo, "Could not watch the steering socket: " + ec.message())
                               : Error::FromErrno(errno, "Could not duplicate the steering socket", path_);
    binding->socket.Dispose();
    return fail(error);
  }
  (void)copy.Release();
  binding_ = binding;
  binding->tasks.Spawn("steering accept loop", AcceptAsync(binding));
  logger_.Log(kLogBound, path_);
  return {};
}

void SteeringEndpoint::Retire(std::shared_ptr<Binding> binding) {
  boost::system::error_code ignored;
  binding->acceptor.close(ignored);
  binding->socket.Dispose();
  retiring_.push_back(binding);
  retirements_.Spawn("steering binding retirement", [](SteeringEndpoint* self,
                                                       std::shared_ptr<Binding> binding) -> asio::awaitable<void> {
    co_await binding->tasks.Stop();
    std::erase(self->retiring_, binding);
    binding->retired.TrySet(Done{});
  }(this, std::move(binding)));
}

asio::awaitable<void> SteeringEndpoint::UnbindAsync() {
  std::shared_ptr<Binding> binding = std::exchange(binding_, nullptr);
  if (binding != nullptr) {
    Retire(binding);
    (void)co_await binding->retired.Wait();
    logger_.Log(kLogUnbound, path_);
  }
  const std::vector<std::shared_ptr<Binding>> earlier = retiring_;
  for (const auto& old : earlier) (void)co_await old->retired.Wait();
}

asio::awaitable<void> SteeringEndpoint::AcceptAsync(std::shared_ptr<Binding> binding) {
  const CancelToken token = binding->tasks.Token();
  boost::system::error_code ec;
  while (!token.IsCancelled()) {
    stream_protocol::socket client =
        co_await binding->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (token.IsCancelled() || (ec && ListenerGone(ec))) break;
    if (ec) {
      logger_.Log(kLogAcceptFailed, ec.message());
      if (!co_await clock_.Wait(kAcceptRetryDelay, token)) break;
      continue;
    }
    const std::optional<uid_t> uid = PeerUid(client.native_handle());
    if (uid != own_uid_) {
      logger_.Log(kLogForeignPeer, uid ? std::to_string(*uid) : std::string("unknown"));
      continue;  // closed without an answer
    }
    if (binding->open >= kMaxConnections) {
      logger_.Log(kLogBusy, kMaxConnections);
      // The answer fits a fresh socket's buffer; it is sent once, never
      // waited for.
      const std::string& busy = BusyAnswer();
      (void)::send(client.native_handle(), busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      client.shutdown(stream_protocol::socket::shutdown_send, ec);
      continue;
    }
    ++binding->open;
    binding->tasks.Spawn("steering connection", ServeAsync(binding, std::move(client)));
  }
}

asio::awaitable<void> SteeringEndpoint::ServeAsync(std::shared_ptr<Binding> binding, stream_protocol::socket client) {
  struct Slot {
    size_t& open;
    ~Slot() { --open; }
  } slot{binding->open};
  const CancelToken token = binding->tasks.Token();
  // The binding's retirement cancels what the connection waits for; an
  // answer that outlives the binding is written all the same, so nothing
  // here throws for that cancellation.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<SteeringHttpResponse> answer;
  try {
    answer = co_await AnswerAsync(client, token);
  } catch (const std::exception& e) {
    logger_.Log(kLogConnectionFaulted, e.what());
    co_return;
  }
  if (!answer) co_return;
  const std::string bytes = answer->Encode();
  boost::system::error_code ec;
  {
    const TimeLimit limit =
        co_await TimeLimit::Start(clock_, kWriteLimit, answer->outlives_binding ? CancelToken{} : token);
    auto on_limit = limit.Token().OnCancel([&client] {
      boost::system::error_code ignored;
      client.cancel(ignored);
    });
    co_await asio::async_write(client, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  }
  // The route learns that its answer left, whether or not it arrived.
  if (answer->written != nullptr) answer->written->Written();
  if (!ec) client.shutdown(stream_protocol::socket::shutdown_send, ec);
}

asio::awaitable<std::optional<SteeringHttpResponse>> SteeringEndpoint::AnswerAsync(stream_protocol::socket& client,
                                                                                    CancelToken binding_token) {
  Result<std::optional<SteeringHttpRequest>> read = std::optional<SteeringHttpRequest>();
  {
    const TimeLimit limit = co_await TimeLimit::Start(clock_, kReadLimit, binding_token);
    auto on_limit = limit.Token().OnCancel([&client] {
      boost::system::error_code ignored;
      client.cancel(ignored);
    });
    read = co_await SteeringHttpReader::ReadAsync(client);
  }
  if (!read) {
    if (!read.error().http_status) co_return std::nullopt;  // late, gone or cancelled: no answer
    logger_.Log(kLogRefused, *read.error().http_status, read.error().code);
    co_return SteeringHttpResponse::Error(*read.error().http_status, read.error().code);
  }
  if (!*read) co_return std::nullopt;
  SteeringHttpRequest request = std::move(**read);
  if (!routes_.Has(request.path)) co_return SteeringHttpResponse::Error(404, "not_found");
  if (request.method != "POST") co_return SteeringHttpResponse::Error(405, "method_not_allowed");
  const std::string path = request.path;
  Result<SteeringHttpResponse> handled = Error::Make(ErrorReason::kInvalidOperation, "");
  try {
    handled = co_await routes_.HandleAsync(std::move(request), binding_token);
  } catch (const std::exception& e) {
    handled = Error::Make(ErrorReason::kInvalidOperation, e.what());
  }
  if (binding_token.IsCancelled() && !(handled && handled->outlives_binding)) co_return std::nullopt;
  if (!handled) {
    logger_.Log(kLogRouteFaulted, path, handled.error().message);
    co_return SteeringHttpResponse::Error(500, "internal_error");
  }
  co_return std::move(*handled);
}

}  // namespace drav
