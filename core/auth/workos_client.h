#pragma once

// The client of the identity service: the refresh-token grant that renews a
// "workos" profile's tokens (repeated within a budget while the service is
// briefly unreachable) and the client-credentials grant that mints machine
// tokens. Both are form posts on the "workos" client, which follows no
// redirect. It holds no state: any number of callers may use it at once.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/contracts/sign_in_records.h"
#include "core/http/brindaval_server.h"

namespace drav {

enum class WorkOSRefreshOutcome { kRotated = 0, kRejected = 1, kTransportFailed = 2 };

struct WorkOSRefreshResult {
  std::optional<WorkOSAuthResponse> response;  // only with kRotated
  WorkOSRefreshOutcome outcome = WorkOSRefreshOutcome::kTransportFailed;
  bool operator==(const WorkOSRefreshResult&) const = default;
};

struct WorkOSClientSettings {
  std::chrono::milliseconds refresh_timeout{5'000};  // one refresh attempt
  std::chrono::milliseconds replay_budget{20'000};   // all attempts of one refresh
  std::chrono::milliseconds replay_backoff{1'000};   // between attempts
};

class WorkOSClient {
 public:
  enum class Attempt { kRotated = 0, kRefused = 1, kTransient = 2, kUnreadable = 3 };

  WorkOSClient(Shared<HttpClientFactory> http, const Clock& clock, WorkOSClientSettings settings = {});

  const WorkOSClientSettings& settings() const { return settings_; }

  // Never fails but on the caller's cancellation (kCancelled).
  boost::asio::awaitable<Result<WorkOSRefreshResult>> RefreshAsync(std::string api_base, std::string client_id,
                                                                   std::string refresh_token,
                                                                   CancelToken cancel) const;
  // One attempt under refresh_timeout. An attempt cut by its own limit is
  // kTransient; the caller's cancellation fails.
  boost::asio::awaitable<Result<std::pair<std::optional<WorkOSAuthResponse>, Attempt>>> RefreshOnceAsync(
      std::string api_base, std::string client_id, std::string refresh_token, CancelToken cancel) const;
  // A token or a problem sentence; fails only on the caller's cancellation.
  boost::asio::awaitable<Result<MachineTokenMint>> MintAsync(MachineCredential credential, std::string token_url,
                                                             CancelToken cancel) const;

  // 408, 429 and every code from 500 up.
  static bool IsTransientStatus(int status);
  // The URL as messages show it: no credentials, at most 80 characters.
  static std::string SafeUrl(std::string_view url);

 private:
  Shared<HttpClientFactory> http_;
  const Clock& clock_;
  WorkOSClientSettings settings_;
};

}  // namespace drav
