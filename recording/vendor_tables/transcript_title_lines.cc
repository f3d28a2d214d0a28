#include "recording/transcript_title_lines.h"

#include <array>

#include "core/contracts/vendor_facts.h"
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

// How each vendor's transcript carries title lines: one row a harness, in
// harness order; none where its transcripts carry none.
struct TitleLineReader {
  HarnessId harness;
  Classifier classify = nullptr;
};

constexpr std::array<TitleLineReader, kHarnessCount> kReaders{{
    {HarnessId::kClaude, &ClaudeTitle},
    {HarnessId::kCodex},
    {HarnessId::kCursor},
    {HarnessId::kCopilot},
    {HarnessId::kGemini, &OwnTitle<&GeminiTitleLine::CarriesTitle>},
    {HarnessId::kKiro},
    {HarnessId::kPi, &OwnTitle<&PiTitleLine::CarriesTitle>},
    {HarnessId::kOpenCode, &OwnTitle<&OpenCodeTitleLine::CarriesTitle>},
    {HarnessId::kAntigravity},
    {HarnessId::kMistralVibe},
    {HarnessId::kGrok},
    {HarnessId::kMuse},
}};
static_assert(RowsInHarnessOrder(kReaders, &TitleLineReader::harness),
              "one title-line row a harness, in harness order");

const TitleLineReader* ReaderFor(std::string_view vendor) {
  const std::optional<HarnessId> harness = HarnessNames::From(vendor);
  if (!harness) return nullptr;
  const TitleLineReader& reader = kReaders[static_cast<size_t>(*harness)];
  return reader.classify != nullptr ? &reader : nullptr;
}

}  // namespace

int TranscriptTitleLines::Classify(std::string_view vendor, const std::optional<std::string>& session_id,
                                   std::string_view line) {
  const TitleLineReader* reader = ReaderFor(vendor);
  return reader != nullptr ? reader->classify(session_id, line) : kNoTitle;
}

bool TranscriptTitleLines::MayNeedHarnessTitles(std::string_view vendor) { return ReaderFor(vendor) != nullptr; }

}  // namespace drav
