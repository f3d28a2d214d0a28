// The repository advertisement of the control hub connection.

#include <fmt/format.h>

#include "core/async/thread_pool.h"
#include "daemon/config/daemon_config.h"
#include "daemon/hub/server_connection.h"

namespace drav {

namespace asio = boost::asio;

// Gives nullopt when no config root is set, which is distinct from the fingerprint of a store. The
// work runs on the calling thread, while BuildRepoAdvertisementAsync moves it to the pool.
std::optional<RepoStoreFingerprint> ServerConnection::RepoStoreFingerprintNow() const {
  if (!config_.config_root.has_value()) return std::nullopt;
  return RepoPathStore(*config_.config_root, clock_).Fingerprint();
}

asio::awaitable<RepoAdvertisement> ServerConnection::BuildRepoAdvertisementAsync() const {
  RepoAdvertisement advertisement;
  std::vector<std::string> stored;
  if (config_.config_root.has_value()) {
    const RepoPathStore store(*config_.config_root, clock_);
    // Taken before the paths are read. If the store changes in between, the older fingerprint
    // differs from a later one and the change stays visible; the reverse order could hide it.
    advertisement.store = co_await RunOnPool([&store] { return store.Fingerprint(); });
    stored = co_await store.GetSortedPathsAsync();
  }
  // The glob walk reads directories: off the loop.
  AdvertisedRepoPaths::Merged merged = co_await RunOnPool(
      [&stored, patterns = config_.allowed_repos] { return AdvertisedRepoPaths::Merge(stored, patterns); });
  advertisement.paths = std::move(merged.paths);
  advertisement.missing = std::move(merged.missing);
  co_return advertisement;
}

asio::awaitable<Result<void>> ServerConnection::UpdateRepoPathsAsync() {
  // Held until the method returns, so that building, sending and recording form one unit and two
  // updates can't record their results out of order. A stop of the daemon ends the wait for the
  // lock.
  const std::optional<AsyncGate::Permit> held = co_await registration_lock_.EnterAsync(stopping_);
  if (!held) co_return Error::Cancelled();
  RepoAdvertisement advertisement = co_await BuildRepoAdvertisementAsync();
  Result<std::string> argument = json::Write(advertisement.paths, payload_options_);
  Result<void> sent = argument ? Result<void>() : Result<void>(argument.error());
  if (sent) {
    Result<std::string> answer = co_await InvokeObservingShutdown("DaemonUpdateRepoPaths", {std::move(*argument)});
    if (!answer) sent = answer.error();
  }
  if (!sent) {
    // Cancellation is returned but not logged as a failed update.
    if (logger_.IsEnabled(kLogRepoPathUpdateFailed.level) && !sent.error().IsCancelled()) {
      logger_.LogText(kLogRepoPathUpdateFailed.level, kLogRepoPathUpdateFailed.event_id,
                      fmt::format("{}\n{}", kLogRepoPathUpdateFailed.text_template, EscapeLogText(sent.error().message)));
    }
    co_return sent.error();
  }
  // Recorded only after the server has answered, so a failed update leaves the previous record in
  // place. Only the paths were sent; the fingerprint and the missing entries are kept here.
  sent_repo_advertisement_ = std::move(advertisement);
  co_return Result<void>();
}

}  // namespace drav
