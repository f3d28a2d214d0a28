#pragma once

// The prompt Kiro Crew sends to the Kiro agent: the agent's system prompt
// and runtime notes, then the person's request after a fixed marker line.
// Positions are byte offsets into the UTF-8 text.

#include <cstddef>
#include <optional>
#include <string_view>

namespace drav {

struct KiroCrewPromptEnvelope {
  // Where the person's request begins, or none when the text is no complete
  // envelope (or its request is blank).
  static std::optional<size_t> RequestStart(std::string_view text);
  // The request alone of a complete envelope, else the text unchanged.
  static std::string_view Unwrap(std::string_view text);
  // A complete envelope with nothing but blanks after its marker: the person
  // asked nothing, although Unwrap keeps such a text whole.
  static bool IsEmptyRequest(std::string_view text);
  // An envelope of at least 32767 UTF-16 units cut off before its marker.
  static bool IsCutOff(std::string_view text);
};

}  // namespace drav
