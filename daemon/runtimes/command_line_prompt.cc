#include "daemon/runtimes/command_line_prompt.h"

#include "core/base/text_pattern.h"

namespace drav {

bool CommandLinePrompt::StaysInline(std::string_view prompt) {
  static const TextPattern kSlashCommand(R"(\A\s*/[A-Za-z0-9][A-Za-z0-9_.:-]*(?:[ \t][^\r\n]*)?\s*\z)");
  return kSlashCommand.Find(prompt).has_value();
}

}  // namespace drav
