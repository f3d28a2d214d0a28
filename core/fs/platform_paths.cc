/*
 * Trims both sides before comparing and before hashing, so that ordered and hashed tables agree on
 * which path texts are the same key.
 */
#include "core/fs/platform_paths.h"

#include <functional>

namespace drav {

std::string_view TrailingSeparatorComparer::Trim(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

int TrailingSeparatorComparer::Compare(std::string_view a, std::string_view b) { return Trim(a).compare(Trim(b)); }

size_t TrailingSeparatorComparer::Hash(std::string_view path) { return std::hash<std::string_view>{}(Trim(path)); }

}  // namespace drav
