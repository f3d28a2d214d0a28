#include "recording/recorder_log.h"
#include "recording/transcript_line_text.h"

#include "core/base/text_pattern.h"
#include "core/base/unicode_space.h"
#include "core/fs/shared_read.h"
#include "core/recording/watch_state.h"
#include "recording/recorder_beats.h"
#include "recording/redaction/system_instructions.h"
#include "transcripts/codex/codex_prelude.h"
#include "transcripts/json_element_extensions.h"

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
  if (!payload || LineJson::Str(*payload, "type") != "message" || LineJson::Str(*payload, "role") != role) return std::nullopt;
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

std::optional<std::string> KiroText(const JsonNode& root, std::string_view kind) {
  if (LineJson::Str(root, "kind") != kind) return std::nullopt;
  const auto data = LineJson::Obj(root, "data");
  const auto content = data ? LineJson::Arr(*data, "content") : std::nullopt;
  if (!content) return std::nullopt;
  for (const JsonNode& item : content->Items()) {
    if (item.kind() != JsonNode::Kind::kObject || LineJson::Str(item, "kind") != "text") continue;
    if (auto text = TrimmedOrNone(LineJson::Str(item, "data"))) return text;
  }
  return std::nullopt;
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

std::optional<std::string> CodexLineText::ExtractCodexBlockText(const JsonNode& message,
                                                                std::string_view block_type) {
  const auto content = LineJson::Arr(message, "content");
  if (!content) return std::nullopt;
  for (const JsonNode& item : content->Items()) {
    if (LineJson::Str(item, "type") != block_type) continue;
    auto text = LineJson::Str(item, "text");
    if (text && !text->empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> TranscriptLineText::TryExtractUserText(std::string_view line, std::string_view vendor,
                                                                  OnceLog& log) {
  const bool claude_rule = vendor != "pi" && vendor != "grok" && vendor != "kiro" && vendor != "codex" &&
                           vendor != "copilot" && vendor != "opencode" && vendor != "antigravity";
  if (claude_rule) return ClaudeUser(line, &log);
  auto parsed = JsonDocument::Parse(std::string(line));
  if (!parsed) {
    if (vendor == "codex") {
      log.Log(recorder_log::kLogCodexUserTextUnparsed, parsed.error().message);
    }
    return std::nullopt;
  }
  const JsonNode root = parsed->Root();
  if (vendor == "pi") return PiUser(root);
  if (vendor == "grok") return GrokText(root, "user_message_chunk");
  if (vendor == "kiro") return KiroText(root, "Prompt");
  if (vendor == "codex") {
    const auto message = CodexMessage(root, "user");
    return message ? CodexLineText::ExtractCodexUserPrompt(*message) : std::nullopt;
  }
  if (vendor == "copilot") return CopilotText(root, "user.message");
  if (vendor == "opencode") return OpenCodeText(root, "user");
  return AntigravityText(root, "user");
}

std::optional<std::string> TranscriptLineText::TryExtractAssistantText(std::string_view line,
                                                                       std::string_view vendor) {
  const auto parsed = ParseLine(line);
  if (!parsed) return std::nullopt;
  const JsonNode root = parsed->Root();
  if (vendor == "pi") return PiAssistant(root);
  if (vendor == "grok") return GrokText(root, "agent_message_chunk");
  if (vendor == "kiro") return KiroText(root, "AssistantMessage");
  if (vendor == "codex") {
    const auto message = CodexMessage(root, "assistant");
    return message ? TrimmedOrNone(CodexLineText::ExtractCodexBlockText(*message, "output_text")) : std::nullopt;
  }
  if (vendor == "copilot") return CopilotText(root, "assistant.message");
  if (vendor == "opencode") return OpenCodeText(root, "assistant");
  if (vendor == "antigravity") return AntigravityText(root, "assistant");
  return ClaudeAssistant(root);
}

bool TranscriptLineText::IsEvent(std::string_view line, std::string_view vendor) {
  const auto parsed = ParseLine(line);
  if (!parsed) return false;
  const JsonNode root = parsed->Root();
  if (vendor == "copilot") {
    const auto type = LineJson::Str(root, "type");
    return type == "user.message" || type == "assistant.message";
  }
  if (vendor == "kiro") {
    const auto kind = LineJson::Str(root, "kind");
    return kind == "Prompt" || kind == "AssistantMessage";
  }
  if (vendor == "codex") {
    if (CodexMessage(root, "assistant")) return true;
    const auto user = CodexMessage(root, "user");
    return user && CodexLineText::ExtractCodexUserPrompt(*user).has_value();
  }
  if (vendor == "pi") {
    if (auto user = PiMessage(root, "user")) return PiContent::HasUserContent(*user);
    if (auto assistant = PiMessage(root, "assistant")) return PiContent::HasAssistantContent(*assistant);
    return false;
  }
  if (vendor == "opencode") {
    const auto info = LineJson::Obj(root, "info");
    const auto role = info ? LineJson::Str(*info, "role") : std::nullopt;
    return (role == "user" || role == "assistant") && OpenCodeTextParts(LineJson::Arr(root, "parts")).has_value();
  }
  if (vendor == "antigravity") {
    return AntigravityText(root, "user").has_value() || AntigravityText(root, "assistant").has_value();
  }
  if (vendor == "grok") {
    return GrokText(root, "user_message_chunk").has_value() || GrokText(root, "agent_message_chunk").has_value();
  }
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
  if (vendor == "gemini") return GeminiLines::IsImportRelevantLine(line);
  if (TryExtractAssistantText(line, vendor)) return true;
  if (const auto user = TryExtractUserText(line, vendor, log)) {
    if (!IsBlank(*user) && !CommandNameRx().Find(*user)) return true;
  }
  if (vendor == "claude") return IsClaudeImagePrompt(line);
  return false;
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
