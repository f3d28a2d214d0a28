#pragma once

// Watches experimental.json in the configuration root and, once a burst of
// changes has been quiet for kDebounce, asks for a refresh (which advertises
// the daemon's capabilities again). At start it refreshes at once when the
// saved Codex transport switch differs from the one applied.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/event.h"
#include "core/base/shared.h"
#include "core/fs/directory_watch.h"
#include "core/logging/log.h"
#include "daemon/config/capability_refresh_request.h"

namespace drav {

class DaemonConfig;

class ExperimentalSettingsWatcher {
 public:
  static constexpr std::chrono::milliseconds kDebounce{250};
  static constexpr std::string_view kRefreshReason = "experimental settings changed";
  static constexpr LogMessage kLogUnwatchable{
      1441716597, LogLevel::kWarning, "LogUnwatchable",
      "Cannot watch {Directory} for experimental settings ({Error}); a change applies on the next capability refresh"};

  // `config` and `clock` must outlive the watcher. A change asks `refresh`
  // on the loop with kRefreshReason (not forced); a failure is logged.
  ExperimentalSettingsWatcher(boost::asio::any_io_executor executor, const DaemonConfig& config,
                              Shared<ICapabilityRefreshRequest> refresh, const Clock& clock, Logger logger);

  // Watches until `stopping`; a directory that cannot be watched is logged
  // once and the watcher ends.
  boost::asio::awaitable<void> RunAsync(CancelToken stopping);
  // Set once watching began or was given up.
  Event& started() { return started_; }
  // Changes of the file seen so far (and losses of changes).
  size_t changes_seen() const { return changes_seen_; }

  // The saved switch (value or unset) differs from the applied one.
  static bool SavedDiffers(const DaemonConfig& config);
  // The change concerns `file_name` (a rename onto or away from it too).
  static bool Names(const DirectoryChange& change, std::string_view file_name);

 private:
  void Arm(std::chrono::milliseconds delay);
  boost::asio::awaitable<void> DebounceAsync(CancelToken stopping);

  boost::asio::any_io_executor executor_;
  const DaemonConfig& config_;
  Shared<ICapabilityRefreshRequest> refresh_;
  const Clock& clock_;
  Logger logger_;
  Event started_;
  Event armed_;
  Clock::SteadyTime due_{};
  size_t changes_seen_ = 0;
};

}  // namespace drav
