/*
 * Derives worktree paths, reduces paths to comparable keys, and uses those keys to serialise
 * changes to a repository's worktree metadata. EnterWorktreeMetadataGateAsync gets its key from
 * ResolveGateKeyAsync, which puts the git common directory through NormalizePathKey, and then
 * waits at the gate kept for that key in a process-wide map. PickWorktreeNameAsync gathers the
 * fetched review refs and the common directory first, then lets WorktreeNames::PickFree test
 * candidates against NameTakenInRepository. Picking a name does not enter the gate itself.
 */
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "core/base/ascii_text.h"
#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"
#include "daemon/worktrees/worktree_manager.h"
#include "daemon/worktrees/worktree_names.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The process-wide metadata gates, one per normalised key (letter case
// ignored); entries are never removed, so a gate outlives every permit.
AsyncGate& MetadataGateFor(const std::string& key) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<AsyncGate>> gates;
  // The mutex covers only the lookup and is released before anyone waits at the gate. The returned
  // reference stays valid while the map grows, since each gate has its own allocation.
  std::lock_guard guard(lock);
  std::unique_ptr<AsyncGate>& gate = gates[ToLowerAscii(key)];
  if (!gate) gate = std::make_unique<AsyncGate>();
  return *gate;
}

// Answers whether a name is in use in one of four places: as a checkout, as a claim beside it, as
// a fetched review ref, or in git's own worktree records. The refs are a set taken beforehand,
// while the file system is looked at on each call.
class NameTakenInRepository final : public INameTaken {
 public:
  NameTakenInRepository(std::string root, std::set<std::string> fetched, std::optional<std::string> common_dir)
      : root_(std::move(root)), fetched_(std::move(fetched)), common_dir_(std::move(common_dir)) {}
  bool IsTaken(const std::string& name) override {
    // An entry that cannot be examined counts as taken.
    auto present = [](const std::string& path) {
      Result<bool> there = WorktreeManager::IsPresentEntry(path);
      return !there || *there;
    };
    if (present(JoinPath(root_, name))) return true;
    if (present(JoinPath(root_, std::string(WorktreeManager::kClaimPrefix) + name))) return true;
    // The set holds lower-cased refs, so the candidate must be lower-cased too or a match would be
    // missed.
    if (fetched_.contains(ToLowerAscii(std::string(WorktreeManager::kReviewRefPrefix) + name))) return true;
    // Git's record of a worktree can outlast its directory, so a name may be taken here although
    // the root has no such entry.
    return common_dir_ && present(JoinPath(JoinPath(*common_dir_, "worktrees"), name));
  }

 private:
  std::string root_;
  std::set<std::string> fetched_;
  std::optional<std::string> common_dir_;
};

}  // namespace

std::string WorktreeManager::WorktreesRootFor(std::string_view repo) {
  return JoinPath(JoinPath(repo, ".brindaval"), "worktrees");
}

// Trailing slashes must go first: "/w/a/" gives "/w/a.vendor-state", beside the checkout, where
// plain appending would give "/w/a/.vendor-state" inside it.
std::string WorktreeManager::VendorStateRootFor(std::string_view checkout) {
  while (!checkout.empty() && checkout.back() == '/') checkout.remove_suffix(1);
  return std::string(checkout) + ".vendor-state";
}

