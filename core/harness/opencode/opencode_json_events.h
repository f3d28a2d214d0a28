#pragma once

// OpenCode's JSON event stream (`opencode run --format json`), one line at
// a time: the text of the last step, whether that step finished, the usage
// and cost summed over the finished steps, and the last error reported.
// And the spend-limit lines of OpenCode's own log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/harness/headless_cli_run.h"

namespace drav {

struct OpenCodeJsonEvents {
  std::string reply_text;
  std::optional<std::string> error_message;
  std::optional<ClaudeCliUsage> usage;
  bool step_finished = false;
  // An HTTP-like status from 100 to 599 that came with the error.
  std::optional<int32_t> status_code;

  bool operator==(const OpenCodeJsonEvents&) const = default;

  // The text, or none when it is empty.
  std::optional<std::string> Reply() const;
  // Blank lines and lines that are not JSON objects with a string "type"
  // are passed over.
  void Accept(std::string_view line);
};

struct OpenCodeLimitLog {
  // The "error.error" value of a line "level=ERROR message=\"stream error\"
  // error.error=\"...\"" whose error is a spent budget or quota; none for
  // any other line.
  static std::optional<std::string> Match(std::string_view line);
};

}  // namespace drav
