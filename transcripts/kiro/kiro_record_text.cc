/*
 * Joins a record's text items into one string and reduces a prompt to what the person asked. Of
 * does the joining for both message kinds, and Request adds the envelope handling. User and
 * Assistant start from the whole record, so they check its kind first and trim what they get.
 */
#include "transcripts/kiro/kiro_record_text.h"

#include <utility>

#include "transcripts/kiro/kiro_crew_prompt_envelope.h"
#include "transcripts/transcript_text.h"

namespace drav {
namespace {

// The data of a record of `kind`.
std::optional<JsonNode> Data(const JsonNode& root, std::string_view kind) {
  if (JsonElementExtensions::Str(root, "kind") != kind) return std::nullopt;
  return JsonElementExtensions::Obj(root, "data");
}

}  // namespace

std::optional<std::string> KiroRecordText::Of(const std::optional<JsonNode>& content) {
  using Ext = JsonElementExtensions;
  if (!content || content->kind() != JsonNode::Kind::kArray) return std::nullopt;
  // Stays none until the first text that is not empty, so the result is never an empty string:
  // "a", "" and "b" give "a", a line feed and "b".
  std::optional<std::string> joined;
  for (const JsonNode& item : content->Items()) {
    if (Ext::Str(item, "kind") != "text") continue;
    std::optional<std::string> text = Ext::Str(item, "data");
    if (!text || text->empty()) continue;
    if (joined) {
      *joined += '\n';
      *joined += *text;
    } else {
      joined = std::move(text);
    }
  }
  return joined;
}

std::optional<std::string> KiroRecordText::Request(const JsonMembers& data) {
  std::optional<std::string> text = Of(JsonElementExtensions::Arr(data, "content"));
  // Has to come before Unwrap, which gives back the whole envelope when the request is blank.
  if (!text || KiroCrewPromptEnvelope::IsEmptyRequest(*text)) return std::nullopt;
  const std::string_view request = KiroCrewPromptEnvelope::Unwrap(*text);
  // Unwrap returns the whole text or a shorter tail of it, so equal sizes mean that nothing was
  // removed.
  if (request.size() == text->size()) return text;
  return std::string(request);
}

std::optional<std::string> KiroRecordText::User(const JsonNode& root) {
  const auto data = Data(root, kPrompt);
  return data ? TranscriptText::Trimmed(Request(JsonMembers(*data))) : std::nullopt;
}

std::optional<std::string> KiroRecordText::Assistant(const JsonNode& root) {
  const auto data = Data(root, kAssistantMessage);
  return data ? TranscriptText::Trimmed(Of(JsonElementExtensions::Arr(*data, "content"))) : std::nullopt;
}

bool KiroRecordText::IsConversation(const JsonNode& root) {
  const auto kind = JsonElementExtensions::Str(root, "kind");
  return kind == kPrompt || kind == kAssistantMessage;
}

}  // namespace drav
