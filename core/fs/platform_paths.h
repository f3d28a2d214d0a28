#pragma once

// The one comparer of path texts used as the key of path-keyed tables (the
// recorder's per-journal locks, ...): "/a/b/" and "/a/b" are one key.
//
// Comparison is ordinal and case-sensitive, as Linux file systems are: two
// paths that differ only in case name two different files here.

#include <cstddef>
#include <string_view>

namespace drav {

struct TrailingSeparatorComparer {
  // `path` without one trailing '/'; a lone "/" stays as it is.
  static std::string_view Trim(std::string_view path);
  // <0, 0 or >0, ordinal over the trimmed texts.
  static int Compare(std::string_view a, std::string_view b);
  static bool Equals(std::string_view a, std::string_view b) { return Compare(a, b) == 0; }
  // Equal paths hash alike.
  static size_t Hash(std::string_view path);
};

struct PlatformPaths {
  // For std::map / std::set.
  struct Less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
      return TrailingSeparatorComparer::Compare(a, b) < 0;
    }
  };
  // For std::unordered_map / std::unordered_set (with Hash).
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return TrailingSeparatorComparer::Equals(a, b); }
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return TrailingSeparatorComparer::Hash(path); }
  };
};

}  // namespace drav
