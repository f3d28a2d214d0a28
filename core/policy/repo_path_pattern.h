#pragma once

// A repository path pattern: one directory ("/src/app"), or a directory and
// everything under it ("/src/*").

#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct RepoPathPattern {
  // Longer than one character and ending in "/*".
  static bool IsGlob(std::string_view pattern);
  // The real path with one trailing separator trimmed; none when it cannot
  // be resolved.
  static std::optional<std::string> TryResolve(std::string_view path);
  // Both must be absolute; compared on their real paths, ignoring ASCII
  // case. A glob also matches its own base directory.
  static bool Matches(std::string_view pattern, std::string_view path);
};

}  // namespace drav
