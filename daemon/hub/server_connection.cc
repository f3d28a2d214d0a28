#include "daemon/hub/server_connection.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/config/machine_id.h"
#include "core/fs/secure_random.h"
#include "core/http/url.h"
#include "daemon/hub/connection_retry.h"
#include "core/json/codec.h"
#include "daemon/hub/hub_payload.h"
#include "daemon/config/daemon_config.h"
#include "daemon/hub/daemon_hub.h"
#include "daemon/hub/logged_retry_policy.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDaemonConnectMethod = "DaemonConnect";
constexpr std::string_view kWatcherDetachMethod = "WatcherDetach";

// Runs one disposal step; a failure is logged and the next step runs.
asio::awaitable<void> DisposeStep(const Logger& logger, std::string_view step,
                                  std::function<asio::awaitable<void>()> run) {
  try {
    co_await run();
  } catch (const std::exception& e) {
    logger.LogText(ServerConnection::kLogDisposeStepFailed.level, ServerConnection::kLogDisposeStepFailed.event_id,
                   fmt::format("{}\n{}", FormatLogTemplate(ServerConnection::kLogDisposeStepFailed.text_template,
                                                           {std::string(step)}),
                               EscapeLogText(e.what())));
  }
}

// Clears the connect loop's flag when the loop ends, however it ends.
struct ConnectLoopMark {
  bool& running;
  ~ConnectLoopMark() { running = false; }
};

// The wait before the next connect attempt: the ladder's step, its last
// step once past the end.
std::chrono::milliseconds ConnectDelay(size_t step) {
  const auto& ladder = ServerConnection::kFirstConnectDelays;
  return ladder[std::min(step, ladder.size() - 1)];
}

void LogFailedAttempt(const Logger& logger, size_t attempt, const Error& error, std::chrono::milliseconds delay) {
  logger.Log(ServerConnection::kLogConnectionAttemptFailed, attempt + 1,
             EscapeLogText(LoggedRetryPolicy::Reason(error)), LoggedRetryPolicy::Seconds(delay));
  const LogMessage& detail = ServerConnection::kLogConnectionAttemptDetail;
  if (logger.IsEnabled(detail.level)) {
    logger.LogText(detail.level, detail.event_id,
                   fmt::format("{}\n{}: {}", detail.text_template, LoggedRetryPolicy::TypeName(error.code),
                               EscapeLogText(error.message)));
  }
}

}  // namespace

ServerConnection::ServerConnection(asio::any_io_executor executor, const DaemonConfig& config,
                                   Shared<DaemonStatusNotifier> status, IRegistrationSource& agents,
                                   const IDisabledSessionCheck& disabled_sessions,
                                   Shared<const IHeadlessVendorSource> headless_vendors, const Clock& clock,
                                   Shared<HubLinkCredentials> credentials, ServerRunEvents run_events,
                                   ServerConnectionOptions options)
    : executor_(executor),
      config_(config),
      clock_(clock),
      logger_(LoggerFactory::Instance().CreateLogger("drav.Hub.ServerConnection")),
      status_(std::move(status)),
      credentials_(std::move(credentials)),
      hub_(DaemonHub::Build(executor_, config, credentials_->WatchedTokenProvider(), credentials_->BearerRefusalSink(),
                            clock_, std::move(options.transport))),
      calls_(executor_, *hub_, clock_, logger_, *this),
      agents_(agents),
      run_events_(std::move(run_events)),
      registration_(*this, config, agents, *status_, std::move(headless_vendors)),
      reports_(calls_, agents, disabled_sessions, *run_events_.queue, *run_events_.poster),
      relays_(calls_, agents),
      evaluations_(calls_),
      repo_paths_(calls_, config, registration_lock_),
      commands_(calls_, relays_),
      recording_refusal_{*this},
      recording_probe_(executor, recording_refusal_) {
  DaemonHub::IgnoreUiBroadcasts(*hub_);
}

ServerConnection::~ServerConnection() = default;

bool ServerConnection::Ready() const {
  return hub_->state() == signalr::HubConnectionState::kConnected && gate_.Registered();
}

std::optional<std::string> ServerConnection::CurrentConnectionId() const {
  if (hub_->state() != signalr::HubConnectionState::kConnected) return std::nullopt;
  return hub_->connection_id();
}

