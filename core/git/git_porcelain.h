#pragma once

// Entries of `git status --porcelain -z` output.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

struct PorcelainEntry {
  std::string code;                          // the two status characters X and Y
  std::string path;
  std::optional<std::string> original_path;  // the source of a rename or copy
  bool operator==(const PorcelainEntry&) const = default;
};

class GitPorcelain {
 public:
  // Parts shorter than 4 characters are skipped; text after the last NUL is
  // ignored; a rename or copy consumes the next part as its source.
  static std::vector<PorcelainEntry> ParseZ(std::string_view output);
};

}  // namespace drav
