#include "transcripts/opencode/opencode_record_text.h"

#include "transcripts/transcript_text.h"

namespace drav {
namespace {

using Ext = JsonElementExtensions;

std::optional<std::string> RoleTexts(const JsonNode& root, std::string_view role) {
  const auto info = Ext::Obj(root, "info");
  if (!info || Ext::Str(*info, "role") != role) return std::nullopt;
  return OpenCodeRecordText::VisibleTexts(Ext::Arr(root, "parts"));
}

}  // namespace

bool OpenCodeRecordText::IsHidden(const JsonMembers& part) {
  return Ext::Bool(part, "synthetic") == true || Ext::Bool(part, "ignored") == true;
}

std::optional<std::string> OpenCodeRecordText::VisibleTexts(const std::optional<JsonNode>& parts) {
  if (!parts) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const JsonNode& item : parts->Items()) {
    if (item.kind() != JsonNode::Kind::kObject || Ext::Str(item, "type") != "text") continue;
    if (IsHidden(JsonMembers(item))) continue;
    const auto text = TranscriptText::Trimmed(Ext::Str(item, "text"));
    if (!text) continue;
    if (any) joined += '\n';
    joined += *text;
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

std::optional<std::string> OpenCodeRecordText::User(const JsonNode& root) { return RoleTexts(root, "user"); }

std::optional<std::string> OpenCodeRecordText::Assistant(const JsonNode& root) { return RoleTexts(root, "assistant"); }

bool OpenCodeRecordText::IsConversation(const JsonNode& root) {
  const auto info = Ext::Obj(root, "info");
  const auto role = info ? Ext::Str(*info, "role") : std::nullopt;
  return (role == "user" || role == "assistant") && VisibleTexts(Ext::Arr(root, "parts")).has_value();
}

}  // namespace drav
