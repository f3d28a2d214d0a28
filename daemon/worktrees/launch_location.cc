/*
 * Decides whether a canonical directory may serve as a launch's directory, and words the answer
 * when it may not. Refusal runs its tests in a fixed order and the first match wins, so a ".git"
 * inside a system tree is reported as a git directory. Tests on the path text come first, then the
 * comparison with the homes, and last, for a launch that cuts its own worktree, a look for the
 * enclosing repository. The homes of the password database are read on first use and kept for the
 * life of the process, so an account added later is not seen until a restart.
 */
#include "daemon/worktrees/launch_location.h"

#include <pwd.h>

#include <mutex>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/fs/path_safety.h"
#include "core/git/git_repository.h"

namespace drav {

namespace {

// Trees of the operating system: the directory and everything below it.
constexpr std::string_view kSystemTrees[] = {"/bin", "/boot", "/dev", "/etc",  "/lib",  "/lib32", "/lib64",
                                             "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr", "/var"};
// Shared top-level directories: refused themselves, their sub-directories
// are people's own.
constexpr std::string_view kSharedTops[] = {"/home", "/media", "/mnt", "/opt", "/srv", "/tmp", "/var/tmp"};

std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// `outer` is `inner` or one of its ancestors.
bool IsAtOrAbove(std::string_view outer, std::string_view inner) {
  outer = WithoutTrailingSlashes(outer);
  inner = WithoutTrailingSlashes(inner);
  // The root already ends in its slash, so the separator test below would look one character too
  // far: for "/usr" it would find 'u' at index 1.
  if (outer == "/") return true;
  // The character after the prefix must be a slash, so "/usr" is above "/usr/share" but not above
  // "/usrdata".
  return inner == outer || (inner.size() > outer.size() && inner.substr(0, outer.size()) == outer &&
                            inner[outer.size()] == '/');
}

// Compares whole components without regard to ASCII case: "/a/.GIT/x" has the component ".git",
// "/a/my.git" does not. The last component ends at the path's size, which puts the next start one
// past it and ends the loop.
bool HasComponent(std::string_view path, std::string_view name) {
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (EqualsIgnoreAsciiCase(path.substr(start, end - start), name)) return true;
    start = end + 1;
  }
  return false;
}

// The homes of the password database, canonical where they resolve.
const std::vector<std::string>& DatabaseHomes() {
  static const std::vector<std::string> homes = [] {
    std::vector<std::string> found;
    static std::mutex database;
    std::lock_guard lock(database);
    ::setpwent();
    while (const passwd* entry = ::getpwent()) {
      if (entry->pw_dir == nullptr || entry->pw_dir[0] != '/') continue;
      Result<std::string> resolved = CanonicalPath::TryResolve(entry->pw_dir);
      // A home that does not resolve is kept as written, so it still guards its path.
      found.push_back(resolved ? *resolved : std::string(entry->pw_dir));
    }
    ::endpwent();
    return found;
  }();
  return homes;
}

std::optional<LaunchLocationRefusal> HomeRefusal(std::string_view path, std::string_view home) {
  auto judge = [path](std::string_view one) -> std::optional<LaunchLocationRefusal> {
    one = WithoutTrailingSlashes(one);
    if (one.empty() || one == "/") return std::nullopt;
    // Equality is tested first because IsAtOrAbove also holds for equal paths. With the home
    // "/data/u1", "/data/u1" is kHome, "/data" is kHoldsHome and "/data/u1/src" passes.
    if (one == path) return LaunchLocationRefusal::kHome;
    if (IsAtOrAbove(path, one)) return LaunchLocationRefusal::kHoldsHome;
    return std::nullopt;
  };
  std::string own(home);
  if (Result<std::string> resolved = CanonicalPath::TryResolve(home); resolved && !home.empty()) own = *resolved;
  if (std::optional<LaunchLocationRefusal> refused = judge(own)) return refused;
  for (const std::string& listed : DatabaseHomes()) {
    if (std::optional<LaunchLocationRefusal> refused = judge(listed)) return refused;
  }
  return std::nullopt;
}

}  // namespace

std::string_view ReasonText(LaunchLocationRefusal reason) {
  switch (reason) {
    case LaunchLocationRefusal::kFileSystemRoot:
      return "it is the file system root";
    case LaunchLocationRefusal::kHome:
      return "it is a home directory";
    case LaunchLocationRefusal::kHoldsHome:
      return "it holds a home directory";
    case LaunchLocationRefusal::kSystemDirectory:
      return "it is a system directory";
    case LaunchLocationRefusal::kInsideGitDirectory:
      return "it is inside a repository's .git directory";
    case LaunchLocationRefusal::kInsideDaemonDirectory:
      return "it is inside a .brindaval directory";
    case LaunchLocationRefusal::kInsideRepository:
      return "it is inside a repository but not its root";
  }
  return {};
}

std::optional<LaunchLocationRefusal> LaunchLocation::Refusal(std::string_view canonical, std::string_view home,
                                                             bool own_worktree) {
  const std::string_view path = WithoutTrailingSlashes(canonical);
  if (path.empty() || path == "/") return LaunchLocationRefusal::kFileSystemRoot;
  if (HasComponent(path, ".git")) return LaunchLocationRefusal::kInsideGitDirectory;
  if (HasComponent(path, ".brindaval")) return LaunchLocationRefusal::kInsideDaemonDirectory;
  for (std::string_view tree : kSystemTrees) {
    // "/var/tmp" lies in the system tree "/var" but is exempt here, so "/var/tmp/job" passes.
    // "/var/tmp" itself is then refused by the shared tops below.
    if (IsAtOrAbove(tree, path) && !IsAtOrAbove("/var/tmp", path)) return LaunchLocationRefusal::kSystemDirectory;
  }
  for (std::string_view top : kSharedTops) {
    if (path == top) return LaunchLocationRefusal::kSystemDirectory;
  }
  if (std::optional<LaunchLocationRefusal> refused = HomeRefusal(path, home)) return refused;
  if (own_worktree) {
    const std::optional<std::string> root = GitRepository::FindRoot(path);
    // A directory in no repository passes; only one strictly below a repository's root is refused.
    if (root && WithoutTrailingSlashes(*root) != path) return LaunchLocationRefusal::kInsideRepository;
  }
  return std::nullopt;
}

}  // namespace drav
