#pragma once

// Answers the server's question where this machine has checkouts of a
// repository known by its owner and name: it gathers candidate
// directories, walks each up to its repository root, reads the root's
// origin with git and keeps the roots whose remote names the repository.
// Git runs only in roots the daemon may work in; origins, absent ones too,
// are cached for kCacheLifetime. It also finds an evaluated session's
// checkout by its repository hash, among the stored paths. Loop-only.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/git/git_runner.h"
#include "core/logging/log.h"
#include "eval/repo_eval_context_source.h"

namespace drav {

class DaemonConfig;
class RepoPathStore;

class RepoMatcher final : public IRepoCheckoutFinder {
 public:
  static constexpr std::chrono::seconds kCacheLifetime{60};
  static constexpr std::chrono::seconds kGitLimit{5};
  // Directories checked, the candidate included, on the way up to a root.
  static constexpr int kMaxWalk = 10;
  static constexpr LogMessage kLogCandidateFailed{1303867257, LogLevel::kDebug, "LogCandidateFailed",
                                                  "Failed to inspect candidate path {Path}"};
  static constexpr LogMessage kLogPersistedLoadFailed{1943052631, LogLevel::kDebug, "LogPersistedLoadFailed",
                                                      "Failed to load persisted RepoPathStore entries"};

  struct CacheEntry {
    Clock::SteadyTime expires;
    std::optional<std::string> normalized_remote;
    bool operator==(const CacheEntry&) const = default;
  };

  struct Options {
    // None: no stored paths are searched.
    std::shared_ptr<const RepoPathStore> store;
  };

  // `config`, `clock` and `git` must outlive the matcher; every git child
  // runs through `git`.
  RepoMatcher(const DaemonConfig& config, const Clock& clock, Logger logger, GitRunner& git, Options options);
  ~RepoMatcher();

  // The repository roots whose origin is `owner`/`repo` (letter case
  // ignored), in candidate order; "cancelled" when `cancel` fires.
  boost::asio::awaitable<Result<std::vector<std::string>>> FindAsync(std::string owner, std::string repo,
                                                                    std::vector<std::string> candidate_paths,
                                                                    CancelToken cancel, bool resolve_worktrees);

  // The first stored or allowed root whose origin hashes to `repo_hash`.
  boost::asio::awaitable<Result<std::optional<std::string>>> FindCheckoutAsync(std::string repo_hash,
                                                                               CancelToken cancel) override;

  boost::asio::awaitable<std::vector<std::string>> MergeCandidatesAsync(const std::vector<std::string>& candidate_paths);
  // The full path without a trailing "/"; none for a blank or unusable one.
  static std::optional<std::string> TryNormalize(std::string_view path);
  // The nearest directory holding ".git", at most kMaxWalk directories up.
  static std::optional<std::string> WalkUpToGitRoot(std::string_view directory);
  // The root's normalised origin (none: no usable origin); an error when
  // git cannot start (not cached) or for the caller's cancellation.
  boost::asio::awaitable<Result<std::optional<std::string>>> GetNormalizedOriginAsync(const std::string& root,
                                                                                     CancelToken cancel);
  void EvictExpired(Clock::SteadyTime now);
  size_t CacheSize() const { return cache_.size(); }

 private:
  struct RootOrigin {
    std::string root;
    std::string path;  // the origin's path after its host: "owner/repo"
  };
  // The allowed roots of `candidates`, each once, with their origins' paths.
  boost::asio::awaitable<Result<std::vector<RootOrigin>>> OriginsAsync(std::vector<std::string> candidates,
                                                                       CancelToken cancel, bool resolve_worktrees);
  boost::asio::awaitable<Result<std::optional<std::string>>> RunGitCaptureAsync(std::vector<std::string> arguments,
                                                                               std::string directory,
                                                                               CancelToken cancel);

  const DaemonConfig& config_;
  const Clock& clock_;
  Logger logger_;
  GitRunner& git_;
  Options options_;
  std::map<std::string, CacheEntry> cache_;
};

}  // namespace drav
