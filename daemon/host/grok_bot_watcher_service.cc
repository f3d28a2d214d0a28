#include "daemon/host/grok_bot_watcher_service.h"

#include <exception>

#include "core/async/completion.h"
#include "core/http/server_identity.h"
#include "recording/held_line_redaction.h"

namespace drav {
namespace {

constexpr LogMessage kLogGrokBotNotRunning{108094996, LogLevel::kInformation, "",
                                           "Grok Bot recording is on but not running: {Reason}"};
constexpr LogMessage kLogGrokBotTurnedOff{236702969, LogLevel::kInformation, "",
                                          "Grok Bot recording turned off; stopping the watcher"};
constexpr LogMessage kLogGrokBotFailed{1972952127, LogLevel::kWarning, "",
                                       "Grok Bot watcher failed; it is started again at the next check"};
constexpr LogMessage kLogGrokBotSettingUnread{656853845, LogLevel::kDebug, "",
                                              "Grok Bot recording setting could not be read"};
constexpr LogMessage kLogGrokBotLine{1194832048, LogLevel::kInformation, "", "Grok Bot: {Line}"};

// The message with the error on the line after it.
void LogWithError(const Logger& logger, const LogMessage& message, const char* what) {
  if (!logger.IsEnabled(message.level)) return;
  logger.LogText(message.level, message.event_id, std::string(message.text_template) + "\n" + EscapeLogText(what));
}

}  // namespace

boost::asio::awaitable<std::optional<bool>> ProfileGrokBotRecordingSetting::ReadAsync(CancelToken) {
  auto [config, load] = AppConfig::TryLoadProfileConfig(root_, [](std::string_view) {});
  co_return GrokBotWatcherService::Records(load, config, context_);
}

GrokBotWatcherService::GrokBotWatcherService(boost::asio::any_io_executor executor, IGrokBotRecordingSetting& setting,
                                             IGrokBotWatcherRun& run, const Clock& clock, Logger logger,
                                             std::chrono::nanoseconds check_interval)
    : BackgroundService(executor),
      executor_(std::move(executor)),
      setting_(setting),
      run_(run),
      clock_(clock),
      logger_(std::move(logger)),
      check_interval_(check_interval) {}

std::optional<bool> GrokBotWatcherService::Records(ProfileConfigLoad load, const ProfileConfig& config,
                                                   const ProfileContext& context) {
  if (load == ProfileConfigLoad::kUnreadable) return std::nullopt;
  const Profile* profile = config.profiles.Find(context.Name());
  return profile != nullptr && profile->grok_bot && profile->grok_bot->record.value_or(false) &&
         ServerIdentity::SameServer(profile->server_url, context.resolved.server_url);
}

std::optional<std::string_view> GrokBotWatcherService::Explain(GrokBotWatchOutcome outcome) {
  switch (outcome) {
    case GrokBotWatchOutcome::kNoSource:
      return "this computer has no Grok Bot gateway and no Grok Bot desktop app chats";
    case GrokBotWatchOutcome::kAlreadyRunning:
      return "another Grok Bot watcher on this computer holds the lock";
    default:
      return std::nullopt;
  }
}

boost::asio::awaitable<bool> GrokBotWatcherService::RecordAsync(CancelToken cancel) {
  try {
    if (std::optional<bool> on = co_await setting_.ReadAsync(std::move(cancel))) last_known_ = *on;
  } catch (const std::exception& failure) {
    LogWithError(logger_, kLogGrokBotSettingUnread, failure.what());
  }
  co_return last_known_;
}

boost::asio::awaitable<GrokBotWatchOutcome> GrokBotWatcherService::GuardedAsync(CancelToken cancel) {
  try {
    co_return co_await run_.RunAsync([this](std::string_view line) { logger_.Log(kLogGrokBotLine, line); }, cancel);
  } catch (const std::exception& failure) {
    if (cancel.IsCancelled()) co_return GrokBotWatchOutcome::kStopped;
    LogWithError(logger_, kLogGrokBotFailed, failure.what());
  }
  co_return GrokBotWatchOutcome::kFailed;
}

boost::asio::awaitable<GrokBotWatchOutcome> GrokBotWatcherService::WatchWhileOnAsync(CancelToken stopping) {
  // The scope starts nothing once its stop began, and a stop cancels
  // `stopping` first.
  if (stopping.IsCancelled()) co_return GrokBotWatchOutcome::kStopped;
  const CancelSource linked = CancelSource::LinkedTo(stopping);
  // In the service's own scope, so that its stop waits for the run too.
  const Completion<GrokBotWatchOutcome> done(executor_);
  Tasks().Spawn("GrokBotWatcherRun",
                [](GrokBotWatcherService& self, CancelToken cancel,
                   Completion<GrokBotWatchOutcome> finished) -> boost::asio::awaitable<void> {
                  const GrokBotWatchOutcome outcome = co_await self.GuardedAsync(std::move(cancel));
                  finished.TrySet(outcome);
                }(*this, linked.Token(), done));
  while (!done.IsDone() && !stopping.IsCancelled()) {
    TimeLimit limit = co_await TimeLimit::Start(clock_, check_interval_, stopping);
    co_await done.Wait(limit.Token());
    if (done.IsDone() || stopping.IsCancelled()) break;
    if (!co_await RecordAsync(stopping)) {
      logger_.Log(kLogGrokBotTurnedOff);
      linked.Cancel();
    }
  }
  const Result<GrokBotWatchOutcome> outcome = co_await done.Wait({}, Event::AsioCancellation::kIgnored);
  co_return outcome ? *outcome : GrokBotWatchOutcome::kStopped;
}

boost::asio::awaitable<void> GrokBotWatcherService::RunAsync(CancelToken stopping) {
  std::optional<GrokBotWatchOutcome> last_explained;
  while (!stopping.IsCancelled()) {
    if (co_await RecordAsync(stopping)) {
      const GrokBotWatchOutcome outcome = co_await WatchWhileOnAsync(stopping);
      if (const auto reason = Explain(outcome); reason && (!last_explained || *last_explained != outcome)) {
        logger_.Log(kLogGrokBotNotRunning, *reason);
      }
      last_explained = outcome;
    } else {
      last_explained.reset();
    }
    if (!co_await clock_.Wait(check_interval_, stopping)) break;
  }
}

namespace {

// The watcher's parts, owned with the service that runs it.
class ComposedGrokBotWatcherService final : public IHostedService {
 public:
  ComposedGrokBotWatcherService(boost::asio::any_io_executor executor, ConfigRoot root, ProfileContext context,
                                std::string home, Shared<IBrindavalHttpClient> server, HttpClient gateway_client,
                                Shared<IProcessRunner> runner, std::chrono::nanoseconds check_interval,
                                std::chrono::nanoseconds cycle_interval)
      : server_(std::move(server)),
        runner_(std::move(runner)),
        redaction_(SystemClock()),
        watcher_(root, context, std::move(home), *server_, std::move(gateway_client), *runner_, SystemClock(),
                 redaction_),
        run_(watcher_, cycle_interval),
        setting_(std::move(root), std::move(context)),
        service_(std::move(executor), setting_, run_, SystemClock(),
                 LoggerFactory::Instance().CreateLogger("drav.GrokBot.GrokBotWatcherService"), check_interval) {}

