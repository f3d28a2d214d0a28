#include "transcripts/gemini/gemini_record_text.h"

#include <string>

#include "transcripts/json_element_extensions.h"

namespace drav {

bool GeminiRecordText::IsTurn(std::string_view line) {
  using Ext = JsonElementExtensions;
  const auto parsed = JsonDocument::Parse(std::string(line));
  if (!parsed) return false;
  const JsonNode root = parsed->Root();
  if (Ext::Obj(root, "$set")) return false;
  const auto type = Ext::Str(root, "type");
  if (type == "gemini") return true;
  if (type != "user") return false;
  const auto relevant = [](const std::string& text) { return !text.empty() && !text.starts_with(kSessionContextTag); };
  if (auto text = Ext::Str(root, "content")) return relevant(*text);
  if (auto content = Ext::Arr(root, "content")) {
    for (const JsonNode& item : content->Items()) {
      if (item.kind() != JsonNode::Kind::kObject) continue;
      if (auto text = Ext::Str(item, "text"); text && relevant(*text)) return true;
    }
  }
  return false;
}

}  // namespace drav
