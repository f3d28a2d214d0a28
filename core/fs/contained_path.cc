/*
 * Decides whether paths stay inside a given root and refuses those that do not, with a fixed code
 * as the reason. Some checks work on text alone, others ask the file system about links, so a
 * caller who needs both must combine them. EnsureSeparateRoots does so itself, comparing the paths
 * as written and then again with links resolved.
 */
#include "core/fs/contained_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/base/unicode_normalization.h"
#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"

namespace drav {

namespace {

// A lone "/" is kept, since removing it would leave no path at all.
std::string_view WithoutTrailingSlashes(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Both sides are brought to NFC, so two spellings of one accented name compare equal. Ignoring
// case covers ASCII letters only.
bool AtOrUnder(std::string_view path, std::string_view root, bool ignore_case) {
  const std::string nfc_path = UnicodeNormalization::ToNfc(path);
  const std::string nfc_root = UnicodeNormalization::ToNfc(root);
  auto equal = [ignore_case](std::string_view a, std::string_view b) {
    return ignore_case ? EqualsIgnoreAsciiCase(a, b) : a == b;
  };
  if (equal(nfc_path, nfc_root)) return true;
  std::string_view base = nfc_root;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Ending the prefix in "/" makes the match stop at a piece boundary: "/srv/ab" is not under
  // "/srv/a". For root "/" the base is empty and the prefix is "/".
  const std::string prefix = std::string(base) + "/";
  return nfc_path.size() >= prefix.size() &&
         equal(std::string_view(nfc_path).substr(0, prefix.size()), prefix);
}

}  // namespace

Error ReasonRefusal(std::string_view code) { return Error::Make(code, std::string(code)); }

Error ReasonRefusal(std::string_view code, std::string_view value) {
  Error error = Error::Make(code, std::string(code) + ": " + std::string(value));
  error.subject = std::string(value);
  return error;
}

bool ContainedPaths::IsAtOrUnder(std::string_view path, std::string_view root) { return AtOrUnder(path, root, false); }

Result<std::string> ContainedPaths::ResolveDeepestExisting(std::string_view path) {
  Result<std::string> resolved = CanonicalPath::TryResolve(path);
  if (!resolved) {
    // Only an overlong link chain gets a code of its own; other errors pass through unchanged.
    if (resolved.error().system == std::errc::too_many_symbolic_link_levels) {
      return ReasonRefusal("borrowed_snapshot_path_link_chain_too_deep");
    }
    return resolved.error();
  }
  return resolved;
}

Result<void> ContainedPaths::EnsureSeparateRoots(std::string_view source, std::string_view snapshot_root) {
  // The textual test comes first and needs no file-system access; the resolved one below catches a
  // root that reaches the source through a link.
  if (AtOrUnder(FullPath(snapshot_root), FullPath(source), true)) {
    return ReasonRefusal("borrowed_snapshot_root_inside_source");
  }
  Result<std::string> real_root = ResolveDeepestExisting(snapshot_root);
  if (!real_root) return real_root.error();
  Result<std::string> real_source = ResolveDeepestExisting(source);
  if (!real_source) return real_source.error();
  if (AtOrUnder(*real_root, *real_source, true)) return ReasonRefusal("borrowed_snapshot_root_inside_source");
  return {};
}

Result<std::string> ContainedPaths::NormalizeRelativePath(std::string_view path) {
  auto refuse = [path] { return ReasonRefusal("borrowed_snapshot_invalid_path", path); };
  if (path.empty() || path.front() == '/') return refuse();
  if (path.find_first_of("\\\r\n") != std::string_view::npos) return refuse();
  // Text outside NFC is refused, not converted, so the returned path is byte for byte the one
  // given.
  if (!UnicodeNormalization::IsNfc(path)) return refuse();
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    const std::string_view piece = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    // Pieces are compared whole, so ".gitignore" passes while ".GIT" does not. "a//b" and "a/"
    // both yield an empty piece and are refused.
    if (piece.empty() || piece == "." || piece == ".." || EqualsIgnoreAsciiCase(piece, ".git")) return refuse();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::string(path);
}

Result<void> ContainedPaths::EnsureNoLinkedComponents(std::string_view root, std::string_view relative) {
  // The walk starts below the root, so links within the root's own path are not examined.
  std::string current(WithoutTrailingSlashes(FullPath(root)));
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view piece = relative.substr(start, end - start);
    // After the last piece this becomes size + 1, which ends the loop.
    start = end + 1;
    if (piece.empty()) continue;
    current = JoinPath(current, piece);
    struct stat info {};
    // lstat looks at the piece itself, not at what it links to. Below a missing piece nothing can
    // exist, so the walk ends there.
    if (::lstat(current.c_str(), &info) != 0) return {};
    if (S_ISLNK(info.st_mode)) return ReasonRefusal("borrowed_snapshot_symlink_unsupported", relative);
  }
  return {};
}

Result<std::string> ContainedPaths::ContainedPath(std::string_view root, std::string_view relative) {
  const std::string base(WithoutTrailingSlashes(FullPath(root)));
  const std::string full = FullPath(JoinPath(base, relative));
  // Adding a slash to "/" would give "//", which no full path starts with.
  const std::string prefix = base == "/" ? base : base + "/";
  // Requiring more than the prefix excludes the root itself: with root "/srv", "a/.." comes back
  // to "/srv", shorter than "/srv/", and is refused.
  if (relative.empty() || relative.front() == '/' || full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0) {
    return ReasonRefusal("borrowed_snapshot_path_escape", relative);
  }
  return full;
}

}  // namespace drav
