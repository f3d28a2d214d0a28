/*
 * Both text readers share one helper that differs by the wanted type and gives none for a line
 * with an agent id. IsConversation looks at the type alone, so another agent's message counts
 * there although it yields no text here.
 */
#include "transcripts/copilot/copilot_record_text.h"

#include "transcripts/transcript_text.h"

namespace drav {
namespace {

using Ext = JsonElementExtensions;

std::optional<std::string> MainAgentText(const JsonNode& root, std::string_view type) {
  if (Ext::Str(root, "type") != type || Ext::Str(root, "agentId")) return std::nullopt;
  const auto data = Ext::Obj(root, "data");
  if (!data) return std::nullopt;
  return TranscriptText::Trimmed(Ext::Str(*data, "content"));
}

}  // namespace

std::optional<std::string> CopilotRecordText::User(const JsonNode& root) { return MainAgentText(root, kUserMessage); }

std::optional<std::string> CopilotRecordText::Assistant(const JsonNode& root) {
  return MainAgentText(root, kAssistantMessage);
}

bool CopilotRecordText::IsConversation(const JsonNode& root) {
  const auto type = Ext::Str(root, "type");
  return type == kUserMessage || type == kAssistantMessage;
}

}  // namespace drav
