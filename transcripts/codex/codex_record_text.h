#pragma once

// What a line of a Codex rollout says of the conversation: the record and
// payload types of a message, which the projector dispatches on, and the
// person's and the agent's text of a message as the recorder reads it for
// titles and for its count of events (the person's without the prelude
// Codex injects ahead of it).

#include <optional>
#include <string>
#include <string_view>

#include "transcripts/json_element_extensions.h"

namespace drav {

struct CodexRecordText {
  static constexpr std::string_view kResponseItem = "response_item";
  static constexpr std::string_view kMessage = "message";

  // The payload of a message line whose role is `role`.
  static std::optional<JsonNode> MessagePayload(const JsonNode& root, std::string_view role);
  // A user message's "input_text" items that are not empty, each without
  // its leading prelude and left out when that leaves it blank, joined by
  // line feeds and trimmed; none when nothing is left.
  static std::optional<std::string> User(const JsonNode& root);
  // An assistant message's first "output_text" item that is not empty,
  // trimmed.
  static std::optional<std::string> Assistant(const JsonNode& root);
  // An assistant message, or a user message with text.
  static bool IsConversation(const JsonNode& root);
};

}  // namespace drav
