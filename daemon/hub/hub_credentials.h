#pragma once

// The credential as the hub link carries and watches it: a credential
// source whose every answer is also shown to an observer, the link's
// credential health for the local status, a refused-bearer log that reports
// each bearer once, the proactive token refresh, and a trigger that runs at
// most one refresh at a time.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/change_signal.h"
#include "core/async/clock.h"
#include "core/async/event.h"
#include "core/auth/token_store.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/http/bearer_rejection_report.h"
#include "core/http/credentials.h"
#include "core/http/websocket_opener.h"
#include "core/logging/log.h"
#include "core/signalr/hub_connection.h"
#include "daemon/hub/server_connection_interface.h"

namespace drav {

// Sees every credential state a watched source hands out.
class ICredentialObserver {
 public:
  virtual ~ICredentialObserver() = default;
  virtual void Observe(const CredentialState& state) = 0;
};

// Passes every state the inner source resolves or rotates to `observer`; a
// failure of the inner source reaches the caller and not the observer.
// `observer` must outlive the source.
class ObservedCredentialSource final : public ICredentialSource {
 public:
  ObservedCredentialSource(Shared<ICredentialSource> inner, ICredentialObserver& observer)
      : inner_(std::move(inner)), observer_(observer) {}

  boost::asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken cancel) override;
  boost::asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string> rejected_bearer,
                                                              CancelToken cancel) override;

 private:
  Shared<ICredentialSource> inner_;
  ICredentialObserver& observer_;
};

// None (healthy), "signed_out" or "rejected". A sign-in that is missing,
// expired or for another server reads "signed_out" until a usable one is
// seen; a bearer the server refused reads "rejected" until the link
// connects again. `changes` is pulsed once per change, on the changing
// thread; it must outlive the health.
class DaemonCredentialHealth final : public ICredentialObserver {
 public:
  static constexpr std::string_view kSignedOut = "signed_out";
  static constexpr std::string_view kRejected = "rejected";

  explicit DaemonCredentialHealth(ChangeSignal& changes) : changes_(changes) {}

  void Observe(const CredentialState& state) override;
  void ObserveRejection();
  // The link connected or reconnected.
  void Reset();
  std::optional<std::string> State() const;

 private:
  enum Value : int { kHealthy = 0, kSignedOutValue = 1, kRejectedValue = 2 };
  bool Exchange(int from, int to);
  void Changed() const { changes_.Pulse(); }

  std::atomic<int> state_{kHealthy};
  ChangeSignal& changes_;
};

// Logs the refusal of each distinct bearer once (kLogBearerRefused),
// however often the server refuses it.
// Never the bearer itself: the report is the refusal's description.
inline constexpr LogMessage kLogBearerRefused{849924975, LogLevel::kWarning, "LogBearerRefused",
                                              "Server refused the daemon's bearer — {Report}"};

class BearerRefusalLog {
 public:
  explicit BearerRefusalLog(Logger logger) : logger_(std::move(logger)) {}
  void Presenting(const std::optional<std::string>& bearer);
  void Refused(const std::string& report);

 private:
  std::mutex mutex_;  // the bearer text; the mark is atomic
  std::optional<std::string> bearer_;
  std::atomic<bool> logged_{false};
  const Logger logger_;
};

// The bearer a hub link presents each time it (re)connects. The hub client
// asks for a token before every negotiation; once the server refused the
// last one handed out (a 401 on the negotiation or the WebSocket upgrade:
// the server restarted, or rotated its keys), the next ask gets a
// replacement through the source's rotation, the same path every server
// call takes after a 401, instead of the refused bearer again. Thread-safe.
class RenewingHubBearer {
 public:
  explicit RenewingHubBearer(Shared<ICredentialSource> source);

  boost::asio::awaitable<Result<CredentialState>> ResolveAsync();
  // The server refused the bearer handed out last.
  void Refused();

 private:
  const Shared<ICredentialSource> source_;
  std::mutex mutex_;
  std::optional<std::string> last_;
  bool refused_ = false;
};

// A hub link that a changed sign-in restarts.
class IRestartableLink {
 public:
  virtual ~IRestartableLink() = default;
  virtual void RestartLink() = 0;
};

