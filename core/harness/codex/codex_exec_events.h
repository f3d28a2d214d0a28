#pragma once

// The JSON event lines "codex exec --json" writes while it works, folded
// into what a headless run needs: the agent's last message, the error of a
// failed turn, the completed turns and their summed token usage. Unknown
// event types and malformed lines are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/harness/headless_cli_run.h"

namespace drav {

class CodexExecEvents {
 public:
  void Accept(std::string_view line);

  // None until a turn completed; the input count is the uncached part
  // (never below 0).
  std::optional<ClaudeCliUsage> Usage() const;

  const std::optional<std::string>& LastMessage() const { return last_message_; }
  const std::optional<std::string>& ErrorText() const { return error_; }
  int32_t CompletedTurns() const { return completed_turns_; }
  bool TurnFailed() const { return turn_failed_; }

  // Sign-in texts first, then usage limits; anything else (none included)
  // is a process failure.
  static ClaudeCliFailure ClassifyFailure(const std::optional<std::string>& text);

 private:
  std::optional<std::string> last_message_;
  std::optional<std::string> error_;
  int64_t input_tokens_ = 0;
  int64_t cached_input_tokens_ = 0;
  int64_t cache_write_input_tokens_ = 0;
  int64_t output_tokens_ = 0;
  int32_t completed_turns_ = 0;
  bool turn_failed_ = false;
};

}  // namespace drav
