#pragma once

// What an OpenCode message line says of the conversation: which parts are
// hidden from it (OpenCode's own synthetic and ignored parts), for the
// projector and the recorder alike, and the person's and the agent's text
// as the recorder reads it for titles and for its count of events.

#include <optional>
#include <string>
#include <string_view>

#include "transcripts/json_element_extensions.h"

namespace drav {

struct OpenCodeRecordText {
  // A part marked "synthetic" or "ignored".
  static bool IsHidden(const JsonMembers& part);
  // The trimmed texts of the "text" parts that are not hidden and not
  // blank, joined by line feeds; none without one.
  static std::optional<std::string> VisibleTexts(const std::optional<JsonNode>& parts);
  // The visible texts of a message line whose "info"."role" is "user".
  static std::optional<std::string> User(const JsonNode& root);
  // The same of an assistant message.
  static std::optional<std::string> Assistant(const JsonNode& root);
  // A user or an assistant message with a visible text.
  static bool IsConversation(const JsonNode& root);
};

}  // namespace drav
