#include "daemon/hub/hub_credentials.h"

#include <exception>

#include <fmt/format.h>

#include "core/async/spawn.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<Result<CredentialState>> ObservedCredentialSource::ResolveAsync(CancelToken cancel) {
  Result<CredentialState> state = co_await inner_->ResolveAsync(std::move(cancel));
  if (state) observer_.Observe(*state);
  co_return state;
}

asio::awaitable<Result<CredentialState>> ObservedCredentialSource::RotateAsync(
    std::optional<std::string> rejected_bearer, CancelToken cancel) {
  Result<CredentialState> state = co_await inner_->RotateAsync(std::move(rejected_bearer), std::move(cancel));
  if (state) observer_.Observe(*state);
  co_return state;
}

bool DaemonCredentialHealth::Exchange(int from, int to) {
  return state_.compare_exchange_strong(from, to);
}

void DaemonCredentialHealth::Observe(const CredentialState& state) {
  switch (state.status) {
    case AuthStatus::kOk:
    case AuthStatus::kNoAuthRequired:
    case AuthStatus::kUnusableServerUrl:
      if (Exchange(kSignedOutValue, kHealthy)) Changed();
      return;
    case AuthStatus::kExpired:
    case AuthStatus::kNotAuthenticated:
    case AuthStatus::kWrongServer:
      if (state_.exchange(kSignedOutValue) != kSignedOutValue) Changed();
      return;
  }
}

void DaemonCredentialHealth::ObserveRejection() {
  if (Exchange(kHealthy, kRejectedValue)) Changed();
}

void DaemonCredentialHealth::Reset() {
  // Only a refusal ends with the connection: a sign-out seen while the link
  // was coming up holds until a usable sign-in is seen.
  if (Exchange(kRejectedValue, kHealthy)) Changed();
}

std::optional<std::string> DaemonCredentialHealth::State() const {
  switch (state_.load()) {
    case kSignedOutValue: return std::string(kSignedOut);
    case kRejectedValue: return std::string(kRejected);
    default: return std::nullopt;
  }
}

void BearerRefusalLog::Presenting(const std::optional<std::string>& bearer) {
  std::lock_guard lock(mutex_);
  // None differs from every bearer, itself included.
  const bool same = bearer && bearer_ && *bearer == *bearer_;
  bearer_ = bearer;
  if (!same) logged_.store(false);
}

void BearerRefusalLog::Refused(const std::string& report) {
  if (logged_.exchange(true)) return;
  logger_.Log(kLogBearerRefused, report);
}

RenewingHubBearer::RenewingHubBearer(Shared<ICredentialSource> source) : source_(std::move(source)) {}

asio::awaitable<Result<CredentialState>> RenewingHubBearer::ResolveAsync() {
  std::optional<std::optional<std::string>> rejected;
  {
    std::lock_guard lock(mutex_);
    if (refused_) rejected = last_;
    refused_ = false;
  }
  Result<CredentialState> state =
      rejected ? co_await source_->RotateAsync(*rejected, {}) : co_await source_->ResolveAsync({});
  if (state) {
    std::lock_guard lock(mutex_);
    last_ = state->bearer;
  }
  co_return state;
}

void RenewingHubBearer::Refused() {
  std::lock_guard lock(mutex_);
  refused_ = true;
}

RecordingHubSignIn::RecordingHubSignIn(drav::Shared<ICredentialSource> source, Logger logger)
    : shared_(std::make_shared<Shared>(std::move(source), std::move(logger))) {}

