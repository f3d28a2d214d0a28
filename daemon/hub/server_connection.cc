#include "daemon/hub/server_connection.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/http/url.h"
#include "daemon/config/daemon_config.h"
#include "daemon/hub/daemon_hub.h"
#include "daemon/hub/logged_retry_policy.h"

namespace drav {

namespace asio = boost::asio;

ServerConnection::ServerConnection(asio::any_io_executor executor, const DaemonConfig& config,
                                   ServerConnectionOptions options)
    : executor_(executor),
      config_(config),
      clock_(options.clock ? *options.clock : SystemClock()),
      logger_(LoggerFactory::Instance().CreateLogger("drav.Hub.ServerConnection")),
      payload_options_(json::HubOptions()) {
  hub_ = DaemonHub::Build(executor_, config, std::move(options.access_token_provider),
                          std::move(options.on_bearer_rejected), clock_, std::move(options.transport));
  DaemonHub::IgnoreUiBroadcasts(*hub_);
}

ServerConnection::~ServerConnection() = default;

asio::awaitable<Result<void>> ServerConnection::ConnectAsync(CancelToken stopping) {
  stopping_ = stopping;
  if (!events_hooked_) {
    events_hooked_ = true;
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    hub_->OnClosed([weak](const std::optional<Error>& error) {
      if (auto self = weak.lock()) self->OnClosed(error);
    });
  }
  co_return co_await ConnectWithRetryAsync(std::move(stopping), /*first_delay=*/false);
}

asio::awaitable<Result<void>> ServerConnection::ConnectWithRetryAsync(CancelToken cancel, bool first_delay) {
  connect_loop_running_ = true;
  struct LoopMark {
    bool& running;
    ~LoopMark() { running = false; }
  } mark{connect_loop_running_};
  if (first_delay) {
    const std::chrono::milliseconds delay =
        kFirstConnectDelays[std::min(unstable_closes_ - 1, kFirstConnectDelays.size() - 1)];
    logger_.Log(kLogReconnectDelay, LoggedRetryPolicy::Seconds(delay));
    if (!co_await clock_.Wait(delay, cancel)) co_return Error::Cancelled();
  }
  for (size_t attempt = 0;; ++attempt) {
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    Error error;
    const signalr::HubConnectionState state = hub_->state();
    if (state == signalr::HubConnectionState::kConnected) co_return Result<void>();
    if (state == signalr::HubConnectionState::kDisconnected) {
      logger_.Log(kLogConnecting, MaskUrlForLog(config_.server_url));
      const Result<void> started = co_await hub_->StartAsync(cancel);
      if (cancel.IsCancelled()) {
        if (started) co_await hub_->StopAsync();
        co_return Error::Cancelled();
      }
      if (started) {
        connected_at_ = clock_.SteadyNow();
        co_return Result<void>();
      }
      error = started.error();
    } else {
      // Connecting or reconnecting on its own: not started twice.
      error = Error::Make(signalr::reason::kInvalidOperation,
                          fmt::format("The hub connection is {}.", signalr::HubConnectionStateName(state)));
    }
    const std::chrono::milliseconds delay = kFirstConnectDelays[std::min(attempt, kFirstConnectDelays.size() - 1)];
    logger_.Log(kLogConnectionAttemptFailed, attempt + 1, EscapeLogText(LoggedRetryPolicy::Reason(error)),
                LoggedRetryPolicy::Seconds(delay));
    if (logger_.IsEnabled(kLogConnectionAttemptDetail.level)) {
      logger_.LogText(kLogConnectionAttemptDetail.level, kLogConnectionAttemptDetail.event_id,
                      fmt::format("{}\n{}: {}", kLogConnectionAttemptDetail.text_template,
                                  LoggedRetryPolicy::TypeName(error.code), EscapeLogText(error.message)));
    }
    if (!co_await clock_.Wait(delay, cancel)) co_return Error::Cancelled();
  }
}

void ServerConnection::OnClosed(const std::optional<Error>& error) {
  const auto uptime = connected_at_ ? clock_.SteadyNow() - *connected_at_ : Clock::SteadyTime::duration::zero();
  connected_at_.reset();
  unstable_closes_ = uptime >= kStableConnection ? 1 : unstable_closes_ + 1;
  const std::string uptime_text = fmt::format("{:.1f}", std::chrono::duration<double>(uptime).count());
  if (error) {
    logger_.LogText(kLogConnectionClosed.level, kLogConnectionClosed.event_id,
                    fmt::format("{}\n{}: {}", FormatLogTemplate(kLogConnectionClosed.text_template, {uptime_text}),
                                LoggedRetryPolicy::TypeName(error->code), EscapeLogText(error->message)));
  } else {
    logger_.Log(kLogConnectionClosed, uptime_text);
  }
  if (disposing_ || stopping_.IsCancelled() || connect_loop_running_) return;
  // Whatever ended the connection, the next one waits on the ladder.
  Spawn(executor_, "server reconnect", [](std::shared_ptr<ServerConnection> self) -> asio::awaitable<void> {
    co_await self->ConnectWithRetryAsync(self->stopping_, /*first_delay=*/true);
  }(shared_from_this()));
}

asio::awaitable<void> ServerConnection::DisposeAsync() {
  disposing_ = true;
  co_await hub_->StopAsync();
}

}  // namespace drav
