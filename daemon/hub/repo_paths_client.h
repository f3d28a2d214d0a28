#pragma once

// The connection's repository advertisement: repos.json's repositories that
// exist and what the configured patterns find, sent on DaemonConnect and
// again (DaemonUpdateRepoPaths) whenever it went stale.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "daemon/hub/repo_advertisement.h"

namespace drav {

class DaemonConfig;
class IHubCalls;

class RepoPathsClient {
 public:
  static constexpr LogMessage kLogRepoPathUpdateFailed{240772266, LogLevel::kDebug, "LogRepoPathUpdateFailed",
                                                       "Failed to update repo paths on server"};

  // `config` and `registration_lock` (held by every registration) must
  // outlive the client.
  RepoPathsClient(IHubCalls& connection, const DaemonConfig& config, AsyncGate& registration_lock)
      : connection_(connection), config_(config), registration_lock_(registration_lock) {}

  // The fingerprint is taken before the paths are read.
  boost::asio::awaitable<RepoAdvertisement> BuildRepoAdvertisementAsync() const;
  // Sends a fresh advertisement under the registration lock; a failure is
  // logged and leaves the sent one as it was.
  boost::asio::awaitable<Result<void>> UpdateRepoPathsAsync();
  // The last advertisement the server took; none before the first.
  const std::optional<RepoAdvertisement>& sent_repo_advertisement() const { return sent_repo_advertisement_; }
  // The server took `advertisement` with a registration.
  void Sent(RepoAdvertisement advertisement) { sent_repo_advertisement_ = std::move(advertisement); }
  // The fingerprint of repos.json now; none when it cannot be read.
  std::optional<RepoStoreFingerprint> RepoStoreFingerprintNow() const;

 private:
  IHubCalls& connection_;
  const DaemonConfig& config_;
  AsyncGate& registration_lock_;
  std::optional<RepoAdvertisement> sent_repo_advertisement_;
};

}  // namespace drav
