/*
 * Checks two environment variables through a caller-supplied reader and joins the names of those
 * still set into one warning, or returns none.
 */
#include "daemon/vendors/codex/legacy_codex_environment.h"

#include <array>

namespace drav {

std::optional<std::string> LegacyCodexEnvironment::Warning(const Read& read) {
  static constexpr std::array<std::string_view, 2> kRetired{"DRAV_CODEX_TRANSPORT",
                                                            "DRAV_CODEX_APPSERVER_INTERACTIVE"};
  std::string names;
  for (std::string_view name : kRetired) {
    const std::optional<std::string> value = read(name);
    if (!value || value->empty()) continue;
    // The joiner goes in front of the second name only, so one variable reads "ignoring A", two
    // "ignoring A and B".
    if (!names.empty()) names += " and ";
    names += name;
  }
  if (names.empty()) return std::nullopt;
  return "Warning: ignoring " + names +
         "; the Codex transport is now chosen with `drav experimental enable codex-app-server`";
}

}  // namespace drav
