#include "daemon/hub/repo_store_watcher.h"

#include <fmt/format.h>

#include "core/async/thread_pool.h"
#include "daemon/hub/server_connection.h"

namespace drav {

namespace asio = boost::asio;

RepoStoreWatcher::RepoStoreWatcher(std::shared_ptr<ServerConnection> connection, const Clock& clock)
    : connection_(std::move(connection)),
      clock_(clock),
      logger_(LoggerFactory::Instance().CreateLogger("drav.Hub.RepoStoreWatcher")) {}

asio::awaitable<void> RepoStoreWatcher::TickAsync() {
  if (!connection_->Ready()) co_return;
  const RepoAdvertisement sent = connection_->repo_paths().sent_repo_advertisement().value_or(RepoAdvertisement{});
  // Hashing repos.json and looking at the directories: off the loop.
  const RepoPathsClient& repo_paths = connection_->repo_paths();
  if (co_await RunOnPool([&] { return sent.IsCurrent(repo_paths.RepoStoreFingerprintNow()); })) co_return;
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
