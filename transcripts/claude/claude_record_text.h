#pragma once

// The text of a Claude Code line as the recorder reads it for titles, for
// its count of events and for the gate that keeps a main transcript's first
// lines back: the prompt a person's "user" line carries, the first text of
// an "assistant" line, and whether a prompt attaches an image.

#include <optional>
#include <string>
#include <string_view>

#include "transcripts/json_element_extensions.h"

namespace drav {

struct ClaudeRecordText {
  // The record types of the conversation's lines.
  static constexpr std::string_view kUser = "user";
  static constexpr std::string_view kAssistant = "assistant";

  // The string content of a "user" line that is not meta, else its first
  // "text" block, as written; none when that text is local-command output
  // (a block of it is passed over for the next).
  static std::optional<std::string> UserPrompt(const JsonNode& root);
  // The first text block of an "assistant" line that is not blank, trimmed.
  static std::optional<std::string> Assistant(const JsonNode& root);
  // A "user" or an "assistant" line.
  static bool IsConversation(const JsonNode& root);
  // A "user" line that is not meta with an "image" block. Lines without the
  // quoted word "image" are not parsed.
  static bool IsImagePrompt(std::string_view line);
};

}  // namespace drav
