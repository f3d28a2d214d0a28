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

#include "transcripts/claude/claude_line_signals.h"
#include "transcripts/claude/claude_markup.h"
#include "transcripts/claude/claude_transcript_events.h"
#include "transcripts/user_messages.h"

namespace {

using drav::ClaudeTranscriptEvents;

const drav::json::DateTimeOffset kFallback{drav::json::DateTimeOffset::kUnixEpochTicks, 0};

std::vector<drav::json::Guid> ProjectAll(const std::vector<std::string_view>& lines) {
  const ClaudeTranscriptEvents& projector = ClaudeTranscriptEvents::Instance();
  auto context = projector.CreateContext(std::string("5b0d4c1e-7a2f-4e35-9c61-0f8d2a4b6e17"), std::nullopt);
  std::vector<drav::json::Guid> ids;
  int32_t number = 0;
  for (std::string_view line : lines) {
    auto result = projector.Project(line, ++number, kFallback, *context);
    if (result->rejected()) {
      const std::string& reason = *result->rejected();
      if (reason != "empty line" && reason != "not a JSON object" && reason != "uuid is not a GUID" &&
          !reason.starts_with("not JSON: ") && !reason.starts_with(ClaudeTranscriptEvents::kToolInputRejectionPrefix)) {
        std::abort();
      }
      if (!result->events().empty()) std::abort();
    }
    for (const drav::CanonicalEvent& event : result->events()) {
      if (event.event_type != drav::CanonicalEventTypes::Of(event.payload)) std::abort();
      ids.push_back(event.event_id);
    }
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= input.size();) {
    const size_t end = std::min(input.find('\n', start), input.size());
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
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
