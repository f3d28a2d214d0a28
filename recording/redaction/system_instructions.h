#pragma once

// Injected instruction blocks (<system-reminder>...</system-reminder> and
// the like) in prompt text: the recorder strips them from a user's prompt.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/text_pattern.h"

namespace drav {

// An opening tag of one of five names in any case, a word boundary, the
// rest of the tag, then the shortest run up to the closing tag of the same
// name (compared ignoring case). No time-out of its own.
const TextPattern& SystemInstructionsRx();

// Every block removed, then the dialect's white space trimmed from both
// ends; nothing for a missing text or an empty result.
std::optional<std::string> StripSystemInstructions(std::optional<std::string_view> text);

}  // namespace drav
