#include "daemon/runtimes/command_line_prompt.h"

#include "daemon/runtimes/daemon_text_patterns.h"

namespace drav {

bool CommandLinePrompt::StaysInline(std::string_view prompt) {
  return Matches(DaemonTextPatterns::SlashCommand(), prompt);
}

}  // namespace drav
