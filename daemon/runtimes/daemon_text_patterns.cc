#include "daemon/runtimes/daemon_text_patterns.h"

namespace drav {

const TextPattern& DaemonTextPatterns::StripAnsiRegex() {
  static const TextPattern pattern(R"(\x1B\[[0-9;]*[A-Za-z]|\x1B\].*?\x07|\x1B[()][AB012]|\x1B\[[\?]?[0-9;]*[hlm])");
  return pattern;
}

const TextPattern& DaemonTextPatterns::UserInfo() {
  static const TextPattern pattern(R"(://[^/@\s]*@)");
  return pattern;
}

const TextPattern& DaemonTextPatterns::AnsiEscape() {
  static const TextPattern pattern(R"(\x1B\[[0-9;?]*[ -/]*[@-~])");
  return pattern;
}

const TextPattern& DaemonTextPatterns::SlashCommand() {
  static const TextPattern pattern(R"(\A\s*/[A-Za-z0-9][A-Za-z0-9_.:-]*(?:[ \t][^\r\n]*)?\s*\z)");
  return pattern;
}

const TextPattern& DaemonTextPatterns::AnsiRegex() {
  static const TextPattern pattern(R"(\x1B\[[0-9;?]*[A-Za-z]|\x1B\].*?\x07|\x1B[()][AB012]|\x1B[=>])");
  return pattern;
}

const TextPattern& DaemonTextPatterns::PlainBranch() {
  static const TextPattern pattern(R"(\A[A-Za-z0-9._/-]+\z)");
  return pattern;
}

bool Matches(const TextPattern& pattern, std::string_view subject) { return pattern.Find(subject).has_value(); }

}  // namespace drav
