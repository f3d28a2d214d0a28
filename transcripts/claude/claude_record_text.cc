/*
 * Picks the prompt, reply text or image marker out of one transcript line. The prompt readers
 * first rule out lines that are not a person's, then look at the message's content, which may be a
 * plain string or an array of blocks. Nothing is kept between calls, and a missing or differently
 * shaped member gives "none" or false.
 */
#include "transcripts/claude/claude_record_text.h"

#include "transcripts/transcript_text.h"

namespace drav {
namespace {

using Ext = JsonElementExtensions;

constexpr std::string_view kLocalCommandStdout = "<local-command-stdout>";

bool IsPersonLine(const JsonNode& root) {
  // An absent "isMeta" gives an empty optional, which differs from true, so such a line counts as
  // a person's.
  return Ext::Str(root, "type") == ClaudeRecordText::kUser && Ext::Bool(root, "isMeta") != true;
}

}  // namespace

std::optional<std::string> ClaudeRecordText::UserPrompt(const JsonNode& root) {
  if (!IsPersonLine(root)) return std::nullopt;
  const auto message = Ext::Obj(root, "message");
  if (!message) return std::nullopt;
  if (auto text = Ext::Str(*message, "content")) {
    if (text->starts_with(kLocalCommandStdout)) return std::nullopt;
    return text;
  }
  const auto content = Ext::Arr(*message, "content");
  if (!content) return std::nullopt;
  // Blocks are tried in order: with a local-command output block first and "hello" second, the
  // result is "hello".
  for (const JsonNode& item : content->Items()) {
    if (item.kind() != JsonNode::Kind::kObject || Ext::Str(item, "type") != "text") continue;
    auto text = Ext::Str(item, "text");
    if (!text || text->starts_with(kLocalCommandStdout)) continue;
    return text;
  }
  return std::nullopt;
}

std::optional<std::string> ClaudeRecordText::Assistant(const JsonNode& root) {
  if (Ext::Str(root, "type") != kAssistant) return std::nullopt;
  const auto message = Ext::Obj(root, "message");
  if (!message) return std::nullopt;
  return TranscriptText::FirstTextBlock(Ext::Arr(*message, "content"));
}

bool ClaudeRecordText::IsConversation(const JsonNode& root) {
  const auto type = Ext::Str(root, "type");
  return type == kUser || type == kAssistant;
}

bool ClaudeRecordText::IsImagePrompt(std::string_view line) {
  // A cheap text search spares the parse; a hit may lie inside prose, so the blocks are still
  // checked.
  if (line.find("\"image\"") == std::string_view::npos) return false;
  const auto parsed = JsonDocument::Parse(std::string(line));
  if (!parsed) return false;
  const JsonNode root = parsed->Root();
  if (!IsPersonLine(root)) return false;
  const auto message = Ext::Obj(root, "message");
  const auto content = message ? Ext::Arr(*message, "content") : std::nullopt;
  if (!content) return false;
  for (const JsonNode& item : content->Items()) {
    if (Ext::Str(item, "type") == "image") return true;
  }
  return false;
}

}  // namespace drav
