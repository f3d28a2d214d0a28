/*
 * Recognises from a program's path how it was installed and replaces a version-bound path with one
 * that goes through "current". The FromBinary methods take the path apart; the Stabilize methods
 * rebuild it and hand back the input unless the rebuilt file exists. InstallPaths chains the
 * script and snap layouts over the real file system, while the npm test only answers yes or no.
 */
#include "core/config/install_layouts.h"

#include <sys/stat.h>

#include "core/fs/path_text.h"

namespace drav {
namespace {

// The directory part of a path; none for a bare name or for "/" itself.
std::optional<std::string> DirectoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  // The text before a leading slash is empty, so "/bin" has to answer "/" explicitly.
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st {};
  // stat follows links: a link to a file counts, a dangling one does not. Any failure of stat
  // reads as absent.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ScriptInstallLayout::Marker() const { return JoinPath(root, "install.json"); }
std::string ScriptInstallLayout::Current() const { return JoinPath(root, "current"); }
std::string ScriptInstallLayout::Versions() const { return JoinPath(root, "versions"); }
std::string ScriptInstallLayout::CurrentBin(std::string_view file_name) const {
  return JoinPath(JoinPath(Current(), "bin"), file_name);
}

std::optional<ScriptInstallLayout> ScriptInstallLayout::FromBinary(std::optional<std::string_view> path,
                                                                   const PathExists& exists) {
  if (!path || path->empty()) return std::nullopt;
  const auto bin = DirectoryOf(*path);
  if (!bin || bin->empty() || FileNamePart(*bin) != "bin") return std::nullopt;
  const auto above_bin = DirectoryOf(*bin);
  if (!above_bin) return std::nullopt;
  std::optional<std::string> root;
  // For /opt/d/versions/1.2/bin/drav, above_bin is /opt/d/versions/1.2 and the root is /opt/d.
  // /opt/d/current/bin/drav reaches the same root one level sooner.
  if (FileNamePart(*above_bin) == "current") {
    root = DirectoryOf(*above_bin);
  } else if (const auto versions = DirectoryOf(*above_bin); versions && FileNamePart(*versions) == "versions") {
    root = DirectoryOf(*versions);
  }
  if (!root) return std::nullopt;
  ScriptInstallLayout layout{*root};
  // Directory names alone could match an unrelated tree, so the marker must exist too.
  if (!exists(layout.Marker())) return std::nullopt;
  return layout;
}

std::string ScriptInstallLayout::Stabilize(std::string_view path, const PathExists& exists) {
  const auto layout = FromBinary(path, exists);
  if (!layout) return std::string(path);
  std::string candidate = layout->CurrentBin(FileNamePart(path));
  // The active version may lack this program; the versioned path is then kept.
  return exists(candidate) ? candidate : std::string(path);
}

bool SnapLayout::IsRevision(std::string_view text) {
  // Only one "x" is dropped: "x12" passes, while "x" and "xx1" fail.
  if (!text.empty() && text.front() == 'x') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<SnapLayout> SnapLayout::FromBinary(std::optional<std::string_view> path) {
  constexpr std::string_view kPrefix = "/snap/";
  if (!path || path->substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = path->substr(kPrefix.size());
  const size_t first = rest.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = rest.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;  // fewer than three elements
  const std::string_view name = rest.substr(0, first);
  const std::string_view revision = rest.substr(first + 1, second - first - 1);
  // "current" is not a revision, so a path already stabilized is not matched again.
  if (name.empty() || !IsRevision(revision)) return std::nullopt;
  return SnapLayout{std::string(name), std::string(revision)};
}

std::string SnapLayout::Stabilize(std::string_view path, const PathExists& exists) {
  const auto layout = FromBinary(path);
  if (!layout) return std::string(path);
  std::string candidate = layout->Current();
  // The 7 covers "/snap/" and the slash after the name. For /snap/drav/x3/bin/drav, 7 + 4 + 2 = 13
  // leaves "/bin/drav", its slash included.
  candidate.append(path.substr(7 + layout->name.size() + layout->revision.size()));
  return exists(candidate) ? candidate : std::string(path);
}

std::string InstallPaths::Stabilize(std::string_view path) {
  // Each step returns its input when its layout does not apply, so the calls can be nested.
  return SnapLayout::Stabilize(ScriptInstallLayout::Stabilize(path, FileExists), FileExists);
}

bool NpmInstallLayout::IsPlatformBinary(std::string_view path, const PathExists& exists) {
  const auto directory = DirectoryOf(path);
  if (!directory || directory->empty()) return false;
  // The launcher's package is a sibling: from s/pkg/bin this tests s/drav/bin/drav.js.
  if (exists(FullPath(*directory + "/../../drav/bin/drav.js"))) return true;
  // The platform package is nested inside the launcher's: from drav/node_modules/s/pkg/bin, four
  // levels up is drav itself.
  return exists(FullPath(*directory + "/../../../../bin/drav.js"));
}

}  // namespace drav
