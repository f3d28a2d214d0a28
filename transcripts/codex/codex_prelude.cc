#include "transcripts/codex/codex_prelude.h"

#include "core/base/unicode_space.h"
#include "transcripts/whole_frame.h"

namespace drav {
namespace {

constexpr std::string_view kMarkers[] = {"<recommended_plugins>", "<environment_context>",
                                         "# AGENTS.md instructions", "<turn_aborted>",
                                         "<user_instructions>",    "<permissions instructions>"};

bool OpensMarker(std::string_view text) {
  for (std::string_view marker : kMarkers) {
    if (text.starts_with(marker)) return true;
  }
  return false;
}

}  // namespace

// The stored text of the pattern, layout included (398 characters), under
// the extended option alone: the blanks and line breaks of the layout are
// not part of it, "\ " is one blank and "\#" a number sign.
const TextPattern& CodexPrelude::LeadingPrelude() {
  static const TextPattern pattern("(?x)" R"re(^\s*(?:(?:<recommended_plugins>[\s\S]*?</recommended_plugins>
        |\#\ AGENTS\.md\ instructions[^\n]*\s*<INSTRUCTIONS>[\s\S]*?</INSTRUCTIONS>
        |<environment_context>[\s\S]*?</environment_context>
        |<user_instructions>[\s\S]*?</user_instructions>
        |<permissions\ instructions>[\s\S]*?</permissions\ instructions>
        |<turn_aborted>[\s\S]*?</turn_aborted>
        )\s*)*)re");
  return pattern;
}

std::string CodexPrelude::StripLeading(std::string_view text) {
  size_t cut = 0;
  if (auto match = LeadingPrelude().Find(text)) cut = match->groups[0]->end;
  const std::string_view rest = TrimWhiteSpaceStart(text.substr(cut));
  if (OpensMarker(rest)) return "";
  return std::string(rest);
}

bool CodexPrelude::StartsWithPrelude(const std::optional<std::string_view>& text) {
  return text && OpensMarker(TrimWhiteSpaceStart(*text));
}

bool CodexPrelude::IsMatch(const std::optional<std::string_view>& text) {
  return text && !IsBlankText(*text) && StripLeading(*text).empty();
}

bool CodexPrelude::HasHarnessPart(std::span<const std::string> kinds) {
  for (const std::string& kind : kinds) {
    if (kind.size() <= 4 || !kind.starts_with("user.")) return true;
  }
  return false;
}

bool CodexShellCommand::IsMatch(const std::optional<std::string_view>& text) {
  return WholeFrame::Is(text, "<user_shell_command>", "</user_shell_command>");
}

std::optional<std::string> CodexShellCommand::Command(std::string_view text) {
  // The first closing tag counts, wherever it is: one that comes before the
  // first opening tag leaves no command.
  const size_t open = text.find("<command>");
  const size_t close = text.find("</command>");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  const size_t from = open + std::string_view("<command>").size();
  const std::string_view command = TrimWhiteSpace(text.substr(from, close - from));
  if (command.empty()) return std::nullopt;
  return std::string(command);
}

}  // namespace drav
