/*
 * Reads the person's or the agent's text out of a single rollout line. MessagePayload is the gate
 * in front of User, Assistant and IsConversation, so a line that is not a response item holding a
 * message of the asked role gives none. User then gathers text from several content items, while
 * Assistant stops at the first usable one. Nothing is kept between calls.
 */
#include "transcripts/codex/codex_record_text.h"

#include "core/base/unicode_space.h"
#include "transcripts/codex/codex_prelude.h"
#include "transcripts/transcript_text.h"

namespace drav {
namespace {

using Ext = JsonElementExtensions;

std::optional<std::string> UserPrompt(const JsonNode& message) {
  const auto content = Ext::Arr(message, "content");
  if (!content) return std::nullopt;
  std::string joined;
  for (const JsonNode& item : content->Items()) {
    if (item.kind() != JsonNode::Kind::kObject || Ext::Str(item, "type") != "input_text") continue;
    auto text = Ext::Str(item, "text");
    if (!text || text->empty()) continue;
    // StripLeading also drops white space at the start, so it runs only on an item that opens a
    // block; the indentation of a later plain item survives the join.
    if (CodexPrelude::StartsWithPrelude(std::string_view(*text))) text = CodexPrelude::StripLeading(*text);
    if (TrimWhiteSpace(*text).empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += *text;
  }
  return TranscriptText::Trimmed(joined);
}

std::optional<std::string> BlockText(const JsonNode& message, std::string_view block_type) {
  const auto content = Ext::Arr(message, "content");
  if (!content) return std::nullopt;
  for (const JsonNode& item : content->Items()) {
    if (Ext::Str(item, "type") != block_type) continue;
    auto text = Ext::Str(item, "text");
    if (text && !text->empty()) return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<JsonNode> CodexRecordText::MessagePayload(const JsonNode& root, std::string_view role) {
  if (Ext::Str(root, "type") != kResponseItem) return std::nullopt;
  const auto payload = Ext::Obj(root, "payload");
  if (!payload || Ext::Str(*payload, "type") != kMessage || Ext::Str(*payload, "role") != role) return std::nullopt;
  return payload;
}

std::optional<std::string> CodexRecordText::User(const JsonNode& root) {
  const auto message = MessagePayload(root, "user");
  return message ? UserPrompt(*message) : std::nullopt;
}

std::optional<std::string> CodexRecordText::Assistant(const JsonNode& root) {
  const auto message = MessagePayload(root, "assistant");
  return message ? TranscriptText::Trimmed(BlockText(*message, "output_text")) : std::nullopt;
}

bool CodexRecordText::IsConversation(const JsonNode& root) {
  // A user message made up of nothing but prelude does not count, while an assistant message
  // counts even when it has no text.
  return MessagePayload(root, "assistant").has_value() || User(root).has_value();
}

}  // namespace drav
