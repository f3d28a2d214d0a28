#include "daemon/hub/daemon_heartbeat.h"

#include <fmt/format.h>

#include "core/async/async_gate.h"
#include "core/async/spawn.h"
#include "daemon/hub/daemon_registration.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The heartbeat's messages.
constexpr LogMessage kLogTickFaulted{1003100, LogLevel::kWarning, "LogHeartbeatTickFaulted",
                                     "Heartbeat: tick faulted\n{Error}"};
constexpr LogMessage kLogNotConnected{
    1003101, LogLevel::kDebug, "LogHeartbeatNotConnected",
    "Heartbeat: hub is not connected — automatic reconnect owns recovery; skipping tick"};
constexpr LogMessage kLogPingSlow{1003102, LogLevel::kWarning, "LogHeartbeatPingSlow",
                                  "Heartbeat: DaemonPing slow — {Rtt} ms RTT (deadline {Deadline} ms); transport "
                                  "latency climbing toward a forced reconnect"};
constexpr LogMessage kLogPingOk{1003103, LogLevel::kDebug, "LogHeartbeatPingOk", "Heartbeat: DaemonPing ok — {Rtt} ms RTT"};
constexpr LogMessage kLogCredentialChanged{
    1003104, LogLevel::kWarning, "LogHeartbeatCredentialChanged",
    "Heartbeat: the stored sign-in no longer matches the one the hub negotiated (cause=credential_changed) — "
    "reconnecting"};
constexpr LogMessage kLogSlotDisplaced{
    1003105, LogLevel::kWarning, "LogHeartbeatSlotDisplaced",
    "Heartbeat: server does not recognise this connection (cause=slot_displaced) — re-registering daemon"};
constexpr LogMessage kLogPingDeadlineExceeded{
    1003106, LogLevel::kWarning, "LogHeartbeatPingDeadlineExceeded",
    "Heartbeat: DaemonPing exceeded {Deadline} ms deadline (cause=ping_deadline_exceeded) — forcing reconnect"};
constexpr LogMessage kLogPingThrew{1003107, LogLevel::kWarning, "LogHeartbeatPingThrew",
                                   "Heartbeat: DaemonPing threw after {Rtt} ms (cause=ping_threw) — standing down for "
                                   "automatic reconnect\n{Error}"};
constexpr LogMessage kLogSignInReadSlow{
    1003108, LogLevel::kWarning, "LogHeartbeatSignInReadSlow",
    "Heartbeat: reading the stored sign-in exceeded {Deadline} ms — leaving the hub connected"};
constexpr LogMessage kLogSignInReadFailed{
    1003109, LogLevel::kWarning, "LogHeartbeatSignInReadFailed",
    "Heartbeat: could not read the stored sign-in — leaving the hub connected\n{Error}"};
constexpr LogMessage kLogReRegisterFailed{1003110, LogLevel::kWarning, "LogHeartbeatReRegisterFailed",
                                          "Heartbeat: re-register failed — escalating to forced reconnect\n{Error}"};
constexpr LogMessage kLogForceReconnectFailed{1003111, LogLevel::kWarning, "LogHeartbeatForceReconnectFailed",
                                              "Heartbeat: force reconnect failed — will retry next tick\n{Error}"};

// Whole milliseconds, as the messages show them.
std::string WholeMilliseconds(double milliseconds) { return fmt::format("{:.0f}", milliseconds); }


