#pragma once

// How the variables that move a vendor's folders count: some vendors pass
// over a blank value, some only over an empty one, and the editors keep
// their folders under the XDG configuration base.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

// The variable's value unless it is blank (unset, empty or only white space).
std::optional<std::string> UnlessBlank(const std::optional<std::string>& value);

// The variable's value unless it is empty (unset or no characters).
std::optional<std::string> UnlessEmpty(const std::optional<std::string>& value);

// `xdg_config_home` unless it is blank, else <home>/.config.
std::string XdgConfigBase(std::string_view home, const std::optional<std::string>& xdg_config_home);

}  // namespace drav
