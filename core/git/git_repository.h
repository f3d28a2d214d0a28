#pragma once

// Facts about a git checkout read straight from the files under `.git`,
// without running git. Every reader here is pure: it never writes or locks,
// and answers none (std::nullopt) instead of failing.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

// The directory pattern under which the daemon places its agents' worktrees;
// a vendor that places its own names its pattern in its row.
inline constexpr std::string_view kBrindavalWorktreeMarker = "/.brindaval/worktrees/";

struct AgentWorktree {
  std::string main_root;      // the repository the worktree belongs to
  std::string worktree_dir;   // the worktree's own directory
  bool operator==(const AgentWorktree&) const = default;
};

class GitRepository {
 public:
  // The nearest directory at or above `start` holding a `.git` entry.
  static std::optional<std::string> FindRoot(std::string_view start);
  // The real path of the checkout's git directory (a linked worktree's
  // private directory for a worktree).
  static std::optional<std::string> ResolveGitDir(std::string_view start);
  // The real path of the common git directory (the main repository's for a
  // linked worktree).
  static std::optional<std::string> ResolveCommonDir(std::string_view start);
  // The branch HEAD names; none when detached.
  static std::optional<std::string> CurrentBranch(std::string_view start);
  // As `git branch --show-current` prints it: the name, "" when detached,
  // none when the files alone cannot tell (GIT_DIR / GIT_WORK_TREE set, a
  // symbolic branch, ...).
  static std::optional<std::string> ShowCurrentBranch(std::string_view start);
  // The `origin` URL from the common directory's config, unquoted.
  static std::optional<std::string> OriginUrl(std::string_view start);
  // The main repository's working-tree root for `dir`, or `dir` itself. Works
  // for an agent worktree whose folder has already been removed.
  static std::string ResolveMainRepoRoot(std::string_view dir);
  static std::optional<AgentWorktree> AgentWorktreeOf(std::string_view path);
  // A 40- or 64-digit hexadecimal object name (either case).
  static bool IsObjectId(std::string_view text);
  // For a checkout whose `.git` is a file: its first "gitdir:" line's path,
  // absolute against `root` and normalised (not resolved through links).
  static std::optional<std::string> LinkedGitDirOf(std::string_view root);
};

// Reads the `origin` URL the plain way: the checkout's own `.git/config`, the
// section header compared ignoring case, the value taken as written.
class GitRemoteReader {
 public:
  static std::optional<std::string> ReadOriginUrl(std::string_view checkout);
  static std::optional<std::string> ReadOriginUrlFromConfig(std::string_view config_path);
};

}  // namespace drav
