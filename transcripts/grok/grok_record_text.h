#pragma once

// The text of a message chunk in a Grok transcript's Agent Client Protocol
// updates, as the projector reads it, and the person's and the agent's
// text of a "session/update" line as the recorder reads it for titles and
// for its count of events.

#include <optional>
#include <string>

#include "transcripts/json_element_extensions.h"

namespace drav {

struct GrokRecordText {
  // The update's "content"."text" when it is not empty.
  static std::optional<std::string> ChunkText(const JsonMembers& update);
  // The trimmed text of a "user_message_chunk" update.
  static std::optional<std::string> User(const JsonNode& root);
  // The trimmed text of an "agent_message_chunk" update.
  static std::optional<std::string> Assistant(const JsonNode& root);
  static bool IsConversation(const JsonNode& root);
};

}  // namespace drav
