/*
 * Resolves symbolic links in several ways and builds the path containment checks on top of them.
 * CanonicalPath works like the kernel, taking ".." after links are followed, and reports errors;
 * PhysicalPath and PathExclusion start from the textual FullPath and leave in place what they
 * cannot resolve. The allow and exclude lists pass both the path and their entries through
 * Normalize before comparing, so that two spellings of one directory match. Every answer reflects
 * the file system when asked and can be outdated by a later change.
 */
#include "core/fs/path_safety.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"

namespace drav {
namespace {

std::string JoinSegments(std::string prefix, const std::deque<std::string>& segments) {
  for (const std::string& segment : segments) prefix = JoinPath(prefix, segment);
  return prefix;
}

// `links` is shared by reference through the recursion, so the limit applies to the whole path and
// not to each link's target. Once it is reached, further links stay in the result as ordinary
// components.
std::string PhysicalOf(const std::string& full, int& links) {
  std::string result = "/";
  for (const std::string& segment : SplitPath(full)) {
    result = JoinPath(result, segment);
    if (links >= PhysicalPath::kMaxLinks || !PathEvidence::IsLink(result)) continue;
    // An unreadable or looping link stays in place.
    if (auto target = FinalLinkTarget(result)) {
      ++links;
      // FinalLinkTarget follows the chain of the last component only; the target's own parent
      // directories may be links too, hence the recursion.
      result = PhysicalOf(*target, links);
    }
  }
  return result;
}

// Resolves links to existing directories, and stops at the first component
// that is not an existing directory.
std::string ResolveDirectoryLinks(const std::string& full, int depth) {
  if (depth > PathExclusion::kMaxDepth) return full;
  std::vector<std::string> segments = SplitPath(full);
  std::string result = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string candidate = JoinPath(result, segments[i]);
    // The check follows links, so a link to a directory passes and is resolved below, while a link
    // to a file, a dangling link or a missing name ends the walk with the rest appended as
    // written.
    if (!IsExistingDirectory(candidate)) {
      for (size_t j = i; j < segments.size(); ++j) result = JoinPath(result, segments[j]);
      return result;
    }
    result = candidate;
    if (PathEvidence::IsLink(candidate)) {
      if (auto target = FinalLinkTarget(candidate)) result = ResolveDirectoryLinks(*target, depth + 1);
    }
  }
  return result;
}

// The textual parent of a path as given; none for "/" and for a bare name.
std::optional<std::string> GivenParent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return std::nullopt;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

std::optional<std::string> FinalLinkTarget(std::string_view path) {
  std::string current = FullPath(path);
  // Hops 0 to 40 allow 41 looks: a chain of exactly 40 links is followed by the first 40, and the
  // last one finds its end.
  for (int hops = 0; hops <= CanonicalPath::kMaxLinks; ++hops) {
    if (!PathEvidence::IsLink(current)) return current;
    std::optional<std::string> target = ReadLinkText(current);
    if (!target) return std::nullopt;
    current = FullPath(IsAbsolutePath(*target) ? *target : JoinPath(ParentPath(current), *target));
  }
  return std::nullopt;
}

Result<std::string> CanonicalPath::TryResolve(std::string_view path) {
  if (IsAbsolutePath(path)) return RealPath(path);
  std::optional<std::string> current = CurrentDirectory();
  if (!current) return Error::FromErrno(errno, "Cannot read the current directory for", std::string(path));
  return RealPath(JoinPath(*current, path));
}

// Keeps a resolved `prefix` and a queue of segments still to take. For /a/l/x with l pointing to
// ../b, the prefix is /a when l is met; the queue becomes "..", "b", "x", and the prefix moves
// through / and /b to /b/x.
Result<std::string> CanonicalPath::RealPath(std::string_view absolute_path) {
  std::vector<std::string> initial = SplitPath(absolute_path);
  std::deque<std::string> queue(initial.begin(), initial.end());
  std::string prefix = "/";
  int links = 0;
  while (!queue.empty()) {
    std::string segment = std::move(queue.front());
    queue.pop_front();
    if (segment == ".") continue;
    if (segment == "..") {
      // Links before this point are already resolved, so ".." means the real parent: with /l
      // pointing to /x/y, "/l/.." gives /x, where FullPath would give "/".
      prefix = ParentPath(prefix);
      continue;
    }
    std::string candidate = JoinPath(prefix, segment);
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
      // A missing component is kept as written; refused access is not.
      if (errno == EACCES) return Error::FromErrno(errno, "Cannot resolve", candidate);
      prefix = std::move(candidate);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      prefix = std::move(candidate);
      continue;
    }
    if (links >= kMaxLinks) return Error::FromErrno(ELOOP, "Too many links in", JoinSegments(candidate, queue));
    std::optional<std::string> target = ReadLinkText(candidate);
    if (!target) {
      // `errno` is still the one ReadLinkText left; with EIO the link is kept as an ordinary
      // component instead of failing the call.
      if (errno != EIO) return Error::FromErrno(errno, "Cannot read link", candidate);
      prefix = std::move(candidate);
      continue;
    }
    ++links;
    std::vector<std::string> target_segments = SplitPath(*target);
    queue.insert(queue.begin(), target_segments.begin(), target_segments.end());
    // For a relative target the prefix stays as it is, since it still names the directory holding
    // the link.
    if (IsAbsolutePath(*target)) prefix = "/";
  }
  return prefix;
}