asio::awaitable<Result<void>> ServerConnection::ConnectAsync(CancelToken stopping, ServerRequestAnswerers answerers) {
  calls_.ObserveStopping(stopping);
  if (!events_hooked_) {
    events_hooked_ = true;
    commands_.Install(*hub_, std::move(answerers));
    std::weak_ptr<ServerConnection> weak = weak_from_this();
    hub_->OnReconnecting([weak](const std::optional<Error>&) {
      if (auto self = weak.lock()) self->OnReconnecting();
    });
    hub_->OnReconnected([weak](const std::string&) {
      if (auto self = weak.lock()) self->OnReconnected();
    });
    hub_->OnClosed([weak](const std::optional<Error>& error) {
      if (auto self = weak.lock()) self->OnClosed(error);
    });
  }
  co_return co_await ConnectWithRetryAsync(std::move(stopping), /*first_delay=*/false);
}

asio::awaitable<Result<void>> ServerConnection::ConnectWithRetryAsync(CancelToken cancel, bool first_delay) {
  // One first-connect loop at a time: a second waits for the first and then
  // finds the daemon registered.
  const std::optional<AsyncGate::Permit> held = co_await connect_lock_.EnterAsync(cancel);
  if (!held) co_return Error::Cancelled();
  connect_loop_running_ = true;
  const ConnectLoopMark mark{connect_loop_running_};
  if (first_delay && !Ready()) {
    const std::chrono::milliseconds delay = ConnectDelay(std::max<size_t>(unstable_closes_, 1) - 1);
    logger_.Log(kLogReconnectDelay, LoggedRetryPolicy::Seconds(delay));
    if (!co_await clock_.Wait(delay, cancel)) co_return Error::Cancelled();
  }
  for (size_t attempt = 0;; ++attempt) {
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    const std::shared_ptr<const UnattendedAdvertisement> advertisement = config_.live().Advertisement();
    bool registration_sent = false;
    Error error;
    signalr::HubConnectionState state = hub_->state();
    if (state == signalr::HubConnectionState::kConnected && gate_.Registered()) co_return Result<void>();
    if (state == signalr::HubConnectionState::kDisconnected) {
      logger_.Log(kLogConnecting, MaskUrlForLog(config_.hub.server_url));
      credentials_->ClearPendingIdentity();
      const Result<void> started = co_await hub_->StartAsync(cancel);
      if (started && hub_->state() == signalr::HubConnectionState::kConnected &&
          credentials_->CommitNegotiatedIdentity()) {
        RaiseSignInChanged();
      }
      status_->Pulse();
      if (cancel.IsCancelled()) {
        if (started) co_await hub_->StopAsync();
        co_return Error::Cancelled();
      }
      if (!started) error = started.error();
      state = hub_->state();
    }
    if (state == signalr::HubConnectionState::kConnected) {
      registration_sent = true;
      const Result<void> registered = co_await RegisterAndAcknowledgeAsync(advertisement);
      if (registered) {
        connected_at_ = clock_.SteadyNow();
        logger_.Log(kLogConnected, config_.hub.name);
        status_->Pulse();
        co_return Result<void>();
      }
      if (IsNameInUse(registered.error())) co_return registered.error();
      if (cancel.IsCancelled()) co_return Error::Cancelled();
      error = registered.error();
    } else if (error.code.empty()) {
      // Connecting or reconnecting on its own: not started twice.
      error = Error::Make(signalr::HubReason::kInvalidOperation,
                          fmt::format("The hub connection is {}.", signalr::HubConnectionStateName(state)));
    }
    const std::chrono::milliseconds delay = ConnectDelay(attempt);
    LogFailedAttempt(logger_, attempt, error, delay);
    // A refused registration recorded its own failure.
    if (!registration_sent) registration_.CodexRegistrationFailed(advertisement);
    status_->Pulse();
    if (!co_await clock_.Wait(delay, cancel)) co_return Error::Cancelled();
  }
}

asio::awaitable<Result<void>> ServerConnection::RegisterAndAcknowledgeAsync(
    std::shared_ptr<const UnattendedAdvertisement> advertisement) {
  co_return co_await RegisterAndAcknowledgeAsync(std::move(advertisement), std::nullopt);
}

asio::awaitable<Result<void>> ServerConnection::RegisterAndAcknowledgeAsync(AsyncGate::Permit held) {
  co_return co_await RegisterAndAcknowledgeAsync(nullptr, std::optional<AsyncGate::Permit>(std::move(held)));
}

asio::awaitable<Result<void>> ServerConnection::RegisterAndAcknowledgeAsync(
    std::shared_ptr<const UnattendedAdvertisement> advertisement, std::optional<AsyncGate::Permit> held) {
  if (!advertisement) advertisement = config_.live().Advertisement();
  bool accepted = false;
  auto self = shared_from_this();
  const Result<void> result = co_await gate_.RunRegistrationAsync(
      [&]() -> asio::awaitable<Result<void>> {
        co_return co_await self->DaemonConnectAsync(advertisement, accepted, std::move(held));
      },
      [&]() -> asio::awaitable<Result<void>> { co_return co_await self->ReRegisterAgentsAsync(); },
      [&]() -> asio::awaitable<Result<void>> { co_return co_await self->AfterRegistrationAsync(); });
  if (!result && !result.error().IsCancelled() && !accepted) registration_.CodexRegistrationFailed(advertisement);
  co_return result;
}

