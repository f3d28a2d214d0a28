#pragma once

// What an Antigravity step says of the conversation: the step types that
// hold the person's input and the planner's response, which the projector
// dispatches on, and their texts as the recorder reads them for titles and
// for its count of events.

#include <optional>
#include <string>
#include <string_view>

#include "transcripts/json_element_extensions.h"

namespace drav {

struct AntigravityRecordText {
  static constexpr std::string_view kUserInput = "USER_INPUT";
  static constexpr std::string_view kPlannerResponse = "PLANNER_RESPONSE";

  // A user input's trimmed content, its request alone when it holds a
  // <USER_REQUEST> wrapper; none when that request is blank.
  static std::optional<std::string> User(const JsonNode& root);
  // A planner response's trimmed content.
  static std::optional<std::string> Assistant(const JsonNode& root);
  static bool IsConversation(const JsonNode& root);
  // The text after the first "<USER_REQUEST>" up to the first
  // "</USER_REQUEST>" after it (or the end), trimmed; none when blank. A
  // text without the opening tag is kept whole.
  static std::optional<std::string> StripUserWrapper(std::string_view text);
};

}  // namespace drav
