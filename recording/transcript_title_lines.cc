#include "recording/transcript_title_lines.h"

#include "transcripts/claude/claude_line_signals.h"
#include "transcripts/gemini/gemini_title_line.h"
#include "transcripts/opencode/opencode_title_line.h"
#include "transcripts/pi/pi_title_line.h"

namespace drav {

int TranscriptTitleLines::Classify(std::string_view vendor, const std::optional<std::string>& session_id,
                                   std::string_view line) {
  if (vendor == "claude") {
    bool is_ai_title = false;
    if (!ClaudeTitleLine::CarriesTitle(line, session_id, is_ai_title)) return kNoTitle;
    return is_ai_title ? kAutomaticTitle : kOtherTitle;
  }
  bool carries = false;
  if (vendor == "pi") {
    carries = PiTitleLine::CarriesTitle(line);
  } else if (vendor == "gemini") {
    carries = GeminiTitleLine::CarriesTitle(line);
  } else if (vendor == "opencode") {
    carries = OpenCodeTitleLine::CarriesTitle(line);
  }
  return carries ? kOtherTitle : kNoTitle;
}

bool TranscriptTitleLines::MayNeedHarnessTitles(std::string_view vendor) {
  return vendor == "claude" || vendor == "pi" || vendor == "gemini" || vendor == "opencode";
}

}  // namespace drav
