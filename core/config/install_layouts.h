#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

// An existence test over a path; production callers pass FileExists.
using PathExists = std::function<bool(const std::string& path)>;

// True when `path` exists as a file (a directory does not count).
bool FileExists(const std::string& path);

// The tool's install-script layout: <root>/versions/<version>/bin/<program>
// with <root>/current linking the active version and the marker
// <root>/install.json.
struct ScriptInstallLayout {
  std::string root;

  std::string Marker() const;
  std::string Current() const;
  std::string Versions() const;
  // <root>/current/bin/<file_name>.
  std::string CurrentBin(std::string_view file_name) const;

  static std::optional<ScriptInstallLayout> FromBinary(std::optional<std::string_view> path, const PathExists& exists);
  // The program's path through "current" when that file exists, else `path`.
  static std::string Stabilize(std::string_view path, const PathExists& exists);

  bool operator==(const ScriptInstallLayout&) const = default;
};

// A snap revision: /snap/<name>/<revision>/...
struct SnapLayout {
  std::string name;
  std::string revision;

  std::string Current() const { return "/snap/" + name + "/current"; }
  bool IsLocal() const { return !revision.empty() && revision.front() == 'x'; }

  static std::optional<SnapLayout> FromBinary(std::optional<std::string_view> path);
  // Digits, optionally after one leading "x".
  static bool IsRevision(std::string_view text);
  static std::string Stabilize(std::string_view path, const PathExists& exists);

  bool operator==(const SnapLayout&) const = default;
};

struct InstallPaths {
  // The script layout's stable path, then the snap layout's, testing files.
  static std::string Stabilize(std::string_view path);
};

struct NpmInstallLayout {
  // Whether `path` is the platform-specific program of an npm install, the
  // launcher script "drav/bin/drav.js" lying beside its package.
  static bool IsPlatformBinary(std::string_view path, const PathExists& exists);
};

}  // namespace drav
