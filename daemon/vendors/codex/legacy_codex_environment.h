#pragma once

// Two retired variables once chose the Codex transport; they no longer do,
// and a person who still sets them is told so once at start-up.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct LegacyCodexEnvironment {
  using Read = std::function<std::optional<std::string>(std::string_view name)>;

  // None when neither DRAV_CODEX_TRANSPORT nor DRAV_CODEX_APPSERVER_INTERACTIVE
  // holds a non-empty value; otherwise the warning naming those that do.
  static std::optional<std::string> Warning(const Read& read);
};

}  // namespace drav
