#include "daemon/hub/repo_store_watcher.h"

#include <fmt/format.h>

#include "daemon/hub/server_connection.h"

namespace drav {

namespace asio = boost::asio;

RepoStoreWatcher::RepoStoreWatcher(std::shared_ptr<ServerConnection> connection, const Clock& clock)
    : connection_(std::move(connection)),
      clock_(clock),
      logger_(LoggerFactory::Instance().CreateLogger("drav.Hub.RepoStoreWatcher")) {}

asio::awaitable<void> RepoStoreWatcher::TickAsync() {
  if (!connection_->Ready()) co_return;
  const RepoPathsClient& repo_paths = connection_->repo_paths();
  // On the loop: hashing the small repos.json and a stat of each advertised
  // directory take microseconds, while a trip to the pool and back wakes
  // two threads on every tick of an idle daemon.
  const RepoAdvertisement sent = repo_paths.sent_repo_advertisement().value_or(RepoAdvertisement{});
  if (sent.IsCurrent(repo_paths.RepoStoreFingerprintNow())) co_return;
  logger_.Log(kLogChanged);
  const Result<void> updated = co_await connection_->repo_paths().UpdateRepoPathsAsync();
  if (!updated && !updated.error().IsCancelled() && logger_.IsEnabled(kLogPublishFailed.level)) {
    logger_.LogText(kLogPublishFailed.level, kLogPublishFailed.event_id,
                    fmt::format("{}\n{}", kLogPublishFailed.text_template, EscapeLogText(updated.error().message)));
  }
}

asio::awaitable<void> RepoStoreWatcher::RunAsync(CancelToken stopping) {
  while (co_await clock_.Wait(kPeriod, stopping)) co_await TickAsync();
}

}  // namespace drav
