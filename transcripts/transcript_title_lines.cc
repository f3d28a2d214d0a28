/*
 * Sorts a transcript line by the kind of title it carries; a line is examined only for "claude",
 * so the other vendors MayNeedHarnessTitles accepts still get kNoTitle from Classify.
 */
#include "transcripts/transcript_title_lines.h"

#include "transcripts/claude/claude_line_signals.h"

namespace drav {

int TranscriptTitleLines::Classify(std::string_view vendor, const std::optional<std::string>& session_id,
                                   std::string_view line) {
  if (vendor != "claude") return kNoTitle;
  bool is_ai_title = false;
  if (!ClaudeTitleLine::CarriesTitle(line, session_id, is_ai_title)) return kNoTitle;
  return is_ai_title ? kAutomaticTitle : kOtherTitle;
}

bool TranscriptTitleLines::MayNeedHarnessTitles(std::string_view vendor) {
  return vendor == "claude" || vendor == "pi" || vendor == "gemini" || vendor == "opencode";
}

}  // namespace drav
