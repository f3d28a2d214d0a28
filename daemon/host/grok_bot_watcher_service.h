#pragma once

// Runs the Grok Bot watcher while the profile's `grok_bot.record` setting is
// on for the server this daemon serves: it checks the setting every 30
// seconds, stops the watcher when it goes off, starts it again after a
// failure at the next check, and explains once per change why the watcher
// is not running although recording is on.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/config/config_store.h"
#include "core/config/profile_resolution.h"
#include "core/logging/log.h"
#include "daemon/host/service_host.h"
#include "recording/grok_bot/grok_bot_watcher.h"

namespace drav {

// Whether Grok Bot recording is on; none when the configuration cannot be
// read (the last known value then stands).
class IGrokBotRecordingSetting {
 public:
  virtual ~IGrokBotRecordingSetting() = default;
  virtual boost::asio::awaitable<std::optional<bool>> ReadAsync(CancelToken cancel) = 0;
};

// One run of the watcher until it ends or `cancel` fires.
class IGrokBotWatcherRun {
 public:
  virtual ~IGrokBotWatcherRun() = default;
  virtual boost::asio::awaitable<GrokBotWatchOutcome> RunAsync(GrokBotWatcher::LineSink log, CancelToken cancel) = 0;
};

// config.json's setting for the daemon's profile and server.
class ProfileGrokBotRecordingSetting final : public IGrokBotRecordingSetting {
 public:
  ProfileGrokBotRecordingSetting(ConfigRoot root, ProfileContext context)
      : root_(std::move(root)), context_(std::move(context)) {}
  boost::asio::awaitable<std::optional<bool>> ReadAsync(CancelToken cancel) override;

 private:
  ConfigRoot root_;
  ProfileContext context_;
};

// The daemon's watcher with default options (debug builds may shorten the
// wait between cycles).
class DefaultGrokBotWatcherRun final : public IGrokBotWatcherRun {
 public:
  DefaultGrokBotWatcherRun(GrokBotWatcher& watcher, std::chrono::nanoseconds interval)
      : watcher_(watcher), interval_(interval) {}
  boost::asio::awaitable<GrokBotWatchOutcome> RunAsync(GrokBotWatcher::LineSink log, CancelToken cancel) override {
    return watcher_.RunAsync(GrokBotWatchOptions(std::nullopt, std::nullopt, std::nullopt, interval_, {}, false, false),
                             std::move(log), std::move(cancel));
  }

 private:
  GrokBotWatcher& watcher_;
  std::chrono::nanoseconds interval_;
};

class GrokBotWatcherService final : public BackgroundService {
 public:
  static constexpr std::chrono::seconds kCheckInterval{30};

  // `setting`, `run` and `clock` outlive the service.
  GrokBotWatcherService(boost::asio::any_io_executor executor, IGrokBotRecordingSetting& setting,
                        IGrokBotWatcherRun& run, const Clock& clock, Logger logger,
                        std::chrono::nanoseconds check_interval = kCheckInterval);
  std::string_view Name() const override { return "GrokBotWatcherService"; }

  static std::optional<bool> Records(ProfileConfigLoad load, const ProfileConfig& config,
                                     const ProfileContext& context);
  static std::optional<std::string_view> Explain(GrokBotWatchOutcome outcome);

 protected:
  boost::asio::awaitable<void> RunAsync(CancelToken stopping) override;

 private:
  boost::asio::awaitable<bool> RecordAsync(CancelToken cancel);
  boost::asio::awaitable<GrokBotWatchOutcome> WatchWhileOnAsync(CancelToken stopping);
  boost::asio::awaitable<GrokBotWatchOutcome> GuardedAsync(CancelToken cancel);

  boost::asio::any_io_executor executor_;
  IGrokBotRecordingSetting& setting_;
  IGrokBotWatcherRun& run_;
  const Clock& clock_;
  Logger logger_;
  std::chrono::nanoseconds check_interval_;
  bool last_known_ = false;
};

// The daemon's service over its one watcher (the secret redactor, the
// gateway's own client, the background server client).
Shared<IHostedService> BuildGrokBotWatcherService(boost::asio::any_io_executor executor, ConfigRoot root,
                                                  ProfileContext context, std::string home,
                                                  Shared<IBrindavalHttpClient> server, HttpClient gateway_client,
                                                  Shared<IProcessRunner> runner,
                                                  std::chrono::nanoseconds check_interval,
                                                  std::chrono::nanoseconds cycle_interval);

}  // namespace drav