// The recording hub link's share of the daemon's sign-in: its bearer comes
// from the daemon's watched credential source, each bearer it presents is
// told to a refusal log, so that the server refusing one bearer again and
// again is reported once, and a changed sign-in restarts the link. The link
// names its restart when it is built; a change before that has nothing to
// restart. Thread-safe; the provider and the reporter it hands out may
// outlive it.
class RecordingHubSignIn final : public IHubLinkObserver {
 public:
  RecordingHubSignIn(drav::Shared<ICredentialSource> source, Logger logger);

  // The link's token provider and refused-bearer reporter.
  drav::Shared<signalr::IAccessTokenProvider> AccessTokenProvider() const;
  drav::Shared<IBearerRejectionSink> BearerRejected() const;
  // The link, once built; it may go away first.
  void OnRestart(std::weak_ptr<IRestartableLink> link);
  // The daemon's sign-in changed under the control hub.
  void SignInChanged() override;

 private:
  class Refusals;
  class Tokens;
  struct Shared {
    Shared(drav::Shared<ICredentialSource> source, Logger logger)
        : bearer(std::move(source)), refusals(std::move(logger)) {}
    RenewingHubBearer bearer;
    BearerRefusalLog refusals;
  };
  std::shared_ptr<Shared> shared_;
  std::mutex mutex_;
  std::weak_ptr<IRestartableLink> link_;
};

class IProactiveTokenRefreshPort {
 public:
  virtual ~IProactiveTokenRefreshPort() = default;
  virtual boost::asio::awaitable<Result<ProactiveRefreshOutcome>> RefreshAsync(CancelToken cancel) = 0;
};

// Refreshes the profile's stored token when it expires within the window,
// under the token store's cross-process lock.
class TokenStoreRefreshPort final : public IProactiveTokenRefreshPort {
 public:
  static constexpr std::chrono::seconds kExpiryWindow{120};
  TokenStoreRefreshPort(std::shared_ptr<TokenStore> tokens, std::string profile)
      : tokens_(std::move(tokens)), profile_(std::move(profile)) {}
  boost::asio::awaitable<Result<ProactiveRefreshOutcome>> RefreshAsync(CancelToken cancel) override;

 private:
  std::shared_ptr<TokenStore> tokens_;
  std::string profile_;
};

class TokenRefreshLoop {
 public:
  static constexpr std::chrono::seconds kBackoff{300};
  static constexpr std::chrono::hours kRejectedBackoff{1};

  TokenRefreshLoop(IProactiveTokenRefreshPort& port, const Clock& clock, std::chrono::seconds backoff = kBackoff);

  // One attempt, unless an earlier outcome put the next one off; never
  // fails.
  boost::asio::awaitable<void> TickAsync(CancelToken cancel);
  std::optional<std::chrono::system_clock::time_point> next_attempt() const { return next_attempt_; }

 private:
  IProactiveTokenRefreshPort& port_;
  const Clock& clock_;
  Logger logger_;
  std::chrono::seconds backoff_;
  std::optional<std::chrono::system_clock::time_point> next_attempt_;
};

// Runs `refresh` on the executor, at most one run at a time: triggers that
// come during a run cause exactly one more run after it.
class SingleFlightRefresh : public std::enable_shared_from_this<SingleFlightRefresh> {
 public:
  using Refresh = std::function<boost::asio::awaitable<Result<void>>()>;
  using OnFault = std::function<void(const Error&)>;

  explicit SingleFlightRefresh(boost::asio::any_io_executor executor) : executor_(executor), idle_(executor) {}
  void Trigger(Refresh refresh, OnFault on_fault = {});
  bool Running() const { return running_.load(); }
  // Completes once no run is going (at once when none is), true; false when
  // `cancel` came first. A run's own cancellation is its caller's business:
  // this only waits for it to end. Loop-only.
  boost::asio::awaitable<bool> IdleAsync(CancelToken cancel);

 private:
  // Holds `self` for the run.
  static boost::asio::awaitable<void> RunAsync(std::shared_ptr<SingleFlightRefresh> self, Refresh refresh,
                                               OnFault on_fault);

  boost::asio::any_io_executor executor_;
  std::atomic<bool> running_{false};
  std::atomic<bool> pending_{false};
  // Set each time a run's coroutine ends.
  Event idle_;
};

}  // namespace drav