bool CanonicalPath::IsWithin(std::string_view path, std::string_view root) {
  auto real_path = TryResolve(path);
  auto real_root = TryResolve(root);
  if (!real_path || !real_root) return false;
  return PathIsUnder(*real_path, *real_root);
}

std::string PhysicalPath::Of(std::string_view path) {
  int links = 0;
  return PhysicalOf(FullPath(path), links);
}

std::string PathExclusion::Normalize(std::string_view path, std::string_view home) {
  if (path.empty()) return {};
  std::string expanded;
  if (path == "~") {
    expanded = home;
  } else if (path.starts_with("~/")) {
    expanded = JoinPath(std::string(home), path.substr(2));
  } else {
    expanded = path;
  }
  // Just "~" and a leading "~/" are expanded; "~bob/x" is treated as a relative path like any
  // other.
  return ResolveDirectoryLinks(FullPath(expanded), 0);
}

bool PathExclusion::Contains(std::string_view parent, std::string_view child) {
  // Purely textual apart from making both paths full; callers that care about links normalize both
  // sides first.
  return PathIsUnder(FullPath(child), FullPath(parent));
}

namespace {

bool AnyEntryContains(std::string_view normalized, std::span<const std::string> entries, std::string_view home) {
  for (const std::string& entry : entries) {
    // Blank entries are skipped, because making one full would turn it into the current directory.
    if (IsBlankOrMissing(entry)) continue;
    std::string entry_path = PathExclusion::Normalize(entry, home);
    if (!entry_path.empty() && PathExclusion::Contains(entry_path, normalized)) return true;
  }
  return false;
}

}  // namespace

bool PathExclusion::IsOutsideAllowlist(std::string_view path, std::span<const std::string> allowed,
                                       std::string_view home) {
  // Emptiness is judged by the number of entries: a list holding nothing but blank entries still
  // restricts, and then every path is outside.
  if (allowed.empty()) return false;
  if (IsBlankOrMissing(path)) return true;
  std::string normalized = Normalize(path, home);
  return normalized.empty() || !AnyEntryContains(normalized, allowed, home);
}

bool PathExclusion::IsExcluded(std::string_view path, std::span<const std::string> excluded, std::string_view home) {
  // A blank path is not excluded here, although IsOutsideAllowlist counts it as outside.
  if (excluded.empty() || IsBlankOrMissing(path)) return false;
  std::string normalized = Normalize(path, home);
  return !normalized.empty() && AnyEntryContains(normalized, excluded, home);
}

bool PathEvidence::PathBlockedByFileOrLink(std::string_view path) {
  std::string current(path);
  while (true) {
    // Tested before the parent because stat(2) fails on a dangling link just as on a missing name,
    // which would let the walk climb past it.
    if (IsLink(current)) return true;
    std::optional<std::string> parent = GivenParent(current);
    if (!parent || parent->empty()) return false;
    struct stat st;
    // The nearest parent that can be examined settles the answer: for /d/m/y with /d/m missing,
    // the walk goes on to /d and returns false if that is a directory.
    if (::stat(parent->c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
    current = std::move(*parent);
  }
}

bool PathEvidence::IsLink(std::string_view path) {
  struct stat st;
  return ::lstat(std::string(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::string> PathEvidence::FirstLinkOnPath(std::string_view absolute_path) {
  std::string prefix = "/";
  for (const std::string& segment : SplitPath(absolute_path)) {
    prefix = JoinPath(prefix, segment);
    if (IsLink(prefix)) return prefix;
  }
  return std::nullopt;
}

}  // namespace drav
