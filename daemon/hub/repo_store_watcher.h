#pragma once

// Keeps the server's list of the daemon's repositories current: every 3 s,
// while the daemon is registered, it checks the last advertisement against
// repos.json and the directories it named, and sends a fresh one when it
// went stale. A failed send is retried by the next tick, since nothing was
// recorded.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/logging/log.h"

namespace drav {

class ServerConnection;

class RepoStoreWatcher {
 public:
  static constexpr std::chrono::seconds kPeriod{3};
  static constexpr LogMessage kLogChanged{
      630094450, LogLevel::kInformation, "LogChanged",
      "repos.json or a repository it names changed on disk; re-sending repo paths to the server"};
  static constexpr LogMessage kLogPublishFailed{2036209681, LogLevel::kDebug, "LogPublishFailed",
                                                "Re-sending repo paths failed; the next tick retries"};

  RepoStoreWatcher(std::shared_ptr<ServerConnection> connection, const Clock& clock);

  boost::asio::awaitable<void> TickAsync();
  // Ticks every kPeriod until `stopping`.
  boost::asio::awaitable<void> RunAsync(CancelToken stopping);

 private:
  std::shared_ptr<ServerConnection> connection_;
  const Clock& clock_;
  Logger logger_;
};

}  // namespace drav
