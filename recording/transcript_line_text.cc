#include "recording/transcript_line_text.h"
#include "recording/recorder_log.h"

#include "core/base/text_pattern.h"
#include "core/base/unicode_space.h"
#include "core/fs/shared_read.h"
#include "core/recording/watch_state.h"
#include "recording/recorder_beats.h"
#include "recording/redaction/system_instructions.h"
#include "transcripts/codex/codex_prelude.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/kiro/kiro_record_text.h"

namespace drav {
namespace {

using LineJson = JsonElementExtensions;

constexpr std::string_view kLocalCommandStdout = "<local-command-stdout>";

const TextPattern& CommandNameRx() {
  static const TextPattern pattern("<command-name>(.*?)</command-name>");
  return pattern;
}

std::optional<std::string> TrimmedOrNone(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = TrimWhiteSpace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool IsBlank(std::string_view text) { return TrimWhiteSpace(text).empty(); }

// The first "text" block's trimmed text that is not empty.
std::optional<std::string> FirstTextBlock(const std::optional<JsonNode>& array) {
  if (!array) return std::nullopt;
  for (const JsonNode& item : array->Items()) {
    if (item.kind() != JsonNode::Kind::kObject || LineJson::Str(item, "type") != "text") continue;
    if (auto text = TrimmedOrNone(LineJson::Str(item, "text"))) return text;
  }
  return std::nullopt;
}

bool IsJsonTrue(const JsonNode& object, std::string_view name) { return LineJson::Bool(object, name) == true; }

std::optional<JsonDocument> ParseLine(std::string_view line) {
  auto parsed = JsonDocument::Parse(std::string(line));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> ClaudeUser(std::string_view line, OnceLog* log) {
  auto parsed = JsonDocument::Parse(std::string(line));
  if (!parsed) {
    if (log) log->Log(recorder_log::kLogUserTextUnparsed, parsed.error().message);
    return std::nullopt;
  }
  const JsonNode root = parsed->Root();
  if (LineJson::Str(root, "type") != "user" || IsJsonTrue(root, "isMeta")) return std::nullopt;
  const auto message = LineJson::Obj(root, "message");
  if (!message) return std::nullopt;
  if (auto text = LineJson::Str(*message, "content")) {
    if (text->starts_with(kLocalCommandStdout)) return std::nullopt;
    return StripSystemInstructions(*text);
  }
  const auto content = LineJson::Arr(*message, "content");
  if (!content) return std::nullopt;
  for (const JsonNode& item : content->Items()) {
    if (item.kind() != JsonNode::Kind::kObject || LineJson::Str(item, "type") != "text") continue;
    const auto text = LineJson::Str(item, "text");
    if (!text || text->starts_with(kLocalCommandStdout)) continue;
    return StripSystemInstructions(*text);
  }
  return std::nullopt;
}

std::optional<std::string> ClaudeAssistant(const JsonNode& root) {
  if (LineJson::Str(root, "type") != "assistant") return std::nullopt;
  const auto message = LineJson::Obj(root, "message");
  if (!message) return std::nullopt;
  return FirstTextBlock(LineJson::Arr(*message, "content"));
}

// The payload of a Codex message line with `role`, when the line is one.
std::optional<JsonNode> CodexMessage(const JsonNode& root, std::string_view role) {
  if (LineJson::Str(root, "type") != "response_item") return std::nullopt;
  const auto payload = LineJson::Obj(root, "payload");
  if (!payload || LineJson::Str(*payload, "type") != "message" || LineJson::Str(*payload, "role") != role)
    return std::nullopt;
  return payload;
}

std::optional<std::string> CopilotText(const JsonNode& root, std::string_view type) {
  if (LineJson::Str(root, "type") != type || LineJson::Str(root, "agentId")) return std::nullopt;
  const auto data = LineJson::Obj(root, "data");
  if (!data) return std::nullopt;
  return TrimmedOrNone(LineJson::Str(*data, "content"));
}

std::optional<JsonNode> PiMessage(const JsonNode& root, std::string_view role) {
  if (LineJson::Str(root, "type") != "message") return std::nullopt;
  auto message = LineJson::Obj(root, "message");
  if (!message || LineJson::Str(*message, "role") != role) return std::nullopt;
  return message;
}

std::optional<std::string> PiUser(const JsonNode& root) {
  const auto message = PiMessage(root, "user");
  if (!message) return std::nullopt;
  if (auto text = TrimmedOrNone(LineJson::Str(*message, "content"))) return text;
  return FirstTextBlock(LineJson::Arr(*message, "content"));
}

std::optional<std::string> PiAssistant(const JsonNode& root) {
  const auto message = PiMessage(root, "assistant");
  if (!message) return std::nullopt;
  return FirstTextBlock(LineJson::Arr(*message, "content"));
}

std::optional<std::string> GrokText(const JsonNode& root, std::string_view kind) {
  if (LineJson::Str(root, "method") != "session/update") return std::nullopt;
  const auto params = LineJson::Obj(root, "params");
  const auto update = params ? LineJson::Obj(*params, "update") : std::nullopt;
  if (!update || LineJson::Str(*update, "sessionUpdate") != kind) return std::nullopt;
  const auto content = LineJson::Obj(*update, "content");
  if (!content) return std::nullopt;
  return TrimmedOrNone(LineJson::Str(*content, "text"));
}

std::optional<std::string> OpenCodeText(const JsonNode& root, std::string_view role) {
  const auto info = LineJson::Obj(root, "info");
  if (!info || LineJson::Str(*info, "role") != role) return std::nullopt;
  return TranscriptLineText::OpenCodeTextParts(LineJson::Arr(root, "parts"));
}

std::optional<std::string> AntigravityText(const JsonNode& root, std::string_view role) {
  const bool user = role == "user";
  if (LineJson::Str(root, "type") != (user ? "USER_INPUT" : "PLANNER_RESPONSE")) return std::nullopt;
  auto text = TrimmedOrNone(LineJson::Str(root, "content"));
  if (!text || !user) return text;
  return TranscriptLineText::StripAntigravityUserWrapper(*text);
}

// The data of a Kiro record of `kind`; its text is read as the projector
// reads it.
std::optional<JsonNode> KiroData(const JsonNode& root, std::string_view kind) {
  if (LineJson::Str(root, "kind") != kind) return std::nullopt;
  return LineJson::Obj(root, "data");
}

bool NonEmptyString(const JsonNode& object, std::string_view name) {
  const auto text = LineJson::Str(object, name);
  return text && !text->empty();
}

}  // namespace

bool GeminiLines::IsImportRelevantLine(std::string_view line) {
  const auto parsed = ParseLine(line);
  if (!parsed) return false;
  const JsonNode root = parsed->Root();
  if (LineJson::Obj(root, "$set")) return false;
  const auto type = LineJson::Str(root, "type");
  if (type == "gemini") return true;
  if (type != "user") return false;
  constexpr std::string_view kContextTag = "<session_context>";
  const auto relevant = [&](const std::string& text) { return !text.empty() && !text.starts_with(kContextTag); };
  if (auto text = LineJson::Str(root, "content")) return relevant(*text);
  if (auto content = LineJson::Arr(root, "content")) {
    for (const JsonNode& item : content->Items()) {
      if (item.kind() != JsonNode::Kind::kObject) continue;
      if (auto text = LineJson::Str(item, "text"); text && relevant(*text)) return true;
    }
  }
  return false;
}

bool PiContent::HasUserContent(const JsonNode& message) {
  if (auto text = LineJson::Str(message, "content")) return !text->empty();
  const auto content = LineJson::Arr(message, "content");
  if (!content) return false;
  for (const JsonNode& item : content->Items()) {
    if (LineJson::Str(item, "type") == "text" && NonEmptyString(item, "text")) return true;
  }
  return false;
}

bool PiContent::HasAssistantContent(const JsonNode& message) {
  const auto content = LineJson::Arr(message, "content");
  if (!content) return false;
  for (const JsonNode& item : content->Items()) {
    const auto type = LineJson::Str(item, "type");
    if (type == "thinking" && NonEmptyString(item, "thinking")) return true;
    if (type == "text" && NonEmptyString(item, "text")) return true;
    if (type == "toolCall" && NonEmptyString(item, "id") && NonEmptyString(item, "name")) return true;
  }
  return false;
}

std::optional<std::string> CodexLineText::ExtractCodexUserPrompt(const JsonNode& message) {
  const auto content = LineJson::Arr(message, "content");
  if (!content) return std::nullopt;
  std::string joined;
  for (const JsonNode& item : content->Items()) {
    if (item.kind() != JsonNode::Kind::kObject || LineJson::Str(item, "type") != "input_text") continue;
    auto text = LineJson::Str(item, "text");
    if (!text || text->empty()) continue;
    if (CodexPrelude::StartsWithPrelude(std::string_view(*text))) text = CodexPrelude::StripLeading(*text);
    if (IsBlank(*text)) continue;
    if (!joined.empty()) joined += '\n';
    joined += *text;
  }
  return TrimmedOrNone(joined);
}

std::optional<std::string> CodexLineText::ExtractCodexBlockText(const JsonNode& message, std::string_view block_type) {
  const auto content = LineJson::Arr(message, "content");
  if (!content) return std::nullopt;
  for (const JsonNode& item : content->Items()) {
    if (LineJson::Str(item, "type") != block_type) continue;
    auto text = LineJson::Str(item, "text");
    if (text && !text->empty()) return text;
  }
  return std::nullopt;
}

namespace {

// How one vendor's lines carry the person's text, the agent's text and the
// conversation's events. A vendor without an entry writes Claude Code's
// lines.
struct VendorLineReaders {
  std::string_view vendor;
  std::optional<std::string> (*user)(const JsonNode& root);
  std::optional<std::string> (*assistant)(const JsonNode& root);
  bool (*is_event)(const JsonNode& root);
  // A line that does not parse is logged (once a recorder).
  bool logs_unparsed_user = false;
};

std::optional<std::string> CodexUser(const JsonNode& root) {
  const auto message = CodexMessage(root, "user");
  return message ? CodexLineText::ExtractCodexUserPrompt(*message) : std::nullopt;
}
std::optional<std::string> CodexAssistant(const JsonNode& root) {
  const auto message = CodexMessage(root, "assistant");
  return message ? TrimmedOrNone(CodexLineText::ExtractCodexBlockText(*message, "output_text")) : std::nullopt;
}
bool CodexEvent(const JsonNode& root) { return CodexMessage(root, "assistant") || CodexUser(root); }

bool PiEvent(const JsonNode& root) {
  if (auto user = PiMessage(root, "user")) return PiContent::HasUserContent(*user);
  if (auto assistant = PiMessage(root, "assistant")) return PiContent::HasAssistantContent(*assistant);
  return false;
}

std::optional<std::string> GrokUser(const JsonNode& root) { return GrokText(root, "user_message_chunk"); }
std::optional<std::string> GrokAssistant(const JsonNode& root) { return GrokText(root, "agent_message_chunk"); }
bool GrokEvent(const JsonNode& root) { return GrokUser(root) || GrokAssistant(root); }

std::optional<std::string> KiroUser(const JsonNode& root) {
  const auto data = KiroData(root, "Prompt");
  return data ? TrimmedOrNone(KiroRecordText::Request(JsonMembers(*data))) : std::nullopt;
}
std::optional<std::string> KiroAssistant(const JsonNode& root) {
  const auto data = KiroData(root, "AssistantMessage");
  return data ? TrimmedOrNone(KiroRecordText::Of(LineJson::Arr(*data, "content"))) : std::nullopt;
}
bool KiroEvent(const JsonNode& root) {
  const auto kind = LineJson::Str(root, "kind");
  return kind == "Prompt" || kind == "AssistantMessage";
}

std::optional<std::string> CopilotUser(const JsonNode& root) { return CopilotText(root, "user.message"); }
std::optional<std::string> CopilotAssistant(const JsonNode& root) { return CopilotText(root, "assistant.message"); }
bool CopilotEvent(const JsonNode& root) {
  const auto type = LineJson::Str(root, "type");
  return type == "user.message" || type == "assistant.message";
}

std::optional<std::string> OpenCodeUser(const JsonNode& root) { return OpenCodeText(root, "user"); }
std::optional<std::string> OpenCodeAssistant(const JsonNode& root) { return OpenCodeText(root, "assistant"); }
bool OpenCodeEvent(const JsonNode& root) {
  const auto info = LineJson::Obj(root, "info");
  const auto role = info ? LineJson::Str(*info, "role") : std::nullopt;
  return (role == "user" || role == "assistant") &&
         TranscriptLineText::OpenCodeTextParts(LineJson::Arr(root, "parts")).has_value();
}

std::optional<std::string> AntigravityUser(const JsonNode& root) { return AntigravityText(root, "user"); }
std::optional<std::string> AntigravityAssistant(const JsonNode& root) { return AntigravityText(root, "assistant"); }
bool AntigravityEvent(const JsonNode& root) { return AntigravityUser(root) || AntigravityAssistant(root); }

constexpr VendorLineReaders kVendorLineReaders[] = {
    {"pi", &PiUser, &PiAssistant, &PiEvent},
    {"grok", &GrokUser, &GrokAssistant, &GrokEvent},
    {"kiro", &KiroUser, &KiroAssistant, &KiroEvent},
    {"codex", &CodexUser, &CodexAssistant, &CodexEvent, true},
    {"copilot", &CopilotUser, &CopilotAssistant, &CopilotEvent},
    {"opencode", &OpenCodeUser, &OpenCodeAssistant, &OpenCodeEvent},
    {"antigravity", &AntigravityUser, &AntigravityAssistant, &AntigravityEvent},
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
    {"gemini", &GeminiLines::IsImportRelevantLine, true},
    {"claude", &TranscriptLineText::IsClaudeImagePrompt, false},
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
  if (!readers) return ClaudeUser(line, &log);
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
  return readers ? readers->assistant(parsed->Root()) : ClaudeAssistant(parsed->Root());
}

bool TranscriptLineText::IsEvent(std::string_view line, std::string_view vendor) {
  const auto parsed = ParseLine(line);
  if (!parsed) return false;
  const JsonNode root = parsed->Root();
  if (const VendorLineReaders* readers = ReadersOf(vendor)) return readers->is_event(root);
  const auto type = LineJson::Str(root, "type");
  return type == "user" || type == "assistant";
}

bool TranscriptLineText::IsClaudeImagePrompt(std::string_view line) {
  if (line.find("\"image\"") == std::string_view::npos) return false;
  const auto parsed = ParseLine(line);
  if (!parsed) return false;
  const JsonNode root = parsed->Root();
  if (LineJson::Str(root, "type") != "user" || IsJsonTrue(root, "isMeta")) return false;
  const auto message = LineJson::Obj(root, "message");
  const auto content = message ? LineJson::Arr(*message, "content") : std::nullopt;
  if (!content) return false;
  for (const JsonNode& item : content->Items()) {
    if (LineJson::Str(item, "type") == "image") return true;
  }
  return false;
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

std::optional<std::string> TranscriptLineText::StripAntigravityUserWrapper(std::string_view text) {
  constexpr std::string_view kOpen = "<USER_REQUEST>";
  constexpr std::string_view kClose = "</USER_REQUEST>";
  const size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(open + kOpen.size());
  if (const size_t close = rest.find(kClose); close != std::string_view::npos) rest = rest.substr(0, close);
  rest = TrimWhiteSpace(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> TranscriptLineText::OpenCodeTextParts(const std::optional<JsonNode>& parts) {
  if (!parts) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const JsonNode& item : parts->Items()) {
    if (item.kind() != JsonNode::Kind::kObject || LineJson::Str(item, "type") != "text") continue;
    if (IsJsonTrue(item, "synthetic") || IsJsonTrue(item, "ignored")) continue;
    const auto text = TrimmedOrNone(LineJson::Str(item, "text"));
    if (!text) continue;
    if (any) joined += '\n';
    joined += *text;
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

}  // namespace drav
