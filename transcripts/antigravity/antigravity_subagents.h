#pragma once

// The child conversations an Antigravity INVOKE_SUBAGENT step starts: their
// ids are the string values of "conversationId" members, at any depth, of
// the JSON blocks embedded in the step's free-text content.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcripts/json_element_extensions.h"

namespace drav {

struct AntigravitySubagents {
  // The GUID-shaped child ids of one line, first seen first, each GUID once
  // (in its first spelling); empty for any line that is no INVOKE_SUBAGENT
  // step.
  static std::vector<std::string> ChildConversationIdsFromLine(std::string_view line);
  // The step's content ("" when absent or not a string) for a line whose
  // "type" is exactly "INVOKE_SUBAGENT"; none for any other line.
  static std::optional<std::string> TryReadInvokeContent(std::string_view line);
  // The balanced "{…}" and "[…]" blocks of a text, in order, strings
  // skipped; a block cut off by the text's end ends the search.
  static std::vector<std::string_view> ExtractJsonBlocks(std::string_view text);
  // Appends the string "conversationId" values found under `element`.
  static void CollectConversationIds(const JsonNode& element, std::vector<std::string>& ids);
};

}  // namespace drav
