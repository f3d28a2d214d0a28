#pragma once

// Mouse-wheel reports that an attached terminal sends as a special key
// ("Wheel:" and the report's bytes in Base64). Only a well-formed wheel
// press passes, so a client cannot smuggle other escape sequences into the
// agent's terminal this way.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct TerminalScrollKey {
  static constexpr std::string_view kPrefix = "Wheel:";
  static constexpr size_t kMaxKeyLength = 38;
  static constexpr size_t kMaxReportBytes = 24;

  // The raw report bytes, to be written to the terminal unchanged, or none:
  // either the legacy form ESC [ M, "`" or "a", then column and row bytes of
  // at least "!"; or the extended form ESC [ < 64 or 65 ; column (1-500) ;
  // row (1-200) M.
  static std::optional<std::string> TryDecode(std::string_view key);
};

}  // namespace drav
