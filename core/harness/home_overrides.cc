/*
 * Decides when a folder variable counts as set, and falls back to <home>/.config when the XDG one
 * does not.
 */
#include "core/harness/home_overrides.h"

#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"

namespace drav {

std::optional<std::string> UnlessBlank(const std::optional<std::string>& value) {
  // A value that does count is returned untrimmed, with any white space around it intact.
  if (IsBlankOrMissing(value)) return std::nullopt;
  return value;
}

std::optional<std::string> UnlessEmpty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string XdgConfigBase(std::string_view home, const std::optional<std::string>& xdg_config_home) {
  if (std::optional<std::string> base = UnlessBlank(xdg_config_home)) return *base;
  return JoinPath(home, ".config");
}

}  // namespace drav