  std::string_view Name() const override { return service_.Name(); }
  boost::asio::awaitable<void> StartAsync(CancelToken stopping) override { return service_.StartAsync(stopping); }
  boost::asio::awaitable<void> StopAsync() override { return service_.StopAsync(); }

 private:
  Shared<IBrindavalHttpClient> server_;
  Shared<IProcessRunner> runner_;
  SecretLineRedaction redaction_;
  GrokBotWatcher watcher_;
  DefaultGrokBotWatcherRun run_;
  ProfileGrokBotRecordingSetting setting_;
  GrokBotWatcherService service_;
};

}  // namespace

Shared<IHostedService> BuildGrokBotWatcherService(boost::asio::any_io_executor executor, ConfigRoot root,
                                                  ProfileContext context, std::string home,
                                                  Shared<IBrindavalHttpClient> server, HttpClient gateway_client,
                                                  Shared<IProcessRunner> runner,
                                                  std::chrono::nanoseconds check_interval,
                                                  std::chrono::nanoseconds cycle_interval) {
  return MakeShared<ComposedGrokBotWatcherService>(std::move(executor), std::move(root), std::move(context),
                                                   std::move(home), std::move(server), std::move(gateway_client),
                                                   std::move(runner), check_interval, cycle_interval);
}

}  // namespace drav
