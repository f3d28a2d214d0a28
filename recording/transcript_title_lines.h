#pragma once

// Whether a transcript line an agent wrote carries its session's title, and
// whether a vendor's titles can come from its transcript lines at all. The
// per-vendor tests belong to the vendors' parsers.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct TranscriptTitleLines {
  static constexpr int kNoTitle = 0;
  // A Claude Code automatic title (record type "ai-title").
  static constexpr int kAutomaticTitle = 1;
  static constexpr int kOtherTitle = 2;

  // By the vendor id, exactly: Claude Code's automatic or other title lines,
  // the title lines of Pi, Gemini and OpenCode (always kOtherTitle); no
  // title for any other vendor.
  static int Classify(std::string_view vendor, const std::optional<std::string>& session_id, std::string_view line);
  // True for "claude", "pi", "gemini" and "opencode".
  static bool MayNeedHarnessTitles(std::string_view vendor);
};

}  // namespace drav
