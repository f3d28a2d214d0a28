/*
 * Resolves program names to full paths and looks for installed desktop applications, asking the
 * file system afresh on each call. A bare name is tried in one directory after another, taken from
 * a fixed list or from a shared search path that is loaded and split anew for each lookup. A
 * replacement of that path therefore reaches existing probes without rebuilding them. The mutex
 * guards just the stored text; splitting and file checks run on copies outside it.
 */
#include "core/config/binary_probe.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <unordered_set>

#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"

namespace drav {
namespace {

std::vector<std::string> Deduplicated(std::vector<std::string> entries) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& entry : entries) {
    // insert copies the entry, so the original can still be moved into the result, which keeps the
    // input order.
    if (seen.insert(entry).second) out.push_back(std::move(entry));
  }
  return out;
}

bool IsEntry(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

BinaryProbe::BinaryProbe(std::vector<std::string> directories) : directories_(Deduplicated(std::move(directories))) {}

// Duplicates are not removed here: the search path's entries, deduplicated by the split, are used
// in place of this list.
BinaryProbe::BinaryProbe(std::vector<std::string> directories, std::shared_ptr<const SearchPath> path)
    : directories_(std::move(directories)), search_path_(std::move(path)) {}

BinaryProbe BinaryProbe::Searching(std::optional<std::string_view> path) { return BinaryProbe(SplitSearchPath(path)); }

std::vector<std::string> BinaryProbe::SplitSearchPath(std::optional<std::string_view> path) {
  std::vector<std::string> entries;
  std::string_view rest = path.value_or("");
  while (true) {
    const size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) entries.emplace_back(entry);
    // The last entry has no colon after it, so the loop must end here, before npos + 1 wraps to 0
    // and the same text is read forever. "/usr/bin::/bin" gives "/usr/bin" and "/bin".
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Deduplicated(std::move(entries));
}

const std::vector<std::string>& BinaryProbe::LaunchableExtensions() {
  static const std::vector<std::string> kNone;
  return kNone;
}

bool BinaryProbe::IsExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> BinaryProbe::FirstCandidate(const std::string& path) const {
  const auto& extensions = LaunchableExtensions();
  for (const std::string& extension : extensions) {
    if (IsExecutable(path + extension)) return FullPath(path + extension);
  }
  // With the empty extension list above, both loops do nothing and the path itself is the one
  // candidate. Were there extensions, a path would count as it stands only if it ended in one of
  // them.
  bool launchable_as_is = extensions.empty();
  for (const std::string& extension : extensions) {
    launchable_as_is = launchable_as_is || EndsWithIgnoreAsciiCase(path, extension);
  }
  if (launchable_as_is && IsExecutable(path)) return FullPath(path);
  return std::nullopt;
}

std::optional<std::string> BinaryProbe::Resolve(std::string_view name) const {
  return Resolve(name, [](const std::string&) { return false; });
}

std::optional<std::string> BinaryProbe::Resolve(std::string_view name, const Skip& skip) const {
  if (TrimAscii(name).empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    auto found = FirstCandidate(std::string(name));
    if (found && !skip(*found)) return found;
    return std::nullopt;
  }
  for (const std::string& directory : SearchDirectories()) {
    auto found = FirstCandidate(JoinPath(directory, name));
    // A skipped match does not end the search: a later directory can still supply the program.
    if (found && !skip(*found)) return found;
  }
  return std::nullopt;
}

std::vector<std::string> BinaryProbe::SearchDirectories() const {
  return search_path_ ? SplitSearchPath(search_path_->Load()) : directories_;
}

SearchPath::SearchPath(std::optional<std::string> initial) : path_(std::move(initial)) {}

std::shared_ptr<SearchPath> SearchPath::FromProcessEnvironment() {
  const char* path = std::getenv("PATH");
  // An unset PATH stays none rather than empty text; both split into no directories.
  return std::make_shared<SearchPath>(path == nullptr ? std::nullopt : std::optional<std::string>(path));
}

std::optional<std::string> SearchPath::Load() const {
  std::lock_guard lock(mutex_);
  return path_;
}

void SearchPath::Store(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

void SearchPath::StoreCaptured(std::string_view captured) {
  std::string joined;
  std::set<std::string> seen;
  for (const std::string& entry : BinaryProbe::SplitSearchPath(captured)) {
    // front() is valid because the split drops empty entries. "bin:/a:/b:/a" is stored as "/a:/b".
    if (entry.front() != '/' || !seen.insert(entry).second) continue;
    if (!joined.empty()) joined.push_back(':');
    joined.append(entry);
  }
  // Nothing usable leaves the path as it was.
  if (!joined.empty()) Store(std::move(joined));
}

BinaryProbe SearchPath::Probe(std::shared_ptr<const SearchPath> path) { return BinaryProbe({}, std::move(path)); }

DesktopAppProbe DesktopAppProbe::FromEnvironment(std::string_view home) {
  return DesktopAppProbe({"/Applications", JoinPath(home, "Applications"), JoinPath(JoinPath(home, "Library"), "Application Support")});
}

std::vector<std::string> DesktopAppProbe::Directories(std::string_view relative) const {
  std::vector<std::string> found;
  for (const std::string& root : roots_) {
    std::error_code ec;
    std::string candidate = JoinPath(root, relative);
    // With the error code, a root that cannot be examined counts as absent instead of throwing.
    if (std::filesystem::is_directory(candidate, ec)) found.push_back(std::move(candidate));
  }
  return found;
}

bool DesktopAppProbe::Finds(const std::vector<std::string>& names) const {
  for (const std::string& root : roots_) {
    for (const std::string& name : names) {
      // stat follows links, so a link whose target is gone does not count.
      if (IsEntry(JoinPath(root, name))) return true;
    }
  }
  return false;
}

}  // namespace drav
