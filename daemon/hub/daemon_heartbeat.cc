#include "daemon/hub/daemon_heartbeat.h"

#include <fmt/format.h>

#include "core/async/async_gate.h"
#include "core/async/spawn.h"
#include "daemon/hub/daemon_registration.h"

namespace drav {

namespace asio = boost::asio;

namespace {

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
      logger_.LogText(LogLevel::kWarning, 0, fmt::format("Heartbeat: tick faulted\n{}", EscapeLogText(e.what())));
    }
  }
}

asio::awaitable<void> DaemonHeartbeatLoop::TickAsync(CancelToken cancel) {
  if (!port_.IsConnected()) {
    logger_.LogText(LogLevel::kDebug, 0,
                    "Heartbeat: hub is not connected — automatic reconnect owns recovery; skipping tick");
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
      logger_.LogText(LogLevel::kWarning, 0,
                      fmt::format("Heartbeat: DaemonPing slow — {:.0f} ms RTT (deadline {:.0f} ms); transport latency "
                                  "climbing toward a forced reconnect",
                                  rtt, static_cast<double>(ping_deadline_.count())));
    } else {
      logger_.LogText(LogLevel::kDebug, 0, fmt::format("Heartbeat: DaemonPing ok — {:.0f} ms RTT", rtt));
    }
    if (**answer) {
      const std::optional<bool> changed = co_await SafeCredentialChangedAsync(cancel);
      if (changed && *changed) {
        logger_.LogText(LogLevel::kWarning, 0,
                        "Heartbeat: the stored sign-in no longer matches the one the hub negotiated "
                        "(cause=credential_changed) — reconnecting");
        co_await SafeForceReconnectAsync();
        port_.RaiseSignInChanged();
      }
    } else {
      logger_.LogText(LogLevel::kWarning, 0,
                      "Heartbeat: server does not recognise this connection (cause=slot_displaced) — re-registering "
                      "daemon");
      co_await SafeReRegisterAsync();
    }
    co_return;
  }
  if (cancel.IsCancelled()) co_return;
  if (expired) {
    logger_.LogText(LogLevel::kWarning, 0,
                    fmt::format("Heartbeat: DaemonPing exceeded {:.0f} ms deadline (cause=ping_deadline_exceeded) — "
                                "forcing reconnect",
                                static_cast<double>(ping_deadline_.count())));
    co_await SafeForceReconnectAsync();
    co_return;
  }
  logger_.LogText(LogLevel::kWarning, 0,
                  fmt::format("Heartbeat: DaemonPing threw after {:.0f} ms (cause=ping_threw) — standing down for "
                              "automatic reconnect\n{}",
                              rtt, EscapeLogText(answer->error().message)));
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
    answer = Result<bool>(Error::Make(reason::kInvalidOperation, e.what()));
  }
  if (!answer) {
    if (cancel.IsCancelled()) co_return std::nullopt;
    logger_.LogText(LogLevel::kWarning, 0,
                    fmt::format("Heartbeat: reading the stored sign-in exceeded {:.0f} ms — leaving the hub connected",
                                static_cast<double>(ping_deadline_.count())));
    co_return false;
  }
  const Result<bool>& changed = *answer;
  if (!changed) {
    if (changed.error().IsCancelled() && cancel.IsCancelled()) co_return std::nullopt;
    logger_.LogText(LogLevel::kWarning, 0,
                    fmt::format("Heartbeat: could not read the stored sign-in — leaving the hub connected\n{}",
                                EscapeLogText(changed.error().message)));
    co_return false;
  }
  // Spelled out: a Result<bool> converts to optional<bool> as "has a value".
  co_return std::optional<bool>(changed.value());
}

asio::awaitable<void> DaemonHeartbeatLoop::SafeReRegisterAsync() {
  const Result<void> registered = co_await port_.ReRegisterAsync();
  if (registered || IsNameInUse(registered.error()) || registered.error().IsCancelled()) co_return;
  logger_.LogText(LogLevel::kWarning, 0,
                  fmt::format("Heartbeat: re-register failed — escalating to forced reconnect\n{}",
                              EscapeLogText(registered.error().message)));
  co_await SafeForceReconnectAsync();
}

asio::awaitable<void> DaemonHeartbeatLoop::SafeForceReconnectAsync() {
  const Result<void> reconnected = co_await port_.ForceReconnectAsync();
  if (reconnected) co_return;
  logger_.LogText(LogLevel::kWarning, 0,
                  fmt::format("Heartbeat: force reconnect failed — will retry next tick\n{}",
                              EscapeLogText(reconnected.error().message)));
}

}  // namespace drav