DaemonConnect ServerConnection::BuildRegistration(const UnattendedAdvertisement& advertisement,
                                                  std::vector<std::string> repo_paths) {
  if (!machine_id_ && config_.paths.config_root.has_value()) {
    Result<std::string> id = MachineId(*config_.paths.config_root).Create();
    if (id) machine_id_ = *id;
  }
  return BuildDaemonConnect(
      config_, agents_,
      DaemonConnectInputs{
          .platform = PlatformDescription(),
          .repo_paths = std::move(repo_paths),
          .machine_id = machine_id_,
          .unattended_capabilities = advertisement.capabilities,
          .supports_correlated_status_reports = commands_.HasAgentCommandSubscriber(),
          .supports_raw_input = commands_.HasSteeringSubscriber(),
          .headless_vendors = registration_.AdvertisedHeadlessVendors(),
          .capabilities = registration_.AdvertisedCapabilities(),
      });
}

asio::awaitable<Result<void>> ServerConnection::DaemonConnectAsync(
    std::shared_ptr<const UnattendedAdvertisement>& advertisement, bool& accepted,
    std::optional<AsyncGate::Permit> held) {
  if (!held) held = co_await registration_lock_.EnterAsync(calls_.stopping());
  if (!held) co_return Error::Cancelled();
  // The newest advertisement is the one carried.
  if (auto current = config_.live().Advertisement()) advertisement = current;
  const UnattendedAdvertisement empty;
  RepoAdvertisement repositories = co_await repo_paths_.BuildRepoAdvertisementAsync();
  DaemonConnect record = BuildRegistration(advertisement ? *advertisement : empty, repositories.paths);
  Result<std::string> argument = hub_payload::Arg(record);
  if (!argument && record.accounts) {
    // A snapshot that cannot be written (a used share that is not a finite
    // number) never withholds the registration: it goes without accounts.
    logger_.Log(kLogAccountsNotWritable, EscapeLogText(argument.error().message));
    record.accounts.reset();
    argument = hub_payload::Arg(record);
  }
  if (!argument) co_return argument.error();
  Result<std::string> answer = co_await calls_.InvokeObservingShutdown(std::string(kDaemonConnectMethod), {std::move(*argument)});
  if (!answer) {
    if (IsNameInUse(answer.error())) {
      logger_.Log(kLogNameInUse, config_.hub.name, EscapeLogText(answer.error().message));
      Raise(&IHubLinkObserver::NameInUse, "name-in-use");
    }
    co_return answer.error();
  }
  repo_paths_.Sent(std::move(repositories));
  sent_accounts_ = record.accounts;
  // The server now holds this Codex transport: a refresh sends it again
  // only when the committed one moves past it.
  registration_.AcknowledgeCodex(advertisement);
  accepted = true;
  co_return Result<void>();
}

asio::awaitable<Result<void>> ServerConnection::ReRegisterAgentsAsync() {
  co_await agents_.ReRegisterAgentsAsync();
  co_await relays_.ReBindAcpSessionsAsync();
  co_return Result<void>();
}

asio::awaitable<Result<void>> ServerConnection::AfterRegistrationAsync() {
  try {
    agents_.AfterRegistration();
  } catch (const std::exception& e) {
    if (logger_.IsEnabled(kLogPostRegistrationFailed.level)) {
      logger_.LogText(kLogPostRegistrationFailed.level, kLogPostRegistrationFailed.event_id,
                      fmt::format("{}\n{}", kLogPostRegistrationFailed.text_template, EscapeLogText(e.what())));
    }
  }
  co_await registration_.SendAccountsChangedSinceConnectAsync();
  AskWhetherServerRecords();
  Raise(&IHubLinkObserver::Registered, "registered");
  co_return Result<void>();
}

void ServerConnection::AskWhetherServerRecords() {
  if (!config_.recording.record_hosted_claude || recording_probe_.Answer()) return;
  Spawn(executor_, "recording question", [](std::shared_ptr<ServerConnection> self) -> asio::awaitable<void> {
    // A random session id: the server answers with completion when it
    // records, with its unknown-method reply when it cannot.
    auto ask = [weak = std::weak_ptr<ServerConnection>(self)](CancelToken cancel) -> asio::awaitable<Result<void>> {
      auto connection = weak.lock();
      if (!connection) co_return Error::Cancelled();
      Result<std::string> answer = co_await connection->calls_.InvokeCancellable(
          std::string(kWatcherDetachMethod), {"\"" + RandomHex(32) + "\"", "null"}, cancel);
      if (!answer) co_return answer.error();
      co_return Result<void>();
    };
    (void)co_await self->recording_probe_.AskUntilAnsweredAsync(std::move(ask), self->clock_, self->calls_.stopping());
  }(shared_from_this()));
}

