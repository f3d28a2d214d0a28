#pragma once

// What a record of a Gemini chat log says of the conversation: the tag of
// the session context Gemini sends as a user record, which the projector
// drops, and whether a record is a turn, as the recorder reads it to keep a
// main transcript's first lines back.

#include <string_view>

namespace drav {

struct GeminiRecordText {
  // A user record whose text opens with this is Gemini's own context.
  static constexpr std::string_view kSessionContextTag = "<session_context>";

  // A "gemini" record, or a "user" record with a text (its string content
  // or one of its parts' texts) that is neither empty nor the session
  // context; never a "$set" record or a line that does not parse.
  static bool IsTurn(std::string_view line);
};

}  // namespace drav
