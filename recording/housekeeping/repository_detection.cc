#include "recording/housekeeping/repository_detection.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/async/await_all.h"
#include "core/base/ascii_text.h"
#include "core/base/sha256_hex.h"
#include "core/config/profile_resolution.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"
#include "core/git/git_repository.h"
#include "core/git/git_url_parser.h"
#include "core/json/codec.h"
#include "core/repo/repo_keys.h"

namespace drav {

namespace asio = boost::asio;
using std::chrono::milliseconds;

asio::awaitable<std::optional<PrInfo>> RepositoryDetection::ResolveAndDetectPrAsync(
    GitProviderRouter& router, std::string host, std::optional<std::string> owner, std::optional<std::string> name,
    std::optional<std::string> branch, std::string cwd, milliseconds allowance, CommandRunner& runner,
    const Clock& clock) {
  if (allowance <= milliseconds::zero()) co_return std::nullopt;
  const TimeAllowance remaining(clock, allowance);
  const GitProviderKind kind = co_await router.ResolveAsync(host, cwd, allowance, runner);
  const milliseconds r = remaining.Remaining();
  if (r <= milliseconds::zero()) co_return std::nullopt;
  const bool named = owner.has_value() && name.has_value();
  switch (kind) {
    case GitProviderKind::kGitHub: {
      if (std::optional<PrInfo> current = co_await GitHubPrDetector::DetectAsync(cwd, r, runner)) co_return current;
      if (std::optional<PrInfo> tracked =
              co_await DetectTrackedGitHubPrAsync(host, owner, name, branch, cwd, remaining, runner)) {
        co_return tracked;
      }
      if (!named) co_return std::nullopt;
      co_return co_await GitHubPrDetector::DetectForHistoryAsync(host, *owner, *name, cwd, remaining, runner);
    }
    case GitProviderKind::kGitLab:
      if (!named) co_return std::nullopt;
      co_return co_await GitLabPrDetector::DetectAsync(host, *owner, *name, branch, cwd, r, runner);
    case GitProviderKind::kUnknown:
      break;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<PrInfo>> RepositoryDetection::DetectTrackedGitHubPrAsync(
    std::string host, std::optional<std::string> owner, std::optional<std::string> name,
    std::optional<std::string> branch, std::string cwd, const TimeAllowance& remaining, CommandRunner& runner) {
  if (!owner || !name) co_return std::nullopt;
  const std::optional<std::string> upstream =
      co_await TrackedBranch::ResolveAsync(branch, host, *owner, *name, cwd, remaining, runner);
  if (!upstream) co_return std::nullopt;
  const milliseconds left = remaining.Remaining();
  if (left <= milliseconds::zero()) co_return std::nullopt;
  co_return co_await GitHubPrDetector::DetectForBranchAsync(host, owner, name, upstream, cwd, left, runner);
}

}  // namespace drav

namespace drav {

namespace {

bool IsLocalOwner(const std::optional<std::string>& owner) {
  return owner && StartsWithIgnoreAsciiCase(*owner, "local~");
}

bool AcceptedEverywhere(const ConfigRoot& config_root) {
  return LocalRepositorySupport::AcceptedEverywhere(config_root, ProfileOverrides::FromEnvironment().url);
}

milliseconds Clamp(milliseconds value, milliseconds high) {
  return std::clamp(value, milliseconds::zero(), high);
}

// The cached entry for cwd, or none when the repository gained a remote
// since a remote-less entry was written.
std::optional<GitCacheEntry> LoadCurrentCache(const ConfigRoot& config_root, const std::string& cwd,
                                              const Clock& clock) {
  std::optional<GitCacheEntry> entry = RepositoryDetection::LoadCache(config_root, cwd, clock);
  if (entry && !entry->remote_url && (!entry->owner || IsLocalOwner(entry->owner))) {
    // The repository gained a remote since the entry was written.
    if (GitUrlParser::ParseRemoteUrl(GitRepository::OriginUrl(cwd))) entry.reset();
  }
  return entry;
}

asio::awaitable<RepositoryPayload> PayloadFromCache(const GitCacheEntry& entry, const ConfigRoot& config_root,
                                                    const std::string& cwd, milliseconds limit, CommandRunner& runner) {
  RepositoryPayload payload;
  payload.branch = GitRepository::ShowCurrentBranch(cwd);
  if (!payload.branch) payload.branch = co_await runner.RunAsync("git", {"branch", "--show-current"}, cwd, limit);
  payload.user_name = entry.user_name;
  payload.user_email = entry.user_email;
  payload.remote_url = entry.remote_url;
  payload.host = entry.host;
  payload.owner = entry.owner;
  payload.repo_name = entry.repo_name;
  if (IsLocalOwner(payload.owner) && !AcceptedEverywhere(config_root)) {
    payload.owner.reset();
    payload.repo_name.reset();
  }
  co_return payload;
}

// Without an owner and name from the remote, a repository accepted as local
// is named by its local identity and has no remote.
void NameLocalRepository(RepositoryPayload& payload, const ConfigRoot& config_root, const std::string& cwd) {
  if ((!payload.owner || !payload.repo_name) && AcceptedEverywhere(config_root)) {
    if (std::optional<LocalRepositoryIdentity> local = LocalRepository::Of(config_root, cwd)) {
      payload.owner = local->id;
      payload.repo_name = local->name;
      payload.remote_url.reset();
      payload.host.reset();
    }
  }
}

// What git says of cwd; none when it has neither a branch nor a remote.
asio::awaitable<std::optional<RepositoryPayload>> PayloadFromGit(const ConfigRoot& config_root, const std::string& cwd,
                                                                 milliseconds limit, CommandRunner& runner) {
  std::vector<asio::awaitable<std::optional<std::string>>> questions;
  questions.push_back(runner.RunAsync("git", {"branch", "--show-current"}, cwd, limit));
  questions.push_back(runner.RunAsync("git", {"config", "user.name"}, cwd, limit));
  questions.push_back(runner.RunAsync("git", {"config", "user.email"}, cwd, limit));
  questions.push_back(runner.RunAsync("git", {"remote", "get-url", "origin"}, cwd, limit));
  std::vector<std::optional<std::string>> answers = co_await AwaitAll(std::move(questions));
  RepositoryPayload payload;
  payload.branch = answers[0] ? std::move(answers[0]) : GitRepository::ShowCurrentBranch(cwd);
  payload.user_name = std::move(answers[1]);
  payload.user_email = std::move(answers[2]);
  payload.remote_url = answers[3] ? std::move(answers[3]) : GitRepository::OriginUrl(cwd);
  if (!payload.branch && !payload.remote_url) co_return std::nullopt;
  if (std::optional<RemoteOwnerRepo> parsed = GitUrlParser::ParseRemoteUrl(payload.remote_url)) {
    payload.owner = parsed->owner;
    payload.repo_name = parsed->repo;
  }
  if (payload.remote_url) payload.host = RemoteMatcher::ExtractHost(payload.remote_url);
  NameLocalRepository(payload, config_root, cwd);
  co_return payload;
}

void SaveCacheOf(const RepositoryPayload& payload, const ConfigRoot& config_root, const std::string& cwd,
                 const Clock& clock) {
  GitCacheEntry fresh;
  fresh.user_name = payload.user_name;
  fresh.user_email = payload.user_email;
  fresh.remote_url = payload.remote_url;
  fresh.host = payload.host;
  fresh.schema_version = GitCacheEntry::kSchemaVersion;
  fresh.owner = payload.owner;
  fresh.repo_name = payload.repo_name;
  fresh.cached_at = json::DateTimeOffset::FromSystemTime(clock.UtcNow());
  RepositoryDetection::SaveCache(config_root, cwd, fresh);
}

asio::awaitable<void> AddPullRequest(RepositoryPayload& payload, GitProviderRouter& router, const std::string& cwd,
                                     milliseconds allowance, CommandRunner& runner, const Clock& clock) {
  if (std::optional<PrInfo> pr = co_await RepositoryDetection::ResolveAndDetectPrAsync(
          router, *payload.host, payload.owner, payload.repo_name, payload.branch, cwd, allowance, runner, clock)) {
    payload.pr_number = pr->number;
    payload.pr_title = std::move(pr->title);
    payload.pr_url = std::move(pr->url);
    payload.pr_head_ref = std::move(pr->head_ref);
  }
}

asio::awaitable<std::optional<RepositoryPayload>> Detect(GitProviderRouter& router, const ConfigRoot& config_root,
                                                          std::string cwd, const Clock& clock,
                                                          std::optional<milliseconds> budget,
                                                          bool detect_pull_request, CommandRunner& runner) {
  const TimeAllowance since_start(clock, budget.value_or(milliseconds::zero()));
  const milliseconds limit =
      budget ? Clamp(*budget, RepositoryDetection::kCommandLimit) : milliseconds(RepositoryDetection::kCommandLimit);

  RepositoryPayload payload;
  if (std::optional<GitCacheEntry> entry = LoadCurrentCache(config_root, cwd, clock)) {
    payload = co_await PayloadFromCache(*entry, config_root, cwd, limit, runner);
  } else {
    std::optional<RepositoryPayload> asked = co_await PayloadFromGit(config_root, cwd, limit, runner);
    if (!asked) co_return std::nullopt;
    payload = std::move(*asked);
    SaveCacheOf(payload, config_root, cwd, clock);
  }

  const milliseconds allowance =
      budget ? Clamp(since_start.Remaining(), RepositoryDetection::kPullRequestLimit)
             : milliseconds(RepositoryDetection::kPullRequestLimit);
  if (detect_pull_request && allowance > milliseconds::zero() && payload.host) {
    co_await AddPullRequest(payload, router, cwd, allowance, runner, clock);
  }
  co_return payload;
}

}  // namespace

asio::awaitable<std::optional<RepositoryPayload>> RepositoryDetection::DetectRepositoryAsync(
    GitProviderRouter& router, const ConfigRoot& config_root, std::string cwd, const Clock& clock,
    std::optional<milliseconds> budget, bool detect_pull_request, CommandRunner& runner) {
  if (budget && *budget <= milliseconds::zero()) co_return std::nullopt;
  try {
    co_return co_await Detect(router, config_root, std::move(cwd), clock, budget, detect_pull_request, runner);
  } catch (const std::exception&) {
    // A session without repository facts is still recorded.
  }
  co_return std::nullopt;
}

std::string RepositoryDetection::GetCachePath(const ConfigRoot& config_root, std::string_view cwd) {
  return config_root.Path({"cache", Sha256Hex(cwd).substr(0, 16) + ".json"});
}

std::optional<GitCacheEntry> RepositoryDetection::LoadCache(const ConfigRoot& config_root, std::string_view cwd,
                                                            const Clock& clock) {
  const std::string path = GetCachePath(config_root, cwd);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return std::nullopt;
  Result<GitCacheEntry> entry = json::Read<GitCacheEntry>(*text);
  if (!entry || entry->schema_version != GitCacheEntry::kSchemaVersion) return std::nullopt;
  const int64_t age_nanos =
      json::DateTimeOffset::FromSystemTime(clock.UtcNow()).ToUnixNanos() - entry->cached_at.ToUnixNanos();
  if (age_nanos > std::chrono::duration_cast<std::chrono::nanoseconds>(kCacheLifetime).count()) return std::nullopt;
  return std::move(*entry);
}

void RepositoryDetection::SaveCache(const ConfigRoot& config_root, std::string_view cwd, const GitCacheEntry& entry) {
  Result<std::string> text = json::Write(entry);
  if (!text) return;
  const std::string path = GetCachePath(config_root, cwd);
  if (!OwnerOnlyDirectory::Ensure(std::filesystem::path(path).parent_path().string())) return;
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  options.sync = false;  // a cache: a lost entry is only asked again
  (void)WriteFileAtomic(path, *text, options);
}

}  // namespace drav

DRAV_JSON_INSTANTIATE(GitCacheEntry)
