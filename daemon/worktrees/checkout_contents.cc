/*
 * Asks git what removing a checkout would lose and answers with a short phrase, or with nothing
 * when no loss was found. A worktree is asked in a fixed order: changed files, then commits on
 * HEAD and an owned branch, then commits found only in the HEAD reflog; the first hit ends the
 * search. A query that ran but gave no usable answer mostly becomes a phrase too, so the checkout
 * counts as holding work, while a git command that could not be run comes back as an error.
 */
#include "daemon/worktrees/checkout_contents.h"

#include <sys/stat.h>

#include <charconv>
#include <set>

#include "core/base/ascii_text.h"
#include "core/fs/path_safety.h"
#include "core/git/git_porcelain.h"
#include "daemon/worktrees/contained_tree.h"
#include "daemon/worktrees/daemon_written_files.h"
#include "daemon/worktrees/worktree_layout.h"

namespace drav {

namespace asio = boost::asio;

namespace {

GitRunSpec UnsavedWorkSpec(std::string directory) {
  return GitRunSpec{.directory = std::move(directory), .timeout = GitRunner::kGitTimeout, .contained = true};
}

// Accepts the text only when, once trimmed, all of it is one number that fits int32_t: "12\n"
// gives 12, while "", "12 x" and "3000000000" give none.
std::optional<int32_t> ParseCount(std::string_view text) {
  text = TrimAscii(text);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool IsDirectoryNoFollow(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string CountPhrase(int64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

asio::awaitable<std::optional<std::string>> CheckoutContents::IgnoredFilesAsync(std::string checkout) {
  constexpr size_t kNamed = 20;
  if (!IsDirectoryNoFollow(checkout)) co_return std::nullopt;
  // `--directory` folds a wholly ignored directory into one entry, so a large build tree takes up
  // one name and not thousands.
  Result<GitCaptureResult> listed = co_await git_.RunGitCaptureResult(
      UnsavedWorkSpec(checkout), {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"});
  if (!listed || listed->exit_code != 0) co_return std::nullopt;
  std::vector<std::string_view> names;
  std::string_view rest = listed->stdout_text;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    if (end != 0) names.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (names.empty()) co_return std::nullopt;
  std::string line;
  for (size_t i = 0; i < names.size() && i < kNamed; ++i) {
    if (!line.empty()) line += ", ";
    line += names[i];
  }
  // With 23 names the line lists the first 20 and ends in "and 3 more".
  if (names.size() > kNamed) line += " and " + CountPhrase(static_cast<int64_t>(names.size() - kNamed), "more", "more");
  co_return line;
}

asio::awaitable<Result<std::optional<std::string>>> CheckoutContents::UnsavedWorkAsync(WorktreeInfo worktree) {
  if (!IsDirectoryNoFollow(worktree.path)) co_return std::optional<std::string>();
  Result<std::optional<std::string>> reason = co_await UnsavedWorkReadAsync(std::move(worktree));
  // This one error becomes a phrase, so the caller sees a checkout with unsaved work; other errors
  // pass through unchanged.
  if (!reason && reason.error().Is(kGitConfigTransportReason)) {
    co_return std::optional<std::string>("its git state could not be read safely");
  }
  co_return reason;
}

asio::awaitable<Result<std::optional<std::string>>> CheckoutContents::UnsavedWorkReadAsync(WorktreeInfo worktree) {
  using Reason = std::optional<std::string>;
  const GitRunSpec spec = UnsavedWorkSpec(worktree.path);
  Result<GitCaptureResult> status =
      co_await git_.RunGitCaptureResult(spec, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  if (!status) co_return status.error();
  if (status->exit_code != 0) co_return Reason("its git status could not be read");
  Result<GitCaptureResult> listed = co_await git_.RunGitCaptureResult(spec, {"ls-files", "-t", "-z"});
  if (!listed) co_return listed.error();
  if (listed->exit_code != 0) co_return Reason("its git index could not be read");
  // Git exits non-zero with empty output when the key is unset, so the exit code is not tested and
  // the comparison with "true" below falls back to case-sensitive.
  Result<GitCaptureResult> ignore_case =
      co_await git_.RunGitCaptureResult(spec, {"config", "--type=bool", "core.ignorecase"});
  if (!ignore_case) co_return ignore_case.error();
  Result<std::optional<StampMap>> baseline = DaemonWrittenFiles::ReadDaemonBaseline(worktree.path);
  if (!baseline) co_return baseline.error();
  int64_t changes = 0;
  for (const PorcelainEntry& entry : GitPorcelain::ParseZ(status->stdout_text)) {
    if (!DaemonWrittenFiles::IsDaemonEdit(worktree, *baseline, entry)) ++changes;
  }
  // Git status leaves out edits to index entries marked skip-worktree, so those are found through
  // the `ls-files -t` listing and added to the count.
  changes += DaemonWrittenFiles::HiddenEdits(worktree.path, *baseline, listed->stdout_text,
                                             TrimAscii(ignore_case->stdout_text) == "true");
  if (changes > 0) co_return Reason(CountPhrase(changes, "uncommitted change", "uncommitted changes"));

  const std::string branch = worktree.BranchName();
  const bool own_branch = worktree.owns_branch && !branch.empty();
  const std::string branch_ref = "refs/heads/" + branch;
  bool branch_exists = false;
  if (own_branch) {
    Result<bool> exists = co_await RefExistsAsync(worktree.path, branch_ref);
    if (!exists) co_return exists.error();
    branch_exists = *exists;
  }
  std::vector<std::string> exclusions;
  // The checkout's own branch must not vouch for its own commits. Git applies `--exclude` to the
  // next `--branches`, so it has to come first. With two new commits on an owned branch above
  // main, the count is 2; without the exclusion it would be 0.
  if (own_branch) exclusions.push_back("--exclude=" + branch);
  exclusions.insert(exclusions.end(), {"--branches", "--remotes", "--tags"});
  if (worktree.fetched_ref && !worktree.fetched_ref->empty()) {
    // rev-list fails on a name that does not resolve, which would turn a missing fetched ref into
    // "could not be read", so its existence is settled first.
    Result<bool> exists = co_await RefExistsAsync(worktree.path, *worktree.fetched_ref);
    if (!exists) co_return exists.error();
    if (*exists) exclusions.push_back(*worktree.fetched_ref);
  }
  std::vector<std::string> query{"rev-list", "--count", "HEAD"};
  // HEAD may have moved off the owned branch, so the branch tip is counted as well.
  if (branch_exists) query.push_back(branch_ref);
  // What follows `--not` is subtracted, so HEAD and the owned branch must stand before it and the
  // refs that keep commits after it.
  query.push_back("--not");
  query.insert(query.end(), exclusions.begin(), exclusions.end());
  Result<GitCaptureResult> counted = co_await git_.RunGitCaptureResult(spec, query);
  if (!counted) co_return counted.error();
  const std::optional<int32_t> commits = counted->exit_code == 0 ? ParseCount(counted->stdout_text) : std::nullopt;
  if (!commits) co_return Reason("its commits could not be read");
  if (*commits > 0) co_return Reason(CountPhrase(*commits, "commit", "commits") + " on no other branch or remote");
  co_return co_await LeftBehindCommitsAsync(worktree.path, std::move(exclusions));
}

// Finds commits HEAD once stood on, for example before a reset, that the exclusions do not reach.
// Asking in groups of kReflogChunk bounds the argument list: 450 ids make groups of 200, 200 and
// 50. The number reported is that of the first group with a hit, not a total over the reflog.
asio::awaitable<Result<std::optional<std::string>>> CheckoutContents::LeftBehindCommitsAsync(
    std::string directory, std::vector<std::string> exclusions) {
  using Reason = std::optional<std::string>;
  const GitRunSpec spec = UnsavedWorkSpec(directory);
  Result<GitCaptureResult> reflog =
      co_await git_.RunGitCaptureResult(spec, {"log", "--walk-reflogs", "--format=%H", "HEAD"});
  if (!reflog) co_return reflog.error();
  if (reflog->exit_code != 0) co_return Reason("its history could not be read");
  std::vector<std::string> commits;
  std::set<std::string> seen;
  const std::string& text = reflog->stdout_text;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string id(TrimAscii(std::string_view(text).substr(at, end - at)));
    at = end + 1;
    // The reflog repeats a commit each time HEAD returns to it; the set drops the repeats while
    // the vector keeps the log's order.
    if (!id.empty() && seen.insert(id).second) commits.push_back(id);
  }
  for (size_t start = 0; start < commits.size(); start += kReflogChunk) {
    std::vector<std::string> query{"rev-list", "--count"};
    const size_t stop = std::min(commits.size(), start + kReflogChunk);
    query.insert(query.end(), commits.begin() + static_cast<ptrdiff_t>(start),
                 commits.begin() + static_cast<ptrdiff_t>(stop));
    query.push_back("--not");
    query.insert(query.end(), exclusions.begin(), exclusions.end());
    Result<GitCaptureResult> counted = co_await git_.RunGitCaptureResult(spec, query);
    if (!counted) co_return counted.error();
    const std::optional<int32_t> count = counted->exit_code == 0 ? ParseCount(counted->stdout_text) : std::nullopt;
    if (!count) co_return Reason("its commits could not be read");
    if (*count > 0) {
      co_return Reason(CountPhrase(*count, "commit", "commits") + " left behind on no branch or remote");
    }
  }
  co_return Reason();
}

// `^{commit}` makes git peel the ref, so a name that does not lead to a commit also answers false.
// Only a command that could not be run is an error.
asio::awaitable<Result<bool>> CheckoutContents::RefExistsAsync(std::string directory, std::string ref) {
  Result<GitCaptureResult> verified = co_await git_.RunGitCaptureResult(
      UnsavedWorkSpec(directory), {"rev-parse", "--verify", "--quiet", ref + "^{commit}"});
  if (!verified) co_return verified.error();
  co_return verified->exit_code == 0;
}

asio::awaitable<Result<std::optional<std::string>>> CheckoutContents::StandaloneUnsavedWorkAsync(std::string path) {
  using Reason = std::optional<std::string>;
  if (!IsDirectoryNoFollow(path)) co_return Reason();
  const GitRunSpec spec = UnsavedWorkSpec(path);
  Result<GitCaptureResult> status =
      co_await git_.RunGitCaptureResult(spec, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  if (!status) {
    if (status.error().Is(kGitConfigTransportReason)) co_return Reason("its git state could not be read safely");
    co_return status.error();
  }
  if (status->exit_code != 0) co_return Reason("its git status could not be read");
  // No daemon baseline is consulted for a standalone repository, so each status entry counts as a
  // change.
  const size_t changes = GitPorcelain::ParseZ(status->stdout_text).size();
  if (changes > 0)
    co_return Reason(CountPhrase(static_cast<int64_t>(changes), "uncommitted change", "uncommitted changes"));
  // Its refs die with it: every commit after the first is unsaved work.
  Result<GitCaptureResult> counted = co_await git_.RunGitCaptureResult(spec, {"rev-list", "--count", "--all"});
  if (!counted) co_return counted.error();
  const std::optional<int32_t> commits = counted->exit_code == 0 ? ParseCount(counted->stdout_text) : std::nullopt;
  if (!commits) co_return Reason("its commits could not be read");
  // Three commits in all are reported as "2 commits"; a repository with none passes as holding
  // nothing.
  if (*commits > 1) co_return Reason(CountPhrase(*commits - 1, "commit", "commits") + " on no other branch or remote");
  co_return Reason();
}

}  // namespace drav
