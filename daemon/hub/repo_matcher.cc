#include "daemon/hub/repo_matcher.h"

#include <sys/stat.h>

#include <exception>
#include <set>

#include <fmt/format.h>

#include "core/base/ascii_text.h"
#include "core/base/utf8.h"
#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/git/git_repository.h"
#include "core/git/git_url_parser.h"
#include "core/repo/repo_keys.h"
#include "core/repo/repo_path_store.h"
#include "daemon/config/daemon_config.h"

namespace drav {

namespace asio = boost::asio;

namespace {

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

RepoMatcher::RepoMatcher(const DaemonConfig& config, const Clock& clock, Logger logger, GitRunner& git,
                         Options options)
    : config_(config), clock_(clock), logger_(std::move(logger)), git_(git), options_(std::move(options)) {}

RepoMatcher::~RepoMatcher() = default;

std::optional<std::string> RepoMatcher::TryNormalize(std::string_view path) {
  if (TrimAscii(path).empty()) return std::nullopt;
  std::string full = FullPath(path);
  if (full.empty() || full.front() != '/') return std::nullopt;
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

std::optional<std::string> RepoMatcher::WalkUpToGitRoot(std::string_view directory) {
  std::string current(directory);
  if (!IsExistingDirectory(current)) return std::nullopt;
  for (int checked = 0; checked < kMaxWalk; ++checked) {
    if (Exists(JoinPath(current, ".git"))) return current;
    const std::string parent = ParentPath(current);
    if (parent.empty() || parent == current) return std::nullopt;
    current = parent;
  }
  return std::nullopt;
}

asio::awaitable<std::vector<std::string>> RepoMatcher::MergeCandidatesAsync(
    const std::vector<std::string>& candidate_paths) {
  std::vector<std::string> texts = candidate_paths;
  if (options_.store) {
    try {
      std::vector<std::string> stored = co_await options_.store->GetSortedPathsAsync();
      texts.insert(texts.end(), stored.begin(), stored.end());
    } catch (const std::exception& e) {
      logger_.LogText(kLogPersistedLoadFailed.level, kLogPersistedLoadFailed.event_id,
                      fmt::format("{}\n{}", kLogPersistedLoadFailed.text_template, EscapeLogText(e.what())));
    }
  }
  for (const std::string& pattern : config_.agents.allowed_repos) {
    std::string_view trimmed = pattern;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '*')) trimmed.remove_suffix(1);
    texts.emplace_back(trimmed);
  }
  std::vector<std::string> merged;
  std::set<std::string> seen;
  for (const std::string& text : texts) {
    std::optional<std::string> normalized = TryNormalize(text);
    if (normalized && seen.insert(*normalized).second) merged.push_back(std::move(*normalized));
  }
  co_return merged;
}

void RepoMatcher::EvictExpired(Clock::SteadyTime now) {
  std::erase_if(cache_, [now](const auto& entry) { return entry.second.expires <= now; });
}

asio::awaitable<Result<std::optional<std::string>>> RepoMatcher::RunGitCaptureAsync(std::vector<std::string> arguments,
                                                                                    std::string directory,
                                                                                    CancelToken cancel) {
  GitRunSpec spec;
  spec.directory = std::move(directory);
  spec.timeout = kGitLimit;
  spec.max_output_bytes = 64 * 1024;
  Result<std::string> run = co_await git_.RunGitCaptureBytes(std::move(spec), cancel, std::move(arguments));
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  if (!run) {
    // A git that cannot start is not an answer about the repository.
    if (run.error().Is(ErrorReason::kNotFound) || run.error().system) {
      co_return Error::Make(ErrorReason::kIo, "git could not run: " + run.error().system.message());
    }
    co_return std::optional<std::string>();
  }
  if (TrimAscii(*run).empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(json::ToValidUtf8(*run));
}

asio::awaitable<Result<std::optional<std::string>>> RepoMatcher::GetNormalizedOriginAsync(const std::string& root,
                                                                                         CancelToken cancel) {
  const Clock::SteadyTime now = clock_.SteadyNow();
  if (auto cached = cache_.find(root); cached != cache_.end() && cached->second.expires > now) {
    co_return cached->second.normalized_remote;
  }
  Result<std::optional<std::string>> output =
      co_await RunGitCaptureAsync({"remote", "get-url", "origin"}, root, cancel);
  if (!output) co_return output.error();
  std::optional<std::string> normalized;
  if (*output) normalized = GitUrlParser::NormalizeRemoteUrl(TrimAscii(**output));
  cache_[root] = CacheEntry{now + kCacheLifetime, normalized};
  EvictExpired(now);
  co_return normalized;
}

asio::awaitable<Result<std::vector<RepoMatcher::RootOrigin>>> RepoMatcher::OriginsAsync(
    std::vector<std::string> candidates, CancelToken cancel, bool resolve_worktrees) {
  std::vector<RootOrigin> origins;
  std::set<std::string> seen;
  for (const std::string& candidate : candidates) {
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    std::optional<std::string> root = WalkUpToGitRoot(candidate);
    if (!root) continue;
    if (resolve_worktrees) root = GitRepository::ResolveMainRepoRoot(*root);
    std::string key = *root;
    if (resolve_worktrees) {
      Result<std::string> real = CanonicalPath::RealPath(FullPath(*root));
      if (real) key = *real;
    }
    if (!seen.insert(key).second) continue;
    // Only where the daemon may work: a server-named path is outside input.
    if (!config_.IsRepoAllowed(*root)) continue;
    Result<std::optional<std::string>> origin = co_await GetNormalizedOriginAsync(*root, cancel);
    if (!origin) {
      if (cancel.IsCancelled()) co_return Error::Cancelled();
      if (logger_.IsEnabled(kLogCandidateFailed.level)) {
        logger_.LogText(kLogCandidateFailed.level, kLogCandidateFailed.event_id,
                        fmt::format("{}\n{}", FormatLogTemplate(kLogCandidateFailed.text_template, {candidate}),
                                    EscapeLogText(origin.error().message)));
      }
      continue;
    }
    if (!*origin) continue;
    std::optional<std::string> path = GitUrlParser::PathAfterHost(**origin);
    if (path) origins.push_back({*root, std::move(*path)});
  }
  co_return origins;
}

asio::awaitable<Result<std::vector<std::string>>> RepoMatcher::FindAsync(std::string owner, std::string repo,
                                                                         std::vector<std::string> candidate_paths,
                                                                         CancelToken cancel, bool resolve_worktrees) {
  const std::string target = owner + "/" + repo;
  std::vector<std::string> candidates = co_await MergeCandidatesAsync(candidate_paths);
  Result<std::vector<RootOrigin>> origins = co_await OriginsAsync(std::move(candidates), cancel, resolve_worktrees);
  if (!origins) co_return origins.error();
  std::vector<std::string> matches;
  for (const RootOrigin& origin : *origins) {
    if (EqualsIgnoreAsciiCase(origin.path, target)) matches.push_back(origin.root);
  }
  co_return matches;
}

asio::awaitable<Result<std::optional<std::string>>> RepoMatcher::FindCheckoutAsync(std::string repo_hash,
                                                                                   CancelToken cancel) {
  std::vector<std::string> candidates = co_await MergeCandidatesAsync({});
  Result<std::vector<RootOrigin>> origins = co_await OriginsAsync(std::move(candidates), cancel, false);
  if (!origins) co_return origins.error();
  for (const RootOrigin& origin : *origins) {
    // The hash is over "owner/repo" whole, so where the path is split does
    // not matter (nested groups included).
    const size_t slash = origin.path.find('/');
    if (slash == std::string::npos) continue;
    if (RepoHashHelper::ComputeRepoHash(std::string_view(origin.path).substr(0, slash),
                                        std::string_view(origin.path).substr(slash + 1)) == repo_hash) {
      co_return std::optional<std::string>(origin.root);
    }
  }
  co_return std::optional<std::string>();
}

}  // namespace drav
