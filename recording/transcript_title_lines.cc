#include "recording/transcript_title_lines.h"

#include "transcripts/claude/claude_line_signals.h"
#include "transcripts/gemini/gemini_title_line.h"
#include "transcripts/opencode/opencode_title_line.h"
#include "transcripts/pi/pi_title_line.h"

namespace drav {

namespace {

using Classifier = int (*)(const std::optional<std::string>& session_id, std::string_view line);

int ClaudeTitle(const std::optional<std::string>& session_id, std::string_view line) {
  bool is_ai_title = false;
  if (!ClaudeTitleLine::CarriesTitle(line, session_id, is_ai_title)) return TranscriptTitleLines::kNoTitle;
  return is_ai_title ? TranscriptTitleLines::kAutomaticTitle : TranscriptTitleLines::kOtherTitle;
}

// A vendor whose title lines are always the session's own title.
template <bool (*CarriesTitle)(std::string_view)>
int OwnTitle(const std::optional<std::string>& /*session_id*/, std::string_view line) {
  return CarriesTitle(line) ? TranscriptTitleLines::kOtherTitle : TranscriptTitleLines::kNoTitle;
}

// The vendors whose transcripts carry title lines, keyed by vendor id.
struct TitleLineReader {
  std::string_view vendor;
  Classifier classify;
};

constexpr TitleLineReader kReaders[] = {
    {"claude", &ClaudeTitle},
    {"pi", &OwnTitle<&PiTitleLine::CarriesTitle>},
    {"gemini", &OwnTitle<&GeminiTitleLine::CarriesTitle>},
    {"opencode", &OwnTitle<&OpenCodeTitleLine::CarriesTitle>},
};

const TitleLineReader* ReaderFor(std::string_view vendor) {
  for (const TitleLineReader& reader : kReaders) {
    if (reader.vendor == vendor) return &reader;
  }
  return nullptr;
}

}  // namespace

int TranscriptTitleLines::Classify(std::string_view vendor, const std::optional<std::string>& session_id,
                                   std::string_view line) {
  const TitleLineReader* reader = ReaderFor(vendor);
  return reader != nullptr ? reader->classify(session_id, line) : kNoTitle;
}

bool TranscriptTitleLines::MayNeedHarnessTitles(std::string_view vendor) { return ReaderFor(vendor) != nullptr; }

}  // namespace drav
