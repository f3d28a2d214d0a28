#pragma once

// A fixed idea of the repository an operation works on, and the small git
// queries worktree creation decides on. An operation pins the repository's
// canonical path once and re-checks path and common git directory right
// before every write; a rollback against a repository that moved is skipped.
// Also the one write into a user's repository outside a worktree: the
// info/exclude line that keeps the worktrees root out of `git status`.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/git/git_runner.h"
#include "core/logging/log.h"

namespace drav {

class RepositoryIdentity {
 public:
  static constexpr LogMessage kLogRootExclusionFailed{
      1435810602, LogLevel::kWarning, "LogRootExclusionFailed",
      "Could not add the worktree directory under {Path} to the repository's info/exclude; git status will list it"};
  static constexpr LogMessage kLogRootExclusionSkipped{
      839581171, LogLevel::kWarning, "LogRootExclusionSkipped",
      "{Path} no longer resolves to the repository the worktree was cut from; its info/exclude was left alone"};
  static constexpr LogMessage kLogRollbackSkipped{
      280675739, LogLevel::kWarning, "LogRollbackSkipped",
      "{Path} no longer resolves to the repository the worktree was cut from; its rollback was skipped"};

  using Rollback = std::function<boost::asio::awaitable<Result<void>>()>;

  // `git` must outlive this object.
  RepositoryIdentity(GitRunner& git, Logger logger);

  // The canonical path; "source_repo_unresolvable: " + repo when it cannot
  // be had (more than 40 links).
  static Result<std::string> PinSource(std::string_view repo);
  // "source_repo_moved: " + repo unless `repo` still canonicalises to `pinned`.
  static Result<void> RefuseIfSourceMoved(std::string_view repo, std::string_view pinned);

  // The common git directory as git prints it (absolute); none outside a
  // repository. Fails only when git cannot run at all.
  boost::asio::awaitable<Result<std::optional<std::string>>> ResolveGitCommonDirAsync(std::string repo);
  // The same, canonical.
  boost::asio::awaitable<Result<std::optional<std::string>>> ResolvedCommonDirAsync(std::string repo);
  boost::asio::awaitable<Result<bool>> RepositoryStillAtAsync(std::string repo, std::string pinned,
                                                             std::optional<std::string> common_dir);
  boost::asio::awaitable<Result<void>> RefuseIfRepositoryMovedAsync(std::string repo, std::string pinned,
                                                                   std::optional<std::string> common_dir);
  // Runs `rollback` only while the repository is still where it was; logs
  // kLogRollbackSkipped and succeeds otherwise.
  boost::asio::awaitable<Result<void>> RollBackUnlessMovedAsync(std::string repo, std::string pinned,
                                                               std::optional<std::string> common_dir,
                                                               Rollback rollback);

  // Whether `rev-parse HEAD` succeeds; every failure answers false.
  boost::asio::awaitable<bool> IsGitRepoWithCommits(std::string repo);
  // False at once for a leading "-"; else git must print the name back as is.
  boost::asio::awaitable<Result<bool>> IsValidRefNameAsync(std::string repo, std::string ref);
  boost::asio::awaitable<Result<std::optional<std::string>>> ResolveLocalBranchAsync(std::string repo,
                                                                                    std::string branch);
  // A 7 to 64 digit lower-case hexadecimal name to its full commit name; an
  // abbreviation only when git's answer begins with it.
  boost::asio::awaitable<Result<std::optional<std::string>>> ResolveLocalCommitAsync(std::string repo,
                                                                                    std::string name);
  static bool IsHex(std::string_view text);  // lower case only; true for ""
  static bool IsAbbreviatedSha(std::string_view text);

  // Where `cwd` lies inside its repository, which must be `expected_top_level`
  // ("borrowed_snapshot_cwd_foreign_repository" otherwise): "" at the top.
  boost::asio::awaitable<Result<std::string>> ReadGitRelativeCwdAsync(std::string expected_top_level,
                                                                     std::string cwd, CancelToken cancel);
  // One line ending in one LF, no other LF or CR, strict UTF-8; anything
  // else is kReasonCwdPrefixMalformed.
  static Result<std::string> ParseSingleLine(std::string_view bytes);
  // `rev-parse --show-prefix` output: "" for a lone LF, else "<path>/\n" with
  // the path a clean relative path.
  static Result<std::string> ParseGitRelativeCwd(std::string_view bytes);

  // Adds the worktrees-root line to info/exclude; failures are logged.
  boost::asio::awaitable<void> ExcludeWorktreeRootAsync(std::string repo, std::string pinned,
                                                        std::optional<std::string> common_dir);

 private:
  GitRunner& git_;
  Logger logger_;
};

struct WorktreeRootExclusion {
  // "/" + the prefix with "\" before each *, ?, [ and \ + ".brindaval/worktrees/";
  // none when the prefix holds a CR or LF.
  static std::optional<std::string> Pattern(std::string_view prefix);
  // Appends `line` unless a line of the file already equals it (trailing CRs
  // ignored), with CRLF when the file uses it. True when it wrote. Callers
  // hold the process-wide exclusion lock (ExcludeWorktreeRootAsync does).
  static Result<bool> Apply(const std::string& exclude_file, std::string_view line);
};

}  // namespace drav
