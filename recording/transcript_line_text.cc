#include "recording/transcript_line_text.h"
#include "recording/recorder_log.h"

#include "core/base/text_pattern.h"
#include "core/base/unicode_space.h"
#include "core/fs/shared_read.h"
#include "core/recording/watch_state.h"
#include "recording/recorder_beats.h"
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

const TextPattern& CommandNameRx() {
  static const TextPattern pattern("<command-name>(.*?)</command-name>");
  return pattern;
}

bool IsBlank(std::string_view text) { return TrimWhiteSpace(text).empty(); }

std::optional<JsonDocument> ParseLine(std::string_view line) {
  auto parsed = JsonDocument::Parse(std::string(line));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The person's prompt of a Claude Code line, its system-instruction blocks
// removed.
std::optional<std::string> ClaudeUser(std::string_view line, OnceLog& log) {
  auto parsed = JsonDocument::Parse(std::string(line));
  if (!parsed) {
    log.Log(recorder_log::kLogUserTextUnparsed, parsed.error().message);
    return std::nullopt;
  }
  const std::optional<std::string> prompt = ClaudeRecordText::UserPrompt(parsed->Root());
  if (!prompt) return std::nullopt;
  return StripSystemInstructions(*prompt);
}

// How one vendor's lines carry the person's text, the agent's text and the
// conversation's events, each read by the vendor's own record text reader.
// A vendor without an entry writes Claude Code's lines.
struct VendorLineReaders {
  std::string_view vendor;
  std::optional<std::string> (*user)(const JsonNode& root);
  std::optional<std::string> (*assistant)(const JsonNode& root);
  bool (*is_event)(const JsonNode& root);
  // A line that does not parse is logged (once a recorder).
  bool logs_unparsed_user = false;
};

constexpr VendorLineReaders kVendorLineReaders[] = {
    {"pi", &PiRecordText::User, &PiRecordText::Assistant, &PiRecordText::IsConversation},
    {"grok", &GrokRecordText::User, &GrokRecordText::Assistant, &GrokRecordText::IsConversation},
    {"kiro", &KiroRecordText::User, &KiroRecordText::Assistant, &KiroRecordText::IsConversation},
    {"codex", &CodexRecordText::User, &CodexRecordText::Assistant, &CodexRecordText::IsConversation, true},
    {"copilot", &CopilotRecordText::User, &CopilotRecordText::Assistant, &CopilotRecordText::IsConversation},
    {"opencode", &OpenCodeRecordText::User, &OpenCodeRecordText::Assistant, &OpenCodeRecordText::IsConversation},
    {"antigravity", &AntigravityRecordText::User, &AntigravityRecordText::Assistant,
     &AntigravityRecordText::IsConversation},
};

const VendorLineReaders* ReadersOf(std::string_view vendor) {
  for (const VendorLineReaders& readers : kVendorLineReaders) {
    if (readers.vendor == vendor) return &readers;
  }
  return nullptr;
}

// What decides a real turn beyond the text: a Gemini record by its own
// rule instead, a Claude Code prompt that is an image too.
struct VendorTurnRule {
  std::string_view vendor;
  bool (*is_real_turn)(std::string_view line);
  bool replaces_text_rule;
};

constexpr VendorTurnRule kVendorTurnRules[] = {
    {"gemini", &GeminiRecordText::IsTurn, true},
    {"claude", &ClaudeRecordText::IsImagePrompt, false},
};

const VendorTurnRule* TurnRuleOf(std::string_view vendor) {
  for (const VendorTurnRule& rule : kVendorTurnRules) {
    if (rule.vendor == vendor) return &rule;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> TranscriptLineText::TryExtractUserText(std::string_view line, std::string_view vendor,
                                                                  OnceLog& log) {
  const VendorLineReaders* readers = ReadersOf(vendor);
  if (!readers) return ClaudeUser(line, log);
  auto parsed = JsonDocument::Parse(std::string(line));
  if (!parsed) {
    if (readers->logs_unparsed_user) log.Log(recorder_log::kLogCodexUserTextUnparsed, parsed.error().message);
    return std::nullopt;
  }
  return readers->user(parsed->Root());
}

std::optional<std::string> TranscriptLineText::TryExtractAssistantText(std::string_view line, std::string_view vendor) {
  const auto parsed = ParseLine(line);
  if (!parsed) return std::nullopt;
  const VendorLineReaders* readers = ReadersOf(vendor);
  return readers ? readers->assistant(parsed->Root()) : ClaudeRecordText::Assistant(parsed->Root());
}

bool TranscriptLineText::IsEvent(std::string_view line, std::string_view vendor) {
  const auto parsed = ParseLine(line);
  if (!parsed) return false;
  const JsonNode root = parsed->Root();
  if (const VendorLineReaders* readers = ReadersOf(vendor)) return readers->is_event(root);
  return ClaudeRecordText::IsConversation(root);
}

bool TranscriptLineText::IsRealTurnLine(std::string_view line, std::string_view vendor, OnceLog& log) {
  const VendorTurnRule* rule = TurnRuleOf(vendor);
  if (rule && rule->replaces_text_rule) return rule->is_real_turn(line);
  if (TryExtractAssistantText(line, vendor)) return true;
  if (const auto user = TryExtractUserText(line, vendor, log)) {
    if (!IsBlank(*user) && !CommandNameRx().Find(*user)) return true;
  }
  return rule && rule->is_real_turn(line);
}

bool TranscriptLineText::ShouldFlushBuffer(const std::vector<std::string>& held, std::string_view vendor,
                                           OnceLog& log) {
  if (held.size() >= kFlushThreshold) return true;
  for (const std::string& line : held) {
    if (IsRealTurnLine(line, vendor, log)) return true;
  }
  return false;
}

bool TranscriptLineText::UnsentLinesHoldRealTurn(const std::string& path, int32_t sent, std::string_view vendor,
                                                 OnceLog& log) {
  auto reader = SharedLineReader::Open(path);
  if (!reader) return !IsMissingPath(reader.error().system) && !reader.error().Is(ErrorReason::kNotFound);
  int32_t number = 0;
  while (auto line = reader->Next()) {
    if (number++ < sent || IsBlank(*line)) continue;
    if (IsRealTurnLine(*line, vendor, log)) return true;
  }
  // A read that failed part way: what could not be inspected is sent.
  return reader->error().has_value();
}

void TranscriptLineText::SetFirstUserText(WatchState& state, const std::string& text, RecorderLog& log) {
  if (const auto match = CommandNameRx().Find(text)) {
    log.Log(recorder_log::kLogSlashCommandSkipped, match->Group(text, 1).value_or(""));
    return;
  }
  state.first_user_text = text;
}

}  // namespace drav
