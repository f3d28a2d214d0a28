#pragma once

// The vendor programs that desktop applications carry inside their bundles,
// used when the program is not on the search path: Claude Code in the
// Claude desktop app, Codex in the ChatGPT desktop app.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/binary_probe.h"

namespace drav {

struct ClaudeDesktopCli {
  // <application directory>/Claude/claude-code/<version>/<build>/<program>.
  static constexpr std::string_view kAppRelative = "Claude/claude-code";
  static constexpr std::string_view kProgramInBuild = "claude.app/Contents/MacOS/claude";

  struct VersionDirectory {
    std::string path;
    std::string name;
    // Two to four components; absent ones are -1, so 2.0 sorts before 2.0.0.
    std::vector<int64_t> version;
  };

  // The program of the newest version that has a usable build, versions
  // compared numerically (2.0.10 before 2.0.9).
  static std::optional<std::string> Find(const DesktopAppProbe& desktop_apps);
  // The subdirectories whose name, cut before its first "-" or "+", is a
  // version of two to four dot-separated numbers.
  static std::vector<VersionDirectory> Versions(const std::string& directory);
  // The program of the newest build holding ".verified" (by that file's
  // modification time) whose program is an executable file.
  static std::optional<std::string> NewestBuild(const std::string& version_directory);
  // Empty when the directory cannot be listed.
  static std::vector<std::string> SubDirectories(const std::string& directory);
  static std::optional<std::vector<int64_t>> ParseVersion(std::string_view name);
};

struct CodexDesktopCli {
  static constexpr std::string_view kBundleRelative = "ChatGPT.app/Contents/Resources/codex-cli";
  static constexpr std::string_view kDefaultEntrypoint = "bin/codex";

  // The program inside the first bundle directory that yields one.
  static std::optional<std::string> Find(const DesktopAppProbe& desktop_apps);
  // The program inside one bundle directory: the manifest's entry point, else
  // "bin/codex". An absolute entry point, one that leaves the bundle, or one
  // whose path crosses a symbolic link is refused.
  static std::optional<std::string> Entrypoint(const std::string& directory);
  // "entrypoint" of the manifest when it is a non-empty string.
  static std::optional<std::string> ReadEntrypoint(const std::string& manifest_path);
  // Some component of `path` below `root` is a symbolic link, or the file
  // system cannot tell (doubt counts as a link).
  static bool CrossesLink(std::string_view root, std::string_view path);
};

}  // namespace drav