void ServerConnection::RecordingRefusal::SaidNo() {
  owner.logger_.Log(kLogServerHasNoRecording, MaskUrlForLog(owner.config_.hub.server_url));
  for (IRecordingRefusalListener& listener : listeners) listener.SaidNo();
}

void ServerConnection::Raise(void (IHubLinkObserver::*event)(), std::string_view name) {
  for (const std::shared_ptr<IHubLinkObserver>& observer : LiveObservers()) {
    try {
      ((*observer).*event)();
    } catch (const std::exception& e) {
      logger_.LogText(kLogEventHandlerFailed.level, kLogEventHandlerFailed.event_id,
                      fmt::format("{}\n{}", FormatLogTemplate(kLogEventHandlerFailed.text_template, {std::string(name)}),
                                  EscapeLogText(e.what())));
    }
  }
}

void ServerConnection::RaiseSignInChanged() { Raise(&IHubLinkObserver::SignInChanged, "sign-in-changed"); }

void ServerConnection::OnReconnecting() {
  credentials_->ClearPendingIdentity();
  gate_.Clear();
  recording_probe_.Forget();
  Raise(&IHubLinkObserver::ConnectionLost, "connection-lost");
  status_->Pulse();
}

void ServerConnection::OnReconnected() {
  if (credentials_->CommitNegotiatedIdentity()) RaiseSignInChanged();
  status_->Pulse();
  logger_.Log(kLogReconnected);
  Spawn(executor_, "server re-registration", [](std::shared_ptr<ServerConnection> self) -> asio::awaitable<void> {
    // A failure leaves the daemon connected but unregistered until the
    // heartbeat registers it again or forces a reconnect.
    if (co_await self->RegisterAndAcknowledgeAsync()) {
      self->connected_at_ = self->clock_.SteadyNow();
      self->credentials_->ResetHealth();
      self->status_->Pulse();
    }
  }(shared_from_this()));
}

void ServerConnection::OnClosed(const std::optional<Error>& error) {
  status_->Pulse();
  gate_.Clear();
  recording_probe_.Forget();
  Raise(&IHubLinkObserver::ConnectionLost, "connection-lost");
  const auto uptime = connected_at_ ? clock_.SteadyNow() - *connected_at_ : Clock::SteadyTime::duration::zero();
  connected_at_.reset();
  if (calls_.disposing() || calls_.stopping().IsCancelled()) return;
  unstable_closes_ = uptime >= kStableConnection ? 1 : unstable_closes_ + 1;
  const std::string uptime_text = fmt::format("{:.1f}", std::chrono::duration<double>(uptime).count());
  if (error) {
    logger_.LogText(kLogConnectionClosed.level, kLogConnectionClosed.event_id,
                    fmt::format("{}\n{}: {}", FormatLogTemplate(kLogConnectionClosed.text_template, {uptime_text}),
                                LoggedRetryPolicy::TypeName(error->code), EscapeLogText(error->message)));
  } else {
    logger_.Log(kLogConnectionClosed, uptime_text);
  }
  // Whatever ended the connection, the next one waits on the ladder. A
  // first-connect loop still running finishes the work itself.
  if (connect_loop_running_) return;
  Spawn(executor_, "server reconnect", [](std::shared_ptr<ServerConnection> self) -> asio::awaitable<void> {
    co_await self->ConnectWithRetryAsync(self->calls_.stopping(), /*first_delay=*/true);
  }(shared_from_this()));
}

asio::awaitable<void> ServerConnection::DisposeAsync() {
  if (disposed_) co_return;
  disposed_ = true;
  calls_.MarkDisposing();
  auto self = shared_from_this();
  co_await DisposeStep(logger_, "event-processor", [self]() -> asio::awaitable<void> {
    self->run_events_.queue->Complete();
    co_await self->run_events_.poster->WaitStoppedAsync();
  });
  co_await DisposeStep(logger_, "event-queue", [self]() -> asio::awaitable<void> {
    self->run_events_.poster->Dispose();
    co_return;
  });
  co_await DisposeStep(logger_, "hub", [self]() -> asio::awaitable<void> {
    self->gate_.Clear();
    co_await self->hub_->StopAsync();
  });
}

}  // namespace drav
