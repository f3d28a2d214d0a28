#include "daemon/hub/repo_paths_client.h"

#include <fmt/format.h>

#include "core/async/thread_pool.h"
#include "daemon/config/daemon_config.h"
#include "daemon/hub/hub_calls.h"

namespace drav {

namespace asio = boost::asio;

std::optional<RepoStoreFingerprint> RepoPathsClient::RepoStoreFingerprintNow() const {
  if (!config_.paths.config_root.has_value()) return std::nullopt;
  return RepoPathStore(*config_.paths.config_root, connection_.clock(), connection_.logger()).Fingerprint();
}

asio::awaitable<RepoAdvertisement> RepoPathsClient::BuildRepoAdvertisementAsync() const {
  RepoAdvertisement advertisement;
  std::vector<std::string> stored;
  if (config_.paths.config_root.has_value()) {
    const RepoPathStore store(*config_.paths.config_root, connection_.clock(), connection_.logger());
    advertisement.store = co_await RunOnPool([&store] { return store.Fingerprint(); });
    stored = co_await store.GetSortedPathsAsync();
  }
  // The glob walk reads directories: off the loop.
  AdvertisedRepoPaths::Merged merged = co_await RunOnPool(
      [&stored, patterns = config_.agents.allowed_repos] { return AdvertisedRepoPaths::Merge(stored, patterns); });
  advertisement.paths = std::move(merged.paths);
  advertisement.missing = std::move(merged.missing);
  co_return advertisement;
}

asio::awaitable<Result<void>> RepoPathsClient::UpdateRepoPathsAsync() {
  const std::optional<AsyncGate::Permit> held = co_await registration_lock_.EnterAsync(connection_.stopping());
  if (!held) co_return Error::Cancelled();
  RepoAdvertisement advertisement = co_await BuildRepoAdvertisementAsync();
  Result<std::string> argument = json::Write(advertisement.paths, connection_.payload_options());
  Result<void> sent = argument ? Result<void>() : Result<void>(argument.error());
  if (sent) {
    Result<std::string> answer = co_await connection_.InvokeObservingShutdown("DaemonUpdateRepoPaths", {std::move(*argument)});
    if (!answer) sent = answer.error();
  }
  if (!sent) {
    if (connection_.logger().IsEnabled(kLogRepoPathUpdateFailed.level) && !sent.error().IsCancelled()) {
      connection_.logger().LogText(kLogRepoPathUpdateFailed.level, kLogRepoPathUpdateFailed.event_id,
                      fmt::format("{}\n{}", kLogRepoPathUpdateFailed.text_template, EscapeLogText(sent.error().message)));
    }
    co_return sent.error();
  }
  sent_repo_advertisement_ = std::move(advertisement);
  co_return Result<void>();
}

}  // namespace drav
