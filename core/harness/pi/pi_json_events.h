#pragma once

// Pi's JSON event stream (`pi --mode json`), one line at a time: the reply,
// stop reason, error and model of the last assistant message of the final
// "agent_end", and the token usage and cost of the assistant messages.

#include <optional>
#include <string>
#include <string_view>

#include "core/harness/headless_cli_run.h"

namespace drav {

struct PiJsonEvents {
  std::optional<std::string> reply_text;
  std::optional<std::string> stop_reason;
  std::optional<std::string> error_message;
  std::optional<std::string> model;
  std::optional<ClaudeCliUsage> usage;

  bool operator==(const PiJsonEvents&) const = default;

  // Blank lines and lines that are not JSON objects with a string "type"
  // are passed over.
  void Accept(std::string_view line);
};

}  // namespace drav
