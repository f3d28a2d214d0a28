#pragma once

// The repository a recorded session works in, as it travels to the server:
// git's user, the origin remote and its owner and name, the current branch
// and, when asked for, that branch's open pull request. Stateless; nothing
// is thrown or logged, and a directory that yields nothing is none.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/json/json.h"
#include "recording/housekeeping/command_runner.h"
#include "recording/housekeeping/git_provider_router.h"
#include "recording/housekeeping/pull_request_detectors.h"
#include "recording/housekeeping/time_allowance.h"

namespace drav {

// The slowly changing facts of one working directory, kept for an hour in
// "cache/<first 16 hex of SHA-256 of the directory as given>.json". The
// branch and the pull request are never kept.
struct GitCacheEntry {
  static constexpr int32_t kSchemaVersion = 4;

  std::optional<std::string> user_name;
  std::optional<std::string> user_email;
  // None for a repository identified without a remote.
  std::optional<std::string> remote_url;
  std::optional<std::string> host;
  int32_t schema_version = 0;
  // A "local~" identity for a remote-less repository.
  std::optional<std::string> owner;
  std::optional<std::string> repo_name;
  json::DateTimeOffset cached_at;

  bool operator==(const GitCacheEntry&) const = default;
  static constexpr auto kJson = json::Record(
      "GitCacheEntry", json::Member("user_name", &GitCacheEntry::user_name),
      json::Member("user_email", &GitCacheEntry::user_email), json::Member("remote_url", &GitCacheEntry::remote_url),
      json::Member("host", &GitCacheEntry::host), json::Member("schema_version", &GitCacheEntry::schema_version),
      json::Member("owner", &GitCacheEntry::owner), json::Member("repo_name", &GitCacheEntry::repo_name),
      json::Member("cached_at", &GitCacheEntry::cached_at));
};

class RepositoryDetection {
 public:
  static constexpr std::chrono::seconds kCommandLimit{5};
  static constexpr std::chrono::seconds kPullRequestLimit{2};
  static constexpr std::chrono::hours kCacheLifetime{1};

  // The directory's repository facts, every git question bounded by 5 s
  // (the budget, when given, clamped to that) and the pull-request lookup by
  // 2 s (what is left of the budget, clamped). A budget that is not positive
  // gives none at once; so does a directory with neither a branch nor an
  // origin. A repository without a usable remote takes its "local~"
  // identity only when every server in use accepts one.
  static boost::asio::awaitable<std::optional<RepositoryPayload>> DetectRepositoryAsync(
      GitProviderRouter& router, const ConfigRoot& config_root, std::string cwd, const Clock& clock,
      std::optional<std::chrono::milliseconds> budget, bool detect_pull_request, CommandRunner& runner);

  static std::string GetCachePath(const ConfigRoot& config_root, std::string_view cwd);
  // None for a missing, unreadable or unparsable file, another schema
  // version, or an entry more than an hour old (exactly an hour is valid).
  static std::optional<GitCacheEntry> LoadCache(const ConfigRoot& config_root, std::string_view cwd,
                                                const Clock& clock);
  // 0600 in an owner-only folder; a failure only means nothing is kept.
  static void SaveCache(const ConfigRoot& config_root, std::string_view cwd, const GitCacheEntry& entry);

  // The open request of `branch` within `allowance`: the router decides the
  // provider (its probe may use the whole allowance); for GitHub the
  // current branch's request, then the tracked upstream's, then the history
  // match, the first answer winning.
  static boost::asio::awaitable<std::optional<PrInfo>> ResolveAndDetectPrAsync(
      GitProviderRouter& router, std::string host, std::optional<std::string> owner, std::optional<std::string> name,
      std::optional<std::string> branch, std::string cwd, std::chrono::milliseconds allowance, CommandRunner& runner,
      const Clock& clock);
  static boost::asio::awaitable<std::optional<PrInfo>> DetectTrackedGitHubPrAsync(
      std::string host, std::optional<std::string> owner, std::optional<std::string> name,
      std::optional<std::string> branch, std::string cwd, const TimeAllowance& remaining, CommandRunner& runner);
};

}  // namespace drav
