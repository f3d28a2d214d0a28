#pragma once

// The Copilot CLI events that carry the conversation's messages, which the
// projector dispatches on, and the person's and the agent's text of such a
// line of the main agent as the recorder reads it for titles and for its
// count of events.

#include <optional>
#include <string>
#include <string_view>

#include "transcripts/json_element_extensions.h"

namespace drav {

struct CopilotRecordText {
  static constexpr std::string_view kUserMessage = "user.message";
  static constexpr std::string_view kAssistantMessage = "assistant.message";

  // The trimmed "data"."content" of a user message without an "agentId".
  static std::optional<std::string> User(const JsonNode& root);
  // The same of an assistant message.
  static std::optional<std::string> Assistant(const JsonNode& root);
  // A user or an assistant message, of any agent.
  static bool IsConversation(const JsonNode& root);
};

}  // namespace drav
