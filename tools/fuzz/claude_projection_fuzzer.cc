// Arbitrary bytes as Claude Code transcript lines through the "claude"
// projector and line-signal reader, and as message text through the markup
// parsers and the user-message classifier: nothing crashes, every line is
// either projected or rejected with one of the known reasons, and projecting
// the same lines again in a fresh context gives the same event ids.
//
// The input is split at line feeds; all lines go through one context in
// order, so the retraction and usage state is exercised across lines.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fuzz/projection_fuzz.h"
#include "transcripts/claude/claude_line_signals.h"
#include "transcripts/claude/claude_markup.h"
#include "transcripts/claude/claude_transcript_events.h"
#include "transcripts/claude/user_messages.h"

namespace {

using drav::ClaudeTranscriptEvents;

bool IsClaudeRejection(std::string_view, const drav::ProjectionResult& result) {
  if (!result.rejected()) return true;
  const std::string& reason = *result.rejected();
  return drav::fuzz::IsLineShapeRejection(reason) || reason == "uuid is not a GUID" ||
         reason.starts_with(ClaudeTranscriptEvents::kToolInputRejectionPrefix);
}

std::vector<drav::json::Guid> ProjectAll(const std::vector<std::string_view>& lines) {
  return drav::fuzz::ProjectFuzzLines(ClaudeTranscriptEvents::Instance(),
                                      {.session_id = "5b0d4c1e-7a2f-4e35-9c61-0f8d2a4b6e17",
                                       .first_line_number = 1,
                                       .fallback = {drav::json::DateTimeOffset::kUnixEpochTicks, 0}},
                                      lines, IsClaudeRejection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> lines = drav::fuzz::SplitFuzzLines(input);
  if (ProjectAll(lines) != ProjectAll(lines)) std::abort();

  for (std::string_view line : lines) {
    drav::ClaudeLineSignals::Instance().Read(line, std::string("s"), std::nullopt);
    bool ai = false;
    drav::ClaudeTitleLine::CarriesTitle(line, std::string("s"), ai);
  }

  // The whole input as one message text.
  drav::LocalCommandParser::DisplayLabel(drav::LocalCommandParser::Parse(input));
  drav::BashCommandParser::DisplayLabel(drav::BashCommandParser::Parse(input));
  drav::TaskNotification notification;
  if (drav::TaskNotificationParser::TryParse(input, notification)) {
    drav::TaskNotificationParser::DisplayLabel(notification);
  }
  drav::SkillLoadParser::DisplayLabel(input);
  drav::TriggerFrame::WithoutPeerDelivery(input);
  drav::HtmlText::Decode(input);
  drav::HtmlText::Encode(input);
  drav::UserMessageClassifier::Classify(input, std::nullopt, std::nullopt);
  drav::UserMessageClassifier::Classify(input, drav::UserMessageOrigin{.kind = "human"}, "claude");
  return 0;
}
