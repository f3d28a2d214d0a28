// Arbitrary bytes as Grok CLI and Gemini CLI log lines and Grok Bot entries
// through the "grok", "gemini" and "grok-bot" projectors, the Grok subagent
// reader and the Grok Bot entry parser: nothing crashes, an entry's line is
// a JSON object again, a
// rejection carries one of the known reasons and no events, every event's
// type is its payload's, and projecting the same lines again in a fresh
// context gives the same ids.
//
// The input is split at line feeds; the first byte picks the Grok context
// (top-level or subagent), and every line goes through both projectors,
// each with one context in line order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fuzz/projection_fuzz.h"
#include "transcripts/gemini/gemini_transcript_events.h"
#include "transcripts/grok/grok_subagents.h"
#include "transcripts/grok/grok_transcript_events.h"
#include "transcripts/grok_bot/grok_bot_entry.h"
#include "transcripts/grok_bot/grok_bot_transcript_events.h"
#include "transcripts/json_element_extensions.h"

namespace {

void CheckResult(const drav::ProjectionResult& result, std::vector<drav::json::Guid>& ids) {
  if (result.rejected()) {
    const std::string& reason = *result.rejected();
    if (!result.events().empty()) std::abort();
    if (!drav::fuzz::IsLineShapeRejection(reason) && reason != "timestamp out of range") std::abort();
  }
  for (const drav::CanonicalEvent& event : result.events()) {
    if (event.event_type != drav::CanonicalEventTypes::Of(event.payload)) std::abort();
    ids.push_back(event.event_id);
  }
}

std::vector<drav::json::Guid> ProjectVendorLines(const std::vector<std::string_view>& lines, bool subagent) {
  const auto& grok = drav::GrokTranscriptEvents::Instance();
  const auto& gemini = drav::GeminiTranscriptEvents::Instance();
  auto grok_context = grok.CreateContext(std::string("s"), subagent ? std::optional<std::string>("a") : std::nullopt);
  auto gemini_context = gemini.CreateContext(std::nullopt, std::nullopt);
  const auto& bot = drav::GrokBotTranscriptEvents::Instance();
  auto bot_context = bot.CreateContext(std::string("s"), std::string("chat"));
  std::vector<drav::json::Guid> ids;
  int32_t number = 0;
  for (std::string_view line : lines) {
    ++number;
    CheckResult(*grok.Project(line, number, drav::json::DateTimeOffset{}, *grok_context), ids);
    auto stored = gemini.Project(line, number, drav::json::DateTimeOffset{}, *gemini_context);
    CheckResult(*stored, ids);
    // Every other line's events count as stored, so that later copies of a
    // record are filtered.
    if (number % 2 == 0) {
      for (const drav::CanonicalEvent& event : stored->events()) gemini_context->MarkPersisted(event.event_id);
    }
    if (auto event = drav::GrokSubagents::ReadLine(line); event && event->child_session_id.empty()) std::abort();
    CheckResult(*bot.Project(line, number, drav::json::DateTimeOffset{}, *bot_context), ids);
    if (auto document = drav::JsonDocument::View(line)) {
      if (auto entry = drav::GrokBotEntry::TryParse(document->Root(), "chat")) {
        auto again = drav::JsonDocument::View(entry->line);
        if (!again || again->Root().kind() != drav::JsonNode::Kind::kObject) std::abort();
      }
    }
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool subagent = (data[0] & 1) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string_view> lines = drav::fuzz::SplitFuzzLines(input);
  if (ProjectVendorLines(lines, subagent) != ProjectVendorLines(lines, subagent)) std::abort();
  return 0;
}
