#include "transcripts/grok/grok_record_text.h"

#include <string_view>

#include "transcripts/transcript_text.h"

namespace drav {
namespace {

using Ext = JsonElementExtensions;

std::optional<std::string> SessionUpdateText(const JsonNode& root, std::string_view kind) {
  if (Ext::Str(root, "method") != "session/update") return std::nullopt;
  const auto params = Ext::Obj(root, "params");
  const auto update = params ? Ext::Obj(*params, "update") : std::nullopt;
  if (!update || Ext::Str(*update, "sessionUpdate") != kind) return std::nullopt;
  return TranscriptText::Trimmed(GrokRecordText::ChunkText(JsonMembers(*update)));
}

}  // namespace

std::optional<std::string> GrokRecordText::ChunkText(const JsonMembers& update) {
  const auto content = Ext::Obj(update, "content");
  if (!content) return std::nullopt;
  auto text = Ext::Str(*content, "text");
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> GrokRecordText::User(const JsonNode& root) {
  return SessionUpdateText(root, "user_message_chunk");
}

std::optional<std::string> GrokRecordText::Assistant(const JsonNode& root) {
  return SessionUpdateText(root, "agent_message_chunk");
}

bool GrokRecordText::IsConversation(const JsonNode& root) {
  return User(root).has_value() || Assistant(root).has_value();
}

}  // namespace drav