double Milliseconds(Clock::SteadyTime::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace

// One read of the stored sign-in, shared by the ticks that come while it
// runs (up to five deadlines long).
struct DaemonHeartbeatLoop::CredentialCheck {
  std::shared_ptr<SharedResult<Result<bool>>> answer;
  Clock::SteadyTime started;
};

DaemonHeartbeatLoop::DaemonHeartbeatLoop(asio::any_io_executor executor, IDaemonHeartbeatPort& port,
                                         const Clock& clock, std::chrono::milliseconds ping_deadline,
                                         std::optional<std::chrono::milliseconds> slow_threshold)
    : executor_(std::move(executor)),
      port_(port),
      clock_(clock),
      logger_(LoggerFactory::Instance().CreateLogger("drav.Hub.DaemonHeartbeatLoop")),
      ping_deadline_(ping_deadline),
      slow_threshold_(slow_threshold.value_or(ping_deadline / 2)) {}

asio::awaitable<void> DaemonHeartbeatLoop::RunAsync(CancelToken cancel) {
  while (co_await clock_.Wait(kTickInterval, cancel)) {
    try {
      co_await TickAsync(cancel);
    } catch (const std::exception& e) {
      logger_.Log(kLogTickFaulted, e.what());
    }
  }
}

asio::awaitable<void> DaemonHeartbeatLoop::TickAsync(CancelToken cancel) {
  if (!port_.IsConnected()) {
    logger_.Log(kLogNotConnected);
    co_return;
  }
  const Clock::SteadyTime start = clock_.SteadyNow();
  std::optional<Result<bool>> answer;
  bool expired = false;
  {
    TimeLimit limit = co_await TimeLimit::Start(clock_, ping_deadline_, cancel);
    answer = co_await port_.DaemonPingAsync(limit.Token());
    expired = limit.Expired();
  }
  const double rtt = Milliseconds(clock_.SteadyNow() - start);
  if (*answer) {
    if (rtt >= static_cast<double>(slow_threshold_.count())) {
      logger_.Log(kLogPingSlow, WholeMilliseconds(rtt), WholeMilliseconds(static_cast<double>(ping_deadline_.count())));
    } else {
      logger_.Log(kLogPingOk, WholeMilliseconds(rtt));
    }
    if (**answer) {
      const std::optional<bool> changed = co_await SafeCredentialChangedAsync(cancel);
      if (changed && *changed) {
        logger_.Log(kLogCredentialChanged);
        co_await SafeForceReconnectAsync();
        port_.RaiseSignInChanged();
      }
    } else {
      logger_.Log(kLogSlotDisplaced);
      co_await SafeReRegisterAsync();
    }
    co_return;
  }
  if (cancel.IsCancelled()) co_return;
  if (expired) {
    logger_.Log(kLogPingDeadlineExceeded, WholeMilliseconds(static_cast<double>(ping_deadline_.count())));
    co_await SafeForceReconnectAsync();
    co_return;
  }
  logger_.Log(kLogPingThrew, WholeMilliseconds(rtt), answer->error().message);
}

asio::awaitable<std::optional<bool>> DaemonHeartbeatLoop::SafeCredentialChangedAsync(CancelToken cancel) {
  const Clock::SteadyTime now = clock_.SteadyNow();
  if (!credential_check_ || credential_check_->answer->Done() ||
      now - credential_check_->started >= 5 * ping_deadline_) {
    credential_check_ = std::make_shared<CredentialCheck>(CredentialCheck{
        .answer = SharedResult<Result<bool>>::Start(executor_, port_.CredentialChangedAsync(cancel)), .started = now});
  }
  const std::shared_ptr<SharedResult<Result<bool>>> check = credential_check_->answer;
  TimeLimit limit = co_await TimeLimit::Start(clock_, ping_deadline_, cancel);
  std::optional<Result<bool>> answer;
  try {
    answer = co_await check->Await(limit.Token());
  } catch (const std::exception& e) {
    answer = Result<bool>(Error::Make(ErrorReason::kInvalidOperation, e.what()));
  }
  if (!answer) {
    if (cancel.IsCancelled()) co_return std::nullopt;
    logger_.Log(kLogSignInReadSlow, WholeMilliseconds(static_cast<double>(ping_deadline_.count())));
    co_return false;
  }
  const Result<bool>& changed = *answer;
  if (!changed) {
    if (changed.error().IsCancelled() && cancel.IsCancelled()) co_return std::nullopt;
    logger_.Log(kLogSignInReadFailed, changed.error().message);
    co_return false;
  }
  // Spelled out: a Result<bool> converts to optional<bool> as "has a value".
  co_return std::optional<bool>(changed.value());
}

asio::awaitable<void> DaemonHeartbeatLoop::SafeReRegisterAsync() {
  const Result<void> registered = co_await port_.ReRegisterAsync();
  if (registered || IsNameInUse(registered.error()) || registered.error().IsCancelled()) co_return;
  logger_.Log(kLogReRegisterFailed, registered.error().message);
  co_await SafeForceReconnectAsync();
}

asio::awaitable<void> DaemonHeartbeatLoop::SafeForceReconnectAsync() {
  const Result<void> reconnected = co_await port_.ForceReconnectAsync();
  if (reconnected) co_return;
  logger_.Log(kLogForceReconnectFailed, reconnected.error().message);
}

}  // namespace drav