std::optional<std::string> WorktreeManager::ResolveFirstLinkComponent(std::string_view path) {
  const std::vector<std::string> pieces = SplitPath(path);
  std::string walked = "/";
  for (size_t i = 0; i < pieces.size(); ++i) {
    walked = JoinPath(walked, pieces[i]);
    struct stat info {};
    if (::lstat(walked.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) continue;
    std::optional<std::string> target = FinalLinkTarget(walked);
    if (!target) continue;  // unreadable or looping: no link
    std::string result = *target;
    // The remaining pieces are appended unexamined: with /a/l linking to /b, "/a/l/x" becomes
    // "/b/x". A link further along takes another call, which is why NormalizePathKey loops.
    for (size_t rest = i + 1; rest < pieces.size(); ++rest) result = JoinPath(result, pieces[rest]);
    return FullPath(result);
  }
  return std::nullopt;
}

std::string WorktreeManager::NormalizePathKey(std::string_view path) {
  std::string current = FullPath(path);
  if (!IsAbsolutePath(current)) return std::string(path);
  // The bound makes the loop end even if links keep leading to new ones; the path reached by then
  // is used as the key.
  for (int i = 0; i < kMaxKeyLinks; ++i) {
    std::optional<std::string> next = ResolveFirstLinkComponent(current);
    if (!next) break;
    current = *next;
  }
  std::string trimmed = current;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // The root trims to nothing, so "/" is returned as it was.
  return trimmed.empty() ? current : trimmed;
}

Result<bool> WorktreeManager::IsPresentEntry(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  // ENOTDIR means a parent is not a directory, so nothing can exist at the path. Other failures
  // leave the answer open and are returned as errors.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Error::FromErrno(errno, "Cannot examine", path);
}

asio::awaitable<Result<std::string>> WorktreeManager::ResolveGateKeyAsync(std::string repo) {
  Result<std::optional<std::string>> common = co_await identity_.ResolveGitCommonDirAsync(repo);
  if (!common) co_return common.error();
  // Linked worktrees share their repository's common directory and therefore one key; without a
  // common directory the given path serves instead.
  co_return NormalizePathKey(common->value_or(repo));
}

asio::awaitable<Result<AsyncGate::Permit>> WorktreeManager::EnterWorktreeMetadataGateAsync(std::string repo) {
  Result<std::string> key = co_await ResolveGateKeyAsync(std::move(repo));
  if (!key) co_return key.error();
  std::optional<AsyncGate::Permit> permit = co_await MetadataGateFor(*key).EnterAsync();
  if (!permit) co_return Error::Cancelled();
  co_return std::move(*permit);
}

asio::awaitable<Result<std::set<std::string>>> WorktreeManager::ListFetchedRefsAsync(std::string repo) {
  GitRunSpec spec{.directory = repo, .timeout = GitRunner::kGitTimeout};
  std::string prefix(kReviewRefPrefix);
  // Turns the prefix into "refs/drav/review", which for-each-ref matches up to a slash, listing
  // the refs below it.
  prefix.pop_back();
  Result<GitCaptureResult> listed = co_await git_.RunGitCaptureResult(spec, {"for-each-ref", "--format=%(refname)", prefix});
  if (!listed) co_return listed.error();
  if (listed->exit_code != 0) {
    co_return Error::Make(ErrorReason::kInvalidOperation, "git for-each-ref failed: " + GitRunner::GitFailureDetail(
                                                                                       listed->stderr_text,
                                                                                       listed->stdout_text));
  }
  std::set<std::string> refs;
  size_t at = 0;
  const std::string& text = listed->stdout_text;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view entry = TrimAscii(std::string_view(text).substr(at, end - at));
    if (!entry.empty()) refs.insert(ToLowerAscii(entry));
    at = end + 1;
  }
  co_return refs;
}

asio::awaitable<Result<std::string>> WorktreeManager::PickWorktreeNameAsync(std::string repo,
                                                                           std::string worktrees_root,
                                                                           INameRandom* random) {
  Result<std::optional<std::string>> common = co_await identity_.ResolveGitCommonDirAsync(repo);
  if (!common) co_return common.error();
  std::set<std::string> fetched;
  // Without a common directory there is no repository to list refs from, so the set stays empty
  // and only the worktrees root is checked.
  if (*common) {
    Result<std::set<std::string>> refs = co_await ListFetchedRefsAsync(repo);
    if (!refs) co_return refs.error();
    fetched = std::move(*refs);
  }
  NameTakenInRepository taken(std::move(worktrees_root), std::move(fetched), *common);
  co_return WorktreeNames::PickFree(taken, random);
}

}  // namespace drav
