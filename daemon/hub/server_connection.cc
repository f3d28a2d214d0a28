#include "daemon/hub/server_connection.h"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "daemon/config/daemon_config.h"
#include "daemon/hub/daemon_hub.h"
#include "daemon/hub/hub_delay.h"
#include "daemon/hub/logged_retry_policy.h"

namespace drav {

namespace asio = boost::asio;

ServerConnection::ServerConnection(asio::any_io_executor executor, const DaemonConfig& config,
                                   ServerConnectionOptions options)
    : executor_(executor),
      config_(config),
      time_(options.time ? options.time : signalr::SystemHubTime()),
      logger_(LoggerFactory::Instance().CreateLogger("drav.Hub.ServerConnection")) {
  ConfigureHubPayload(payload_options_);
  hub_ = DaemonHub::Build(executor_, config, std::move(options.access_token_provider),
                          std::move(options.on_bearer_rejected), time_,
                          options.clock ? *options.clock : SystemClock(), std::move(options.transport));
  DaemonHub::IgnoreUiBroadcasts(*hub_);
}

ServerConnection::~ServerConnection() = default;

void ServerConnection::ConfigureHubPayload(json::Options& options) { options = json::HubOptions(); }

asio::awaitable<void> ServerConnection::ConnectAsync(CancelToken stopping) {
  stopping_ = stopping;
  if (!events_hooked_) {
    events_hooked_ = true;
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    hub_->OnClosed([weak](const std::optional<signalr::HubError>& error) {
      if (auto self = weak.lock()) self->OnClosed(error);
    });
  }
  co_await ConnectWithRetryAsync(std::move(stopping));
}

asio::awaitable<void> ServerConnection::ConnectWithRetryAsync(CancelToken cancel) {
  connect_loop_running_ = true;
  struct LoopMark {
    bool& running;
    ~LoopMark() { running = false; }
  } mark{connect_loop_running_};
  for (size_t attempt = 0;; ++attempt) {
    if (cancel.IsCancelled()) throw OperationCancelled();
    signalr::HubError error;
    const signalr::HubConnectionState state = hub_->state();
    if (state == signalr::HubConnectionState::kConnected) co_return;
    if (state == signalr::HubConnectionState::kDisconnected) {
      logger_.Log(kLogConnecting, config_.server_url);
      const signalr::HubResult<void> started = co_await hub_->StartAsync();
      if (cancel.IsCancelled()) {
        if (started) co_await hub_->StopAsync();
        throw OperationCancelled();
      }
      if (started) {
        connected_at_ = time_->Now();
        co_return;
      }
      error = started.error();
    } else {
      // Connecting or reconnecting on its own: not started twice.
      error = {signalr::HubErrorKind::kInvalidOperation,
               fmt::format("The hub connection is {}.", signalr::HubConnectionStateName(state)), std::nullopt};
    }
    const std::chrono::milliseconds delay = kFirstConnectDelays[std::min(attempt, kFirstConnectDelays.size() - 1)];
    logger_.Log(kLogConnectionAttemptFailed, attempt + 1, LoggedRetryPolicy::Reason(error),
                LoggedRetryPolicy::Seconds(delay));
    if (logger_.IsEnabled(kLogConnectionAttemptDetail.level)) {
      logger_.LogText(kLogConnectionAttemptDetail.level, kLogConnectionAttemptDetail.event_id,
                      fmt::format("{}\n{}: {}", kLogConnectionAttemptDetail.text_template,
                                  LoggedRetryPolicy::TypeName(error.kind), error.message));
    }
    if (!co_await HubDelay(time_, delay, cancel)) throw OperationCancelled();
  }
}

void ServerConnection::OnClosed(const std::optional<signalr::HubError>& error) {
  const double uptime =
      connected_at_ ? std::chrono::duration<double>(time_->Now() - *connected_at_).count() : 0.0;
  connected_at_.reset();
  const std::string uptime_text = fmt::format("{:.1f}", uptime);
  if (error) {
    logger_.LogText(kLogConnectionClosed.level, kLogConnectionClosed.event_id,
                    fmt::format("{}\n{}: {}", FormatLogTemplate(kLogConnectionClosed.text_template, {uptime_text}),
                                LoggedRetryPolicy::TypeName(error->kind), error->message));
  } else {
    logger_.Log(kLogConnectionClosed, uptime_text);
  }
  if (disposing_ || stopping_.IsCancelled() || connect_loop_running_) return;
  asio::co_spawn(
      executor_, [self = shared_from_this()]() -> asio::awaitable<void> {
        try {
          co_await self->ConnectWithRetryAsync(self->stopping_);
        } catch (const OperationCancelled&) {
        }
      },
      asio::detached);
}

asio::awaitable<void> ServerConnection::DisposeAsync() {
  disposing_ = true;
  co_await hub_->StopAsync();
}

}  // namespace drav
