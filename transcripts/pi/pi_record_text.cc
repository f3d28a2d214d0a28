/*
 * Reads text from Pi message lines and tells whether a line counts as conversation. Message is the
 * gate: User, Assistant and IsConversation go through it to check the line's type and role before
 * they look at the content. Of joins all text blocks, whereas User and Assistant take just the
 * first one.
 */
#include "transcripts/pi/pi_record_text.h"

#include <utility>

#include "transcripts/transcript_text.h"

namespace drav {
namespace {

using Ext = JsonElementExtensions;

bool NonEmptyString(const JsonNode& object, std::string_view name) {
  const auto text = Ext::Str(object, name);
  return text && !text->empty();
}

// One usable item is enough. A toolCall item needs both a non-empty id and a non-empty name.
bool HasAssistantContent(const JsonNode& message) {
  const auto content = Ext::Arr(message, "content");
  if (!content) return false;
  for (const JsonNode& item : content->Items()) {
    const auto type = Ext::Str(item, "type");
    if (type == "thinking" && NonEmptyString(item, "thinking")) return true;
    if (type == "text" && NonEmptyString(item, "text")) return true;
    if (type == "toolCall" && NonEmptyString(item, "id") && NonEmptyString(item, "name")) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> PiRecordText::Of(const std::optional<JsonNode>& content) {
  if (!content) return std::nullopt;
  // Returned unchanged, so an empty string gives an empty text here, not none.
  if (content->kind() == JsonNode::Kind::kString) return content->StringValue();
  if (content->kind() != JsonNode::Kind::kArray) return std::nullopt;
  std::optional<std::string> text;
  for (const JsonNode& block : content->Items()) {
    const JsonMembers members(block);
    if (Ext::Str(members, "type") != "text") continue;
    auto part = Ext::Str(members, "text");
    // Skipped before the separator is added, so the blocks "a", "" and "b" give "a" and "b" with a
    // single line feed between them.
    if (!part || part->empty()) continue;
    if (text) {
      text->push_back('\n');
      text->append(*part);
    } else {
      text = std::move(part);
    }
  }
  return text;
}

std::optional<JsonNode> PiRecordText::Message(const JsonNode& root, std::string_view role) {
  if (Ext::Str(root, "type") != "message") return std::nullopt;
  auto message = Ext::Obj(root, "message");
  // A missing role compares unequal to any `role`, so such a message is refused.
  if (!message || Ext::Str(*message, "role") != role) return std::nullopt;
  return message;
}

std::optional<std::string> PiRecordText::User(const JsonNode& root) {
  const auto message = Message(root, "user");
  if (!message) return std::nullopt;
  if (auto text = TranscriptText::Trimmed(Ext::Str(*message, "content"))) return text;
  return TranscriptText::FirstTextBlock(Ext::Arr(*message, "content"));
}

std::optional<std::string> PiRecordText::Assistant(const JsonNode& root) {
  const auto message = Message(root, "assistant");
  if (!message) return std::nullopt;
  return TranscriptText::FirstTextBlock(Ext::Arr(*message, "content"));
}

bool PiRecordText::IsConversation(const JsonNode& root) {
  if (auto user = Message(root, "user")) {
    const std::optional<std::string> text = Of(Ext::Prop(*user, "content"));
    // Of does not trim, so a user message of only spaces still counts.
    return text && !text->empty();
  }
  if (auto assistant = Message(root, "assistant")) return HasAssistantContent(*assistant);
  return false;
}

}  // namespace drav
