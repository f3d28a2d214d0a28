#pragma once

// Where an agent may work and the daemon may copy from, whatever the
// allow-list says: a launch copies its directory into a worktree or a
// snapshot and runs the agent there, so the file system root, a home (or a
// directory that holds one), a system directory and anything inside a
// repository's ".git" or the daemon's own ".brindaval" are never a launch's
// directory. Pure arithmetic on a canonical path, plus one read of the
// password database for the homes.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

enum class LaunchLocationRefusal {
  kFileSystemRoot,
  kHome,
  kHoldsHome,
  kSystemDirectory,
  kInsideGitDirectory,
  kInsideDaemonDirectory,
  // A daemon-owned worktree is cut from a repository's root only.
  kInsideRepository,
};

// The words that complete "<path>: ".
std::string_view ReasonText(LaunchLocationRefusal reason);

struct LaunchLocation {
  // None when `canonical` (an absolute, resolved directory) may be a
  // launch's directory. `home` is the daemon's own home; every home of the
  // password database counts as well. `own_worktree`: the launch cuts its
  // worktree from this directory, which must then be its repository's root
  // when it lies in one.
  static std::optional<LaunchLocationRefusal> Refusal(std::string_view canonical, std::string_view home,
                                                      bool own_worktree);
};

}  // namespace drav
