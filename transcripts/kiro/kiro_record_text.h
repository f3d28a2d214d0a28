#pragma once

// The text a Kiro record carries: the "text" items of its "content", and
// what the person asked in a prompt (a Kiro Crew envelope unwrapped). The
// projector and the recorder read a record's text through these alone.

#include <optional>
#include <string>
#include <string_view>

#include "transcripts/json_element_extensions.h"

namespace drav {

struct KiroRecordText {
  // The kinds of the records that carry the conversation's messages.
  static constexpr std::string_view kPrompt = "Prompt";
  static constexpr std::string_view kAssistantMessage = "AssistantMessage";

  // The texts of the "text" items that are not empty, joined by line feeds;
  // none without one (or when `content` is no array).
  static std::optional<std::string> Of(const std::optional<JsonNode>& content);
  // The text of a "Prompt" record's data, the person's request alone when
  // it is a complete Kiro Crew envelope; none without text, and none for an
  // envelope whose request is empty (the envelope is no text of the person's).
  static std::optional<std::string> Request(const JsonMembers& data);

  // For the recorder's titles and its count of events: the trimmed request
  // of a "Prompt" record, the trimmed text of an "AssistantMessage" record,
  // and whether a record is either.
  static std::optional<std::string> User(const JsonNode& root);
  static std::optional<std::string> Assistant(const JsonNode& root);
  static bool IsConversation(const JsonNode& root);
};

}  // namespace drav
