#pragma once

// What a Pi message line carries: the text of a message's content, as the
// projector reads it, and the person's and the agent's text and whether
// the line is a conversation message, as the recorder reads them for
// titles and for its count of events.

#include <optional>
#include <string>
#include <string_view>

#include "transcripts/json_element_extensions.h"

namespace drav {

struct PiRecordText {
  // A string as itself; the non-empty "text" of an array's "text" blocks,
  // joined by line feeds (none when no block has one); else none.
  static std::optional<std::string> Of(const std::optional<JsonNode>& content);
  // The "message" of a {"type":"message"} line whose role is `role`.
  static std::optional<JsonNode> Message(const JsonNode& root, std::string_view role);
  // A user message's trimmed string content, else its first text block.
  static std::optional<std::string> User(const JsonNode& root);
  // An assistant message's first text block.
  static std::optional<std::string> Assistant(const JsonNode& root);
  // A user message with text, or an assistant message with thinking, text
  // or a tool call that has an id and a name.
  static bool IsConversation(const JsonNode& root);
};

}  // namespace drav