// The link's bearer, each one told to the refusal log as it is presented.
class RecordingHubSignIn::Tokens final : public signalr::IAccessTokenProvider {
 public:
  explicit Tokens(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  asio::awaitable<std::optional<std::string>> TokenAsync() override {
    std::optional<std::string> bearer;
    Result<CredentialState> state = co_await shared_->bearer.ResolveAsync();
    if (state) bearer = state->bearer;
    shared_->refusals.Presenting(bearer);
    co_return bearer;
  }

 private:
  const std::shared_ptr<Shared> shared_;
};

drav::Shared<signalr::IAccessTokenProvider> RecordingHubSignIn::AccessTokenProvider() const {
  return MakeShared<Tokens>(shared_);
}

// The link's refused bearers: the bearer renewed at the next ask, and the
// report told to the refusal log.
class RecordingHubSignIn::Refusals final : public IBearerRejectionSink {
 public:
  explicit Refusals(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void BearerRejected(const std::string& report) override {
    shared_->bearer.Refused();
    shared_->refusals.Refused(report);
  }

 private:
  const std::shared_ptr<Shared> shared_;
};

drav::Shared<IBearerRejectionSink> RecordingHubSignIn::BearerRejected() const { return MakeShared<Refusals>(shared_); }

void RecordingHubSignIn::OnRestart(std::weak_ptr<IRestartableLink> link) {
  std::lock_guard lock(mutex_);
  link_ = std::move(link);
}

void RecordingHubSignIn::SignInChanged() {
  std::shared_ptr<IRestartableLink> link;
  {
    std::lock_guard lock(mutex_);
    link = link_.lock();
  }
  if (link) link->RestartLink();
}

asio::awaitable<Result<ProactiveRefreshOutcome>> TokenStoreRefreshPort::RefreshAsync(CancelToken) {
  co_return co_await tokens_->RefreshIfExpiringAsync(profile_, kExpiryWindow);
}

namespace {

// The proactive refresh's messages.
constexpr LogMessage kLogRefreshTickFaulted{1004100, LogLevel::kWarning, "LogRefreshTickFaulted",
                                            "Proactive token refresh tick faulted — continuing loop\n{Error}"};
constexpr LogMessage kLogRefreshNotDue{1004101, LogLevel::kTrace, "LogRefreshNotDue",
                                       "Proactive token refresh: token still valid — nothing to do"};
constexpr LogMessage kLogRefreshed{1004102, LogLevel::kDebug, "LogRefreshed",
                                   "Proactive token refresh: token inside the expiry window — refreshed ahead of expiry"};
constexpr LogMessage kLogRefreshFailed{
    1004103, LogLevel::kWarning, "LogRefreshFailed",
    "Proactive token refresh failed — backing off for {Seconds}s; run `drav login` if this persists"};
constexpr LogMessage kLogRefreshContended{
    1004104, LogLevel::kDebug, "LogRefreshContended",
    "Proactive token refresh: another process holds the refresh lock — retrying next tick"};
constexpr LogMessage kLogRefreshRejected{
    1004105, LogLevel::kWarning, "LogRefreshRejected",
    "Proactive token refresh was rejected — the stored credential is no longer valid; run `drav login` to "
    "re-authenticate"};

}  // namespace

TokenRefreshLoop::TokenRefreshLoop(IProactiveTokenRefreshPort& port, const Clock& clock, std::chrono::seconds backoff)
    : port_(port),
      clock_(clock),
      logger_(LoggerFactory::Instance().CreateLogger("drav.Hub.TokenRefreshLoop")),
      backoff_(backoff) {}

asio::awaitable<void> TokenRefreshLoop::TickAsync(CancelToken cancel) {
  const auto now = clock_.UtcNow();
  if (next_attempt_ && now < *next_attempt_) co_return;
  Result<ProactiveRefreshOutcome> outcome = Error::Cancelled();
  try {
    outcome = co_await port_.RefreshAsync(cancel);
  } catch (const std::exception& e) {
    outcome = Error::Make(ErrorReason::kInvalidOperation, e.what());
  }
  if (!outcome) {
    if (outcome.error().IsCancelled() && cancel.IsCancelled()) co_return;
    logger_.Log(kLogRefreshTickFaulted, outcome.error().message);
    co_return;
  }
  switch (*outcome) {
    case ProactiveRefreshOutcome::kNotDue:
      logger_.Log(kLogRefreshNotDue);
      break;
    case ProactiveRefreshOutcome::kRefreshed:
      next_attempt_ = now + backoff_;
      logger_.Log(kLogRefreshed);
      break;
    case ProactiveRefreshOutcome::kFailed:
      next_attempt_ = now + backoff_;
      logger_.Log(kLogRefreshFailed, backoff_.count());
      break;
    case ProactiveRefreshOutcome::kContended:
      logger_.Log(kLogRefreshContended);
      break;
    case ProactiveRefreshOutcome::kRejected:
      next_attempt_ = now + kRejectedBackoff;
      logger_.Log(kLogRefreshRejected);
      break;
  }
}

void SingleFlightRefresh::Trigger(Refresh refresh, OnFault on_fault) {
  pending_.store(true);
  if (running_.exchange(true)) return;
  Spawn(executor_, "single-flight refresh", RunAsync(shared_from_this(), std::move(refresh), std::move(on_fault)));
}

asio::awaitable<void> SingleFlightRefresh::RunAsync(std::shared_ptr<SingleFlightRefresh> self, Refresh refresh,
                                                    OnFault on_fault) {
  std::atomic<bool>& pending = self->pending_;
  std::atomic<bool>& running = self->running_;
  for (;;) {
    pending.store(false);
    Result<void> ran;
    try {
      ran = co_await refresh();
    } catch (const std::exception& e) {
      ran = Error::Make(ErrorReason::kInvalidOperation, e.what());
    }
    if (!ran && on_fault) on_fault(ran.error());
    if (pending.load()) continue;
    running.store(false);
    // A trigger between the check and the release found the run still
    // going: take the run back for it.
    if (!pending.load() || running.exchange(true)) {
      self->idle_.Set();
      co_return;
    }
  }
}

asio::awaitable<bool> SingleFlightRefresh::IdleAsync(CancelToken cancel) {
  // Reset before the look, so that a run ending between the two still
  // wakes the wait.
  for (;;) {
    idle_.Reset();
    if (!running_.load()) co_return true;
    if (!co_await idle_.Wait(cancel, Event::AsioCancellation::kIgnored)) co_return false;
  }
}

}  // namespace drav
