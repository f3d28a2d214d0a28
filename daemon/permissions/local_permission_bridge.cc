#include "daemon/permissions/local_permission_bridge.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <array>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/fs/secure_random.h"
#include "daemon/control/peer_uid.h"

namespace drav {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// listener_ stays null until an acceptor is really listening; AgentBaseUrl and
// RegisterReviewerToken read null as "not started".
struct LocalPermissionBridge::Listener {
  explicit Listener(const asio::any_io_executor& executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
};

// Built once, after a successful bind. A non-null routes_ is also how StartAsync recognises a
// second start.
struct LocalPermissionBridge::Routes {
  Routes(IPermissionHooks& hooks, const Parts& parts, const Clock& clock, const Logger& logger)
      : lifecycle(hooks, clock),
        permissions(HookPermissionRequests::Parts{.hooks = hooks,
                                                  .broker = parts.broker,
                                                  .decisions = parts.decisions,
                                                  .server = parts.server,
                                                  .seams = parts.seams,
                                                  .events = parts.events,
                                                  .clock = clock,
                                                  .logger = logger}) {}
  HookLifecycleRoutes lifecycle;
  HookPermissionRequests permissions;
};

// State of one accepted socket. It is held by shared_ptr because the caller watch may still be
// reading from the socket when the handler has its answer.
struct LocalPermissionBridge::Connection {
  Connection(tcp::socket s, CancelToken c) : socket(std::move(s)), cancel(std::move(c)) {}
  tcp::socket socket;
  CancelToken cancel;
  // Reading the head can pull in the first bytes of the body; they stay here, so the body read has
  // to go on with this same buffer and parser.
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // Outcome of the latest read, overwritten by ReadHead and ReadBody. When the body read is
  // skipped, it still holds the success of the head read.
  boost::system::error_code read_error;
  // A permission request under the own token or an agent's: a failure also
  // makes the judge's declarations incomplete.
  bool own_permission_request = false;
  // Fires when the bridge stops or the peer closed its end while its call
  // waited: nobody is left to answer.
  std::optional<CancelSource> caller_gone;
};

struct LocalPermissionBridge::Answer {
  // 0 means that nothing is written: ServeAsync just closes the socket.
  int status = 404;
  std::string json;
  // A body goes with any status (a relayed server reply), not only 200.
  bool relayed = false;
};

namespace {

// The one status whose JSON body is sent without the relayed flag; other answers made here go out
// with an empty body.
constexpr int kJson = 200;
constexpr int kBadRequest = 400;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kTooLarge = 413;
constexpr int kHeadTooLarge = 431;
constexpr int kFailed = 500;
constexpr int kStopping = 503;

bool AddressInUse(const boost::system::error_code& ec) { return ec == asio::error::address_in_use; }

// A listener that was closed cannot accept again.
bool ListenerGone(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::invalid_argument;
}

// The value 0 to 15 of a hex digit in either case, or -1, which DecodedPath takes as "not an
// escape".
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The target's path without its query, "%XX" escapes decoded.
std::string DecodedPath(std::string_view target) {
  // The query is cut before decoding, so an escaped "%3F" stays in the path as a plain "?" and
  // does not start a query.
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    // "%2F" becomes 2 * 16 + 15 = 47, a "/". An escape that is cut short or has a non-hex digit,
    // such as "%4" at the end or "%zz", is kept literally.
    if (target[i] == '%' && i + 2 < target.size()) {
      const int high = HexDigit(target[i + 1]);
      const int low = HexDigit(target[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(target[i]);
  }
  return out;
}

// The first segment of a path: its text after the leading "/" characters up
// to the next "/"; `rest` is what follows that "/" (none when there is no
// "/" after the segment).
std::string_view FirstSegment(std::string_view path, std::optional<std::string_view>& rest) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // "/abc/x/y" gives "abc" with rest "x/y"; "/abc/" gives "abc" with an empty rest; "/abc" gives
  // "abc" and no rest. Both results are views into `path`, which must outlive them.
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    rest.reset();
    return path;
  }
  rest = path.substr(slash + 1);
  return path.substr(0, slash);
}

// Stops after the head, so that the token can be checked and a body cap chosen by route before the
// body is taken in.
asio::awaitable<void> ReadHead(LocalPermissionBridge::Connection& c) {
  co_await http::async_read_header(c.socket, c.buffer, c.parser,
                                   asio::redirect_error(asio::use_awaitable, c.read_error));
}

asio::awaitable<void> ReadBody(LocalPermissionBridge::Connection& c) {
  co_await http::async_read(c.socket, c.buffer, c.parser, asio::redirect_error(asio::use_awaitable, c.read_error));
}

// Waits on a connection whose request was read whole until its peer closes
// it (or the bridge does, once the answer is written): then the caller is
// gone. Bytes the peer sends after its request are dropped.
asio::awaitable<void> WatchCallerAsync(std::shared_ptr<LocalPermissionBridge::Connection> c, CancelSource gone) {
  std::array<char, 512> ignored;
  boost::system::error_code ec;
  while (!ec) {
    // An end of stream ends the loop too, even when the peer has closed only its sending side; a
    // client must therefore keep that side open while it waits for its answer.
    co_await c->socket.async_read_some(asio::buffer(ignored), asio::redirect_error(asio::use_awaitable, ec));
  }
  gone.Cancel();
}

// The uid of a loopback peer; none when the kernel's table does not list it.
std::optional<uid_t> LoopbackPeerUid(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec || !peer.address().is_v4() || !local.address().is_v4()) return std::nullopt;
  return TcpPeerUid(TcpEnd{htonl(peer.address().to_v4().to_uint()), peer.port()},
                    TcpEnd{htonl(local.address().to_v4().to_uint()), local.port()});
}

// The hook a request under its token's path posts to, when its path
// decodes to one its token and vendor may post to.
std::optional<HookPath> HookPathOf(const http::request<http::string_body>& head, std::string_view raw_token,
                                   bool reviewer) {
  // The token was looked up in the raw target, while the hook's path is read from the decoded one.
  // `rest` and `token` point into this local string.
  const std::string path = DecodedPath(head.target());
  std::optional<std::string_view> rest;
  const std::string_view token = FirstSegment(path, rest);
  // The decoded path must still begin with the very token that was looked up, and something must
  // follow it: a bare "/<token>" posts to no hook.
  if (head.method() != http::verb::post || !rest || token != raw_token) return std::nullopt;
  std::optional<HookPath> hook = ParseHookPath(*rest);
  if (!hook) return std::nullopt;
  const bool permission_request = hook->route == HookRoute::kPermissionRequest;
  // A reviewer's token reaches permission requests and those lifecycle routes that accept it;
  // another route looks to it like an unknown path.
  if (reviewer && !permission_request && !HookLifecycleRoutes::AcceptsReviewerToken(hook->route)) {
    return std::nullopt;
  }
  if (!HookLifecycleRoutes::AcceptsVendor(hook->route, hook->vendor)) return std::nullopt;
  return hook;
}

template <typename Answer>
asio::awaitable<void> WriteAnswer(tcp::socket& socket, const Answer& answer, boost::system::error_code& ec) {
  // 11 stands for HTTP/1.1. Keep-alive is off because ServeAsync closes the socket after one
  // answer.
  http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
  response.keep_alive(false);
  if (answer.status == kJson || answer.relayed) {
    response.set(http::field::content_type, "application/json");
    response.body() = answer.json;
  }
  // Must follow the body: it derives Content-Length from it, 0 for an answer without one.
  response.prepare_payload();
  co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

LocalPermissionBridge::LocalPermissionBridge(asio::any_io_executor executor, Logger logger,
                                             Shared<ILoopbackPortSource> ports, const Clock& clock, Parts parts)
    : executor_(std::move(executor)),
      logger_(std::move(logger)),
      ports_(std::move(ports)),
      clock_(clock),
      parts_(parts),
      reviewers_(logger_) {}

// Fallback for a bridge that was never disposed. The acceptor is closed before the claim is
// released, so that whoever claims the port next does not find it still bound by this one.
LocalPermissionBridge::~LocalPermissionBridge() {
  if (listener_) {
    boost::system::error_code ignored;
    listener_->acceptor.close(ignored);
  }
  if (claimed_port_ != 0) LoopbackPortClaims::Release(claimed_port_);
}

// Between 10 and 59 ms, at random, so that bridges competing for ports do not retry in step. A
// random value of 0xff is 255, and 255 % 50 = 5 gives 15 ms.
std::chrono::milliseconds LocalPermissionBridge::BindRetryGap() {
  const int random = std::stoi(RandomHex(2), nullptr, 16) % 50;
  return std::chrono::milliseconds(10 + random);
}

// The form of the base URL meant for logs: the real one contains the token and would hand the
// credential to whoever reads them.
std::string LocalPermissionBridge::RedactedBaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/<redacted>";
}

// Logs at most once per kIdleSummaryInterval, with the number of connections since the last line.
// From zero, the first logs 1; three more within the interval stay silent, and the next one after
// it logs 4. Silent ones wait for a later idle connection to be reported.
void LocalPermissionBridge::NoteIdleConnection() {
  ++idle_unlogged_;
  const Clock::SteadyTime now = clock_.SteadyNow();
  if (idle_logged_at_ && now - *idle_logged_at_ < kIdleSummaryInterval) return;
  idle_logged_at_ = now;
  logger_.Log(kLogIdleConnections, std::exchange(idle_unlogged_, 0));
}

// The check for an empty token_ matters before the start: a path of "/" yields an empty segment,
// which would otherwise equal it. The sizes must match before the compare, which reads
// token_.size() bytes from both.
bool LocalPermissionBridge::IsOwnToken(std::string_view token) const {
  // In constant time: the token is the hooks' only credential.
  return !token_.empty() && token.size() == token_.size() &&
         CRYPTO_memcmp(token.data(), token_.data(), token_.size()) == 0;
}

// Returns a copy, so a request that is waiting keeps its agent even if AgentBaseUrl erases the
// entry meanwhile.
std::optional<std::string> LocalPermissionBridge::AgentOfToken(std::string_view token) const {
  auto found = agent_of_token_.find(token);
  if (found == agent_of_token_.end()) return std::nullopt;
  return found->second;
}

// None until the bridge listens. Each call mints a new token, so calling it again for the same
// agent makes the URL handed out before answer 404.
std::optional<std::string> LocalPermissionBridge::AgentBaseUrl(const std::string& agent_id) {
  if (!listener_ || token_.empty()) return std::nullopt;
  // A relaunched agent's earlier token stops naming it. Launches are rare,
  // so the one map is searched by agent here rather than kept both ways.
  std::erase_if(agent_of_token_, [&agent_id](const auto& earlier) { return earlier.second == agent_id; });
  const std::string token = RandomHex(kTokenLength);
  agent_of_token_.emplace(token, agent_id);
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + token;
}

bool LocalPermissionBridge::IsOwnHost(std::string_view host) const {
  // What the hooks' clients send for the base URL, with or without the
  // port; a name, even "localhost", is another site's page reaching
  // loopback through its own DNS.
  constexpr std::string_view kAddress = "127.0.0.1";
  if (host == kAddress) return true;
  return host.starts_with(kAddress) && host.substr(kAddress.size()) == ":" + std::to_string(port_);
}

// Dereferences routes_, so it may be called only after StartAsync has succeeded.
PermissionRefusalLedger& LocalPermissionBridge::own_ledger() { return routes_->permissions.own_ledger(); }

// Tries up to kBindAttempts ports. The members are set only once a listener is listening, so a
// failed or cancelled start leaves routes_ null and may be repeated.
asio::awaitable<Result<void>> LocalPermissionBridge::StartAsync(IPermissionHooks& hooks, CancelToken cancel) {
  if (routes_) co_return Error::Make(ErrorReason::kInvalidOperation, "LocalPermissionBridge started already");
  for (int attempt = 1; attempt <= kBindAttempts; ++attempt) {
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    Result<uint16_t> reserved = ports_->Reserve();
    if (!reserved) co_return reserved.error();
    const uint16_t port = *reserved;
    // The claim comes before the bind. When it is refused there is nothing to release, and the
    // last attempt skips the wait and falls through to the error after the loop.
    if (!LoopbackPortClaims::TryClaim(port)) {
      if (attempt < kBindAttempts && !co_await clock_.Wait(BindRetryGap(), cancel)) co_return Error::Cancelled();
      continue;
    }
    auto listener = std::make_unique<Listener>(executor_);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    listener->acceptor.open(endpoint.protocol(), ec);
    if (!ec) listener->acceptor.bind(endpoint, ec);
    if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Covers open, bind and listen alike, as each step runs only if the one before succeeded. The
    // claim has to be given back here, because claimed_port_ is not set yet and neither the
    // destructor nor DisposeAsync would release it.
    if (ec) {
      boost::system::error_code ignored;
      listener->acceptor.close(ignored);
      LoopbackPortClaims::Release(port);
      Error error =
          Error::Make(ErrorReason::kIo, "Could not listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
      error.system = std::error_code(ec.value(), std::system_category());
      // Only a port in use is worth another attempt; another error, or the last attempt, is
      // returned with its system code.
      if (!AddressInUse(ec) || attempt == kBindAttempts) co_return error;
      logger_.Log(kLogBindRetry, attempt, port, ec.message());
      if (!co_await clock_.Wait(BindRetryGap(), cancel)) co_return Error::Cancelled();
      continue;
    }
    listener_ = std::move(listener);
    token_ = RandomHex(kTokenLength);
    port_ = port;
    claimed_port_ = port;
    accepting_ = true;
    base_url_ = "http://127.0.0.1:" + std::to_string(port) + "/" + token_;
    break;
  }
  if (!listener_) {
    co_return Error::Make(ErrorReason::kInvalidOperation,
                          "Failed to bind LocalPermissionBridge after " + std::to_string(kBindAttempts) + " attempts");
  }
  // Routes and task scope must exist before the accept loop is spawned: the loop takes its tokens
  // from tasks_, and the requests it spawns use routes_.
  routes_ = std::make_unique<Routes>(hooks, parts_, clock_, logger_);
  tasks_ = std::make_unique<TaskScope>(executor_);
  tasks_->Spawn("permission bridge accept loop", AcceptAsync());
  logger_.Log(kLogBridgeStarted, RedactedBaseUrl());
  co_return Result<void>{};
}

asio::awaitable<void> LocalPermissionBridge::AcceptAsync() {
  while (listener_ && listener_->acceptor.is_open()) {
    boost::system::error_code ec;
    tcp::socket socket = co_await listener_->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // An error that does not mean a closed listener, such as a peer that reset its connection
    // before it was accepted, ends only this attempt.
    if (ec) {
      if (ListenerGone(ec) || !listener_->acceptor.is_open()) co_return;
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), tasks_->Token());
    if (!accepting_) {
      // Stopping: answered at once and not counted in flight.
      tasks_->Spawn("permission bridge refusal", [](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
        boost::system::error_code ignored;
        const Answer stopping{kStopping, {}};
        co_await WriteAnswer(c->socket, stopping, ignored);
        c->socket.close(ignored);
      }(connection));
      continue;
    }
    // Counted before the task is spawned, so StopAsync cannot see zero while a request is waiting
    // to run. ServeAsync takes it back at its end.
    ++in_flight_;
    tasks_->Spawn("permission bridge request", ServeAsync(connection));
  }
}

// Turns a handler's exception into a 500, so that one failed request neither ends the bridge nor
// leaves its caller without an answer.
asio::awaitable<void> LocalPermissionBridge::ServeAsync(std::shared_ptr<Connection> connection) {
  Answer answer;
  try {
    answer = co_await DispatchAsync(connection);
  } catch (const std::exception& e) {
    logger_.Log(kLogBridgeHandlerError, e.what());
    answer.status = kFailed;
  }
  // Done before the answer is written, so the refusal is recorded even if the write fails. Status
  // 0, a peer that went away, is not counted.
  if (answer.status >= 400 && connection->own_permission_request) routes_->permissions.RejectOwn();
  if (answer.status > 0) {
    // Not tied to the stop: a request settled by the stop still gets its
    // answer.
    co_await asio::this_coro::reset_cancellation_state();
    // The fresh CancelToken leaves kWriteDeadline as the only bound: a peer that does not read its
    // answer cannot hold the request for longer.
    TimeLimit limit = co_await TimeLimit::Start(clock_, kWriteDeadline, CancelToken());
    boost::system::error_code ec;
    co_await RunCancellable(WriteAnswer(connection->socket, answer, ec), limit.Token());
    if (!ec) connection->socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  boost::system::error_code ignored;
  // Also ends the read of a caller watch still waiting on this socket, and with it the watch's
  // hold on the connection.
  connection->socket.close(ignored);
  // Comes after the write, so the drain in StopAsync also waits for answers still being sent.
  --in_flight_;
}

// The order of the checks counts: host, peer uid and token are settled from the head alone, so a
// request that fails one of them never gets its body read. One time limit covers the head and a
// hook's body together.
asio::awaitable<LocalPermissionBridge::Answer> LocalPermissionBridge::DispatchAsync(
    std::shared_ptr<Connection> connection) {
  Connection& c = *connection;
  TimeLimit limit = co_await TimeLimit::Start(clock_, kReadDeadline, c.cancel);
  if (std::optional<Answer> refused = co_await ReadHeadAsync(c, limit)) co_return std::move(*refused);

  const http::request<http::string_body>& head = c.parser.get();
  if (!IsOwnHost(head[http::field::host])) co_return Answer{kForbidden, {}};
  // Refuses a peer whose uid is known and is not accepted by IsOwnUser; when no uid can be found,
  // the token check decides.
  if (const std::optional<uid_t> peer = LoopbackPeerUid(c.socket); peer && !IsOwnUser(peer)) {
    co_return Answer{kForbidden, {}};
  }
  const std::string_view target = head.target();
  std::optional<std::string_view> raw_rest;
  const std::string_view raw_token = FirstSegment(target, raw_rest);
  // The listener's own answer for a path under no registered token.
  const std::optional<std::string> token_agent = AgentOfToken(raw_token);
  // An agent's token counts as own, so its permission requests take the same path as those under
  // token_; only the agent's id sets them apart.
  const bool own = token_agent || IsOwnToken(raw_token);
  std::shared_ptr<const ReviewerGrant> grant = own ? nullptr : reviewers_.Find(raw_token);
  if (!own && !grant) co_return Answer{kNotFound, {}};
  // None means that the target is no reviewer route, and the request goes on as a hook.
  if (std::optional<Answer> reviewer = co_await ReviewerRouteAsync(c, grant, raw_token)) {
    co_return std::move(*reviewer);
  }

  const std::optional<HookPath> hook = HookPathOf(head, raw_token, grant != nullptr);
  if (!hook) co_return Answer{kNotFound, {}};
  const bool permission_request = hook->route == HookRoute::kPermissionRequest;
  // Set before the body is read, so that a body that is too large or too late already counts as a
  // failed permission request in ServeAsync.
  c.own_permission_request = permission_request && own;
  if (std::optional<Answer> refused = co_await ReadHookBodyAsync(c, limit)) co_return std::move(*refused);
  co_return co_await HandleHookAsync(connection, *hook, std::string(raw_token), std::move(grant), token_agent);
}

asio::awaitable<std::optional<LocalPermissionBridge::Answer>> LocalPermissionBridge::ReadHeadAsync(
    Connection& c, const TimeLimit& limit) {
  c.parser.header_limit(kHeadCap);
  // No body limit yet: the parser's default would turn down a large Content-Length while still in
  // the head, before the route and its own cap are known.
  c.parser.body_limit(boost::none);
  co_await RunCancellable(ReadHead(c), limit.Token());
  // Asked before read_error, because a read cut off by the limit can leave an error there too and
  // would then be taken for a peer that went away.
  if (limit.Expired()) {
    NoteIdleConnection();
    co_return Answer{kFailed, {}};
  }
  if (c.read_error == http::error::header_limit) co_return Answer{kHeadTooLarge, {}};
  // A body length that is negative, not a number or given twice; a second
  // Host, which leaves open which site the request is for (the first one
  // alone would pass the host check).
  if (c.read_error == http::error::bad_content_length || c.read_error == http::error::multiple_content_length ||
      (!c.read_error &&
       (c.parser.get().count(http::field::content_length) > 1 || c.parser.get().count(http::field::host) > 1))) {
    co_return Answer{kBadRequest, {}};
  }
  // A peer that went away or sent no HTTP gets nothing.
  if (c.read_error) co_return Answer{0, {}};
  co_return std::nullopt;
}

asio::awaitable<std::optional<LocalPermissionBridge::Answer>> LocalPermissionBridge::ReviewerRouteAsync(
    Connection& c, const std::shared_ptr<const ReviewerGrant>& grant, std::string_view raw_token) {
  // The reviewer routes compare the raw target exactly: a query string or
  // another segment is none of them.
  const http::request<http::string_body>& head = c.parser.get();
  const std::string_view target = head.target();
  const std::string token_root = "/" + std::string(raw_token);
  if (head.method() == http::verb::get && target == token_root + std::string(kReviewContextRoute)) {
    // An own or agent token has no grant, so it gets a 404 here, as does a reviewer whose grant
    // carries no context.
    if (!grant || !grant->review_context) co_return Answer{kNotFound, {}};
    co_return Answer{kJson, grant->review_context->json_utf8};
  }
  if (head.method() == http::verb::post &&
      (target == token_root + std::string(kFlowResultRoute) || target == token_root + std::string(kFlowMessageRoute))) {
    if (!grant || !grant->forwarder) co_return Answer{kNotFound, {}};
    co_return co_await FlowRelayAsync(
        c, grant, std::string(target.ends_with(kFlowResultRoute) ? kFlowResultPath : kFlowMessagePath));
  }
  co_return std::nullopt;
}

// None means that the body is complete in the parser.
asio::awaitable<std::optional<LocalPermissionBridge::Answer>> LocalPermissionBridge::ReadHookBodyAsync(
    Connection& c, const TimeLimit& limit) {
  // A declared length over the cap is refused without waiting for the body; the parser's limit
  // then catches a chunked body, which declares no length.
  if (c.parser.content_length() && *c.parser.content_length() > kHookBodyCap) co_return Answer{kTooLarge, {}};
  c.parser.body_limit(kHookBodyCap);
  // A request without a body is done once its head is parsed; there is nothing more to wait for.
  if (!c.parser.is_done()) co_await RunCancellable(ReadBody(c), limit.Token());
  if (limit.Expired()) {
    logger_.Log(kLogBridgeHandlerError, "the request body did not arrive within 2 s");
    co_return Answer{kFailed, {}};
  }
  if (c.read_error == http::error::body_limit) co_return Answer{kTooLarge, {}};
  if (c.read_error) co_return Answer{0, {}};
  co_return std::nullopt;
}

asio::awaitable<LocalPermissionBridge::Answer> LocalPermissionBridge::HandleHookAsync(
    std::shared_ptr<Connection> connection, const HookPath& hook, std::string raw_token,
    std::shared_ptr<const ReviewerGrant> grant, const std::optional<std::string>& token_agent) {
  Connection& c = *connection;
  const bool permission_request = hook.route == HookRoute::kPermissionRequest;
  if (permission_request && grant) {
    // Lets the handler ask again, after its waits, whether this token still stands for this very
    // grant. The token is held as a string of its own, not as a view into the request.
    std::function<bool()> live = [this, token = std::move(raw_token), grant] {
      return reviewers_.IsLive(token, grant);
    };
    HookAnswer answer = co_await routes_->permissions.HandleReviewerAsync(hook.vendor, c.parser.get().body(), grant,
                                                                          std::move(live), c.cancel);
    co_return Answer{answer.status, std::move(answer.json)};
  }
  if (permission_request) {
    // Started only now that the body is read whole: the watch reads from the same socket and would
    // otherwise swallow body bytes.
    c.caller_gone.emplace(CancelSource::LinkedTo(c.cancel));
    // The connection outlives the watch: the watch holds it.
    tasks_->Spawn("permission bridge caller watch", WatchCallerAsync(connection, *c.caller_gone));
    HookAnswer answer = co_await routes_->permissions.HandleAsync(hook.vendor, c.parser.get().body(), token_agent,
                                                                  *tasks_, c.cancel, c.caller_gone->Token());
    co_return Answer{answer.status, std::move(answer.json)};
  }
  // Lifecycle hooks are answered with a status alone; their 200 has an empty body.
  co_return Answer{co_await routes_->lifecycle.HandleAsync(hook.route, c.parser.get().body(), token_agent, c.cancel),
                   {}};
}

// Takes the grant by value, so the forwarder stays alive through the waits. Advance runs before
// the body is read, so even a submission that is refused later counts as activity.
asio::awaitable<LocalPermissionBridge::Answer> LocalPermissionBridge::FlowRelayAsync(
    Connection& c, std::shared_ptr<const ReviewerGrant> grant, std::string server_path) {
  if (grant->activity) grant->activity->Advance();
  if (c.parser.content_length() && *c.parser.content_length() > kFlowBodyCap) co_return Answer{kTooLarge, {}};
  c.parser.body_limit(kFlowBodyCap);
  // No deadline of its own: a flow result may be large and slow.
  if (!c.parser.is_done()) co_await RunCancellable(ReadBody(c), c.cancel);
  if (c.read_error == http::error::body_limit) co_return Answer{kTooLarge, {}};
  if (c.read_error) co_return Answer{0, {}};
  // The body is moved out of the parser, not copied, as it may be large; the request must not be
  // read again after this.
  Result<FlowRelayReply> reply =
      co_await grant->forwarder->ForwardAsync(std::move(server_path), std::move(c.parser.get().body()), c.cancel);
  if (!reply) {
    logger_.Log(kLogBridgeHandlerError, "relaying the flow submission failed: " + reply.error().message);
    co_return Answer{kFailed, {}};
  }
  // Marked as relayed so that WriteAnswer sends the server's body along with an error status too,
  // not just with 200.
  co_return Answer{reply->status, std::move(reply->body), true};
}

// Works only on a started bridge, since the URL needs the bound port.
Result<std::string> LocalPermissionBridge::RegisterReviewerToken(ReviewerGrant grant) {
  if (!listener_ || token_.empty()) return Error::Make(ErrorReason::kInvalidOperation, std::string(kNotStarted));
  const std::string token = reviewers_.Register(token_, std::move(grant));
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + token;
}

// Does nothing before a start. A second call returns at once, without waiting for a first one that
// is still draining.
asio::awaitable<void> LocalPermissionBridge::StopAsync() {
  if (stopped_ || !tasks_) co_return;
  stopped_ = true;
  // The listener stays open through the drain, so a caller arriving meanwhile gets a 503 and not a
  // refused connection.
  accepting_ = false;
  const Clock::SteadyTime began = clock_.SteadyNow();
  // Requests get up to kDrainLimit to finish by themselves; what is left after that is ended by
  // tasks_->Stop() below.
  while (in_flight_ > 0 && clock_.SteadyNow() - began < kDrainLimit) {
    if (!co_await clock_.Wait(kDrainPoll)) break;
  }
  if (listener_) {
    boost::system::error_code ignored;
    listener_->acceptor.close(ignored);
  }
  co_await tasks_->Stop();
}

// Runs once. A failing stop is logged and not passed on, so the port claim is released in that
// case too.
asio::awaitable<void> LocalPermissionBridge::DisposeAsync() {
  if (std::exchange(disposed_, true)) co_return;
  try {
    co_await StopAsync();
  } catch (const std::exception& e) {
    logger_.Log(kLogDisposeFailed, e.what());
  }
  // Set to 0 in the same step, so the destructor does not release a claim that someone else may
  // hold by then.
  if (claimed_port_ != 0) LoopbackPortClaims::Release(std::exchange(claimed_port_, 0));
  port_ = 0;
}

}  // namespace drav
