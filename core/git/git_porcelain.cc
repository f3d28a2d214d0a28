/*
 * Splits the output at its NULs, then builds entries from the parts, pairing each rename or copy
 * with its source.
 */
#include "core/git/git_porcelain.h"

namespace drav {

std::vector<PorcelainEntry> GitPorcelain::ParseZ(std::string_view output) {
  std::vector<std::string_view> parts;
  for (size_t nul = output.find('\0'); nul != std::string_view::npos; nul = output.find('\0')) {
    parts.push_back(output.substr(0, nul));
    output.remove_prefix(nul + 1);
  }
  std::vector<PorcelainEntry> entries;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.size() < 4) continue;
    // In "R  new" the code is "R ", index 2 is the separator and the path starts at index 3.
    PorcelainEntry entry{std::string(part.substr(0, 2)), std::string(part.substr(3)), std::nullopt};
    bool moved = part[0] == 'R' || part[0] == 'C' || part[1] == 'R' || part[1] == 'C';
    if (moved) {
      // A rename whose source is missing is dropped.
      if (i + 1 >= parts.size()) break;
      entry.original_path = std::string(parts[++i]);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace drav
