/*
 * A Shutdown frame is parsed, checked against the coordinator's state and answered on the
 * connection it came from. A final stop may first be held, during which a spawned watcher reads
 * the socket to notice the client leaving; both sides meet through one cancel source and one
 * event. Only after the hold is the shared end-agents flag changed, so a withdrawn request leaves
 * no trace in it. A final stop then replies before stopping the application, while a relaunch is
 * requested first and its outcome sent as the reply.
 */
#include "daemon/lifecycle/daemon_shutdown_ipc.h"

#include <array>

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/control/settings_messages.h"
#include "daemon/control/control_connection.h"

namespace drav {
namespace {

namespace asio = boost::asio;

constexpr LogMessage kLogRequested{1112001, LogLevel::kInformation, "LogShutdownRequested",
                                   "Shutdown requested: agents={Agents} exit={Exit}"};
constexpr LogMessage kLogHeld{1112002, LogLevel::kInformation, "LogShutdownHeld",
                              "Shutdown held for a turn boundary, for at most {Seconds}s"};
constexpr LogMessage kLogTurnWaitRanOut{1112003, LogLevel::kInformation, "LogTurnWaitRanOut",
                                        "Turn wait ran out; stopping with turns still running"};
constexpr LogMessage kLogWithdrawn{1112004, LogLevel::kInformation, "LogShutdownWithdrawn",
                                   "Shutdown withdrawn: the client closed the connection while it was held"};

LocalFrame Ack(std::string text) { return LocalFrame::Text(FrameType::kShutdownAck, std::move(text)); }

// The client sends nothing after its request: a byte, the end of the
// stream or a failure all mean it hung up, which cancels `gone`. A read
// cancelled through `gone` itself ends quietly.
asio::awaitable<void> WatchHangUpAsync(std::shared_ptr<ControlConnection> connection, CancelSource gone,
                                       std::shared_ptr<Event> ended) {
  {
    // The registration lives in the inner block, so it is gone before `ended` is set and cannot
    // cancel the connection's later work once the waiter moves on.
    auto cancel_read = gone.Token().OnCancel([connection] { connection->Cancel(); });
    std::array<char, 1> byte{};
    boost::system::error_code ec;
    // redirect_error puts a failure into `ec` instead of throwing, so hang-ups and errors reach
    // the same check below.
    co_await connection->socket.async_read_some(asio::buffer(byte), asio::redirect_error(asio::use_awaitable, ec));
    if (ec != asio::error::operation_aborted) gone.Cancel();
  }
  // Set on each path out of the read; the waiter blocks on it, so skipping it would hang the
  // request.
  ended->Set();
}

}  // namespace

DaemonShutdownIpc::DaemonShutdownIpc(RestartCoordinator& coordinator,
                                     std::shared_ptr<std::atomic<bool>> end_agents_on_shutdown, RestartHost host,
                                     Logger logger)
    : coordinator_(coordinator),
      end_agents_(std::move(end_agents_on_shutdown)),
      host_(std::move(host)),
      logger_(std::move(logger)) {}

asio::awaitable<void> DaemonShutdownIpc::HandleAsync(std::string text, std::shared_ptr<ControlConnection> connection,
                                                     CancelToken token) {
  const std::optional<ShutdownRequestDto> request = ShutdownIpc::Parse(text);
  if (!request) {
    (void)co_await connection->Write(LocalFrame::Error(std::string(ShutdownIpc::kMalformed)));
    co_return;
  }
  // Checked once and refused at once, for final stops and relaunches alike; there is no waiting
  // for idleness here.
  if (request->when_idle && coordinator_.HardBusy()) {
    (void)co_await connection->Write(LocalFrame::Error(std::string(ShutdownIpc::kBusy)));
    co_return;
  }
  // Dereferenced without a check, so this relies on Parse returning only requests that have both
  // `agents` and `exit` set.
  const std::string& agents = *request->agents;
  const std::string& exit = *request->exit;
  const bool final_stop = exit == "final";
  // A relaunch is not held, even when it asks for a turn boundary. If the agents are already at
  // one, the hold and its "queued:" reply are skipped.
  const bool held = request->at_turn_boundary && final_stop && !coordinator_.AtTurnBoundaryNow();
  if (held) {
    Result<bool> go = co_await WaitForTurnBoundaryAsync(connection, token);
    // Withdrawal and cancellation both end the request here, before the flag is touched.
    if (!go || !*go) co_return;
  }
  // Any value other than "end" keeps the agents. The old value is saved because a refused relaunch
  // puts it back below.
  const bool previous = end_agents_->exchange(agents == "end");
  logger_.Log(kLogRequested, agents, exit);

  if (final_stop) {
    // A client that left after "queued:" no longer hears the stop; it still
    // goes ahead. Otherwise a failed reply ends the request.
    if (auto written = co_await connection->Write(Ack(std::string(ShutdownIpc::kStopping))); !written && !held) {
      co_return;
    }
    // For agents "end" the cause reads "a local stop request (agents=end)". It is recorded before
    // the stop is triggered, so that it is in place when shutdown begins.
    host_.stop_cause.TryRecord(std::string(kStopReasonPrefix) + agents + ")");
    host_.application.StopApplication();
    co_return;
  }

  const RestartEvaluation result = coordinator_.RequestRestart(true, false, false);
  LocalFrame reply;
  switch (result) {
    case RestartEvaluation::kUnderWay: reply = Ack(std::string(ShutdownIpc::kStopping)); break;
    case RestartEvaluation::kQueued: reply = Ack(std::string(ShutdownIpc::kQueued)); break;
    case RestartEvaluation::kStartFailed: reply = LocalFrame::Error(std::string(ShutdownIpc::kRestartFailed)); break;
    case RestartEvaluation::kForegroundOnly:
      reply = LocalFrame::Error(std::string(ShutdownIpc::kForeground));
      break;
    // A result without a case of its own still gets an answer, so the client is not left waiting.
    default: reply = LocalFrame::Error(std::string(ShutdownIpc::kUnknownRestartResult));
  }
  // A relaunch that cannot happen changes nothing: a later stop by signal
  // must not end the agents because of it.
  const bool goes_ahead = result == RestartEvaluation::kUnderWay || result == RestartEvaluation::kQueued ||
                          result == RestartEvaluation::kStartFailed;
  if (!goes_ahead) {
    end_agents_->store(previous);
  }
  (void)co_await connection->Write(reply);
}

// Reaching the boundary and running out of time both give true; only the client leaving gives
// false.
asio::awaitable<Result<bool>> DaemonShutdownIpc::WaitForTurnBoundaryAsync(
    std::shared_ptr<ControlConnection> connection, CancelToken token) {
  // Read once, so the time promised to the client and the time logged are the same.
  const std::chrono::seconds wait = coordinator_.MaxTurnWait();
  if (auto written = co_await connection->Write(Ack(ShutdownIpc::QueuedFor(wait))); !written) {
    co_return written.error();
  }
  logger_.Log(kLogHeld, static_cast<int64_t>(wait.count()));

  // Cancelling `token` also cancels `gone`, but not the reverse. That one-way link is what later
  // tells a cancelled request from a client that hung up.
  const CancelSource gone = CancelSource::LinkedTo(token);
  const auto executor = co_await asio::this_coro::executor;
  auto watch_ended = std::make_shared<Event>(executor);
  Spawn(executor, "shutdown hang-up watch", WatchHangUpAsync(connection, gone, watch_ended));
  const Result<bool> reached = co_await coordinator_.WaitForTurnBoundaryAsync(gone.Token());
  // Ends the watcher's read if it is still pending. Waiting for the watcher afterwards ensures
  // that its read is over before the caller writes to the connection again.
  gone.Cancel();
  (void)co_await watch_ended->Wait();
  // A boundary that was reached wins even if the client hung up at the same moment, because `gone`
  // is not looked at here.
  if (reached) {
    if (!*reached) logger_.Log(kLogTurnWaitRanOut);
    co_return true;
  }
  if (token.IsCancelled()) co_return Error::Cancelled();
  logger_.Log(kLogWithdrawn);
  co_return false;
}

}  // namespace drav
