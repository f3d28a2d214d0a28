#include "transcripts/kiro/kiro_record_text.h"

#include <utility>

#include "transcripts/kiro/kiro_crew_prompt_envelope.h"

namespace drav {

std::optional<std::string> KiroRecordText::Of(const std::optional<JsonNode>& content) {
  using Ext = JsonElementExtensions;
  if (!content || content->kind() != JsonNode::Kind::kArray) return std::nullopt;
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
  if (!text) return std::nullopt;
  const std::string_view request = KiroCrewPromptEnvelope::Unwrap(*text);
  if (request.size() == text->size()) return text;
  return std::string(request);
}

}  // namespace drav
