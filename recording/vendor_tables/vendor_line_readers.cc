// The line readers of every vendor, one row a harness, in harness order.

#include "recording/vendor_line_reading.h"

#include <array>

#include "recording/recorder_beats.h"
#include "recording/recorder_log.h"
#include "recording/redaction/system_instructions.h"
#include "transcripts/antigravity/antigravity_record_text.h"
#include "transcripts/claude/claude_record_text.h"
#include "transcripts/codex/codex_record_text.h"
#include "transcripts/copilot/copilot_record_text.h"
#include "transcripts/gemini/gemini_record_text.h"
#include "transcripts/grok/grok_record_text.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/kiro/kiro_record_text.h"
#include "transcripts/opencode/opencode_record_text.h"
#include "transcripts/pi/pi_record_text.h"

namespace drav {
namespace {

// The person's prompt of a Claude Code line, its system-instruction blocks
// removed.
std::optional<std::string> ClaudeUserText(std::string_view line, OnceLog& log) {
  auto parsed = JsonDocument::Parse(std::string(line));
  if (!parsed) {
    log.Log(recorder_log::kLogUserTextUnparsed, parsed.error().message);
    return std::nullopt;
  }
  const std::optional<std::string> prompt = ClaudeRecordText::UserPrompt(parsed->Root());
  if (!prompt) return std::nullopt;
  return StripSystemInstructions(*prompt);
}

std::optional<std::string> CodexUserText(std::string_view line, OnceLog& log) {
  auto parsed = JsonDocument::Parse(std::string(line));
  if (!parsed) {
    log.Log(recorder_log::kLogCodexUserTextUnparsed, parsed.error().message);
    return std::nullopt;
  }
  return CodexRecordText::User(parsed->Root());
}

template <std::optional<std::string> (*kUser)(const JsonNode&)>
std::optional<std::string> UserText(std::string_view line, OnceLog&) {
  auto parsed = JsonDocument::Parse(std::string(line));
  if (!parsed) return std::nullopt;
  return kUser(parsed->Root());
}

// Cursor, Gemini, Mistral Vibe and Muse lines are read with Claude Code's
// record readers: their records carry the person's and the agent's text
// where Claude Code's do.
constexpr VendorLineReading ClaudeShapedLines(HarnessId harness) {
  return {harness, &ClaudeUserText, &ClaudeRecordText::Assistant, &ClaudeRecordText::IsConversation};
}

constexpr std::array<VendorLineReading, kHarnessCount> kLineReaders{{
    {HarnessId::kClaude, &ClaudeUserText, &ClaudeRecordText::Assistant, &ClaudeRecordText::IsConversation,
     &ClaudeRecordText::IsImagePrompt},
    {HarnessId::kCodex, &CodexUserText, &CodexRecordText::Assistant, &CodexRecordText::IsConversation},
    ClaudeShapedLines(HarnessId::kCursor),
    {HarnessId::kCopilot, &UserText<&CopilotRecordText::User>, &CopilotRecordText::Assistant,
     &CopilotRecordText::IsConversation},
    {HarnessId::kGemini, &ClaudeUserText, &ClaudeRecordText::Assistant, &ClaudeRecordText::IsConversation,
     &GeminiRecordText::IsTurn, true},
    {HarnessId::kKiro, &UserText<&KiroRecordText::User>, &KiroRecordText::Assistant, &KiroRecordText::IsConversation},
    {HarnessId::kPi, &UserText<&PiRecordText::User>, &PiRecordText::Assistant, &PiRecordText::IsConversation},
    {HarnessId::kOpenCode, &UserText<&OpenCodeRecordText::User>, &OpenCodeRecordText::Assistant,
     &OpenCodeRecordText::IsConversation},
    {HarnessId::kAntigravity, &UserText<&AntigravityRecordText::User>, &AntigravityRecordText::Assistant,
     &AntigravityRecordText::IsConversation},
    ClaudeShapedLines(HarnessId::kMistralVibe),
    {HarnessId::kGrok, &UserText<&GrokRecordText::User>, &GrokRecordText::Assistant, &GrokRecordText::IsConversation},
    ClaudeShapedLines(HarnessId::kMuse),
}};
static_assert(RowsInHarnessOrder(kLineReaders, &VendorLineReading::harness),
              "one line-reader row a harness, in harness order");

// A source whose vendor id names no harness is read as Claude Code's
// lines, the shape the recorder's plain sources are written in.
constexpr VendorLineReading kUnknownVendorLines = ClaudeShapedLines(HarnessId::kClaude);

}  // namespace

const VendorLineReading& VendorLineReading::For(std::string_view vendor) {
  const std::optional<HarnessId> harness = HarnessNames::From(vendor);
  return harness ? kLineReaders[static_cast<size_t>(*harness)] : kUnknownVendorLines;
}

}  // namespace drav
