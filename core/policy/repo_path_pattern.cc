/*
 * Decides whether a directory falls under a user-written pattern by resolving both to real paths
 * first, so links and dot segments cannot make equal places look different. A path that does not
 * resolve matches nothing.
 */
#include "core/policy/repo_path_pattern.h"

#include "core/base/ascii_text.h"
#include "core/fs/path_safety.h"

namespace drav {

bool RepoPathPattern::IsGlob(std::string_view pattern) { return pattern.size() > 1 && pattern.ends_with("/*"); }

std::optional<std::string> RepoPathPattern::TryResolve(std::string_view path) {
  auto resolved = CanonicalPath::TryResolve(path);
  if (!resolved) return std::nullopt;
  std::string text = std::move(*resolved);
  // The root "/" keeps its only character.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool RepoPathPattern::Matches(std::string_view pattern, std::string_view path) {
  if (TrimAscii(pattern).empty() || TrimAscii(path).empty()) return false;
  const bool glob = IsGlob(pattern);
  std::string_view base = glob ? pattern.substr(0, pattern.size() - 2) : pattern;
  if (base.empty()) base = "/";
  if (!base.starts_with('/') || !path.starts_with('/')) return false;
  const std::optional<std::string> resolved_base = TryResolve(base);
  const std::optional<std::string> resolved_path = TryResolve(path);
  if (!resolved_base || !resolved_path) return false;
  if (EqualsIgnoreAsciiCase(*resolved_base, *resolved_path)) return true;
  if (!glob) return false;
  std::string prefix = *resolved_base;
  if (!prefix.ends_with('/')) prefix.push_back('/');
  return StartsWithIgnoreAsciiCase(*resolved_path, prefix);
}

}  // namespace drav
