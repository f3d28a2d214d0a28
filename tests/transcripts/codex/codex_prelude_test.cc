// The blocks Codex puts in front of a user message, and the frame of a shell
// command the person ran directly.

#include "transcripts/codex/codex_prelude.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace drav {
namespace {

TEST(LeadingPreludeTest, MatchesRunsOfCompleteBlocks) {
  const std::string text =
      "  <environment_context>\n<cwd>/w</cwd>\n</environment_context>\n# AGENTS.md instructions for /w\n\n"
      "<INSTRUCTIONS>\nbe nice\n</INSTRUCTIONS>\nfix the bug";
  auto match = CodexPrelude::LeadingPrelude().Find(text);
  ASSERT_TRUE(match);
  EXPECT_EQ(text.substr(match->groups[0]->end), "fix the bug");
}

TEST(CodexPreludeTest, StripLeadingTakesOnlyCompleteBlocksInTheirExactForm) {
  struct Case {
    std::string text;
    std::string stripped;
  };
  const std::vector<Case> cases = {
      {" \n hello", "hello"},
      {"<user_instructions>\na\nb\n</user_instructions>\n\nrequest", "request"},
      {"<recommended_plugins>p</recommended_plugins><environment_context>e</environment_context>  go", "go"},
      // Lazy: a block ends at its first closing tag.
      {"<turn_aborted>a</turn_aborted>mid</turn_aborted>", "mid</turn_aborted>"},
      // The heading continues to its line end; the block follows after any
      // white space.
      {"# AGENTS.md instructions for /repo (v2)\n\n\t<INSTRUCTIONS>x</INSTRUCTIONS>ask", "ask"},
      // The blanks and the dot of the pattern are literal.
      {"#AGENTS.md instructions\n<INSTRUCTIONS>x</INSTRUCTIONS>ask",
       "#AGENTS.md instructions\n<INSTRUCTIONS>x</INSTRUCTIONS>ask"},
      {"# AGENTSxmd instructions\n<INSTRUCTIONS>x</INSTRUCTIONS>ask",
       "# AGENTSxmd instructions\n<INSTRUCTIONS>x</INSTRUCTIONS>ask"},
      {"<permissionsinstructions>p</permissionsinstructions>ok",
       "<permissionsinstructions>p</permissionsinstructions>ok"},
      // A heading without its block, or a block left open, is still prelude.
      {"# AGENTS.md instructions for /repo\nno block", ""},
      {"<environment_context>x</environment_context>\n<user_instructions>never closed", ""},
      // Case matters.
      {"<Environment_Context>x</Environment_Context>hi", "<Environment_Context>x</Environment_Context>hi"},
  };
  for (const Case& c : cases) EXPECT_EQ(CodexPrelude::StripLeading(c.text), c.stripped) << c.text;
}

TEST(CodexShellCommandTest, FramesAndTheirCommand) {
  struct Case {
    std::optional<std::string> text;
    bool frame;
    std::optional<std::string> command;
  };
  const std::vector<Case> cases = {
      {"<user_shell_command><command> ls -la </command></user_shell_command>", true, "ls -la"},
      {"  <user_shell_command><command>make</command><result>ok</result></user_shell_command>\n", true, "make"},
      {"<user_shell_command>a</user_shell_command>\n<user_shell_command><command>b</command>", true, "b"},
      {"<user_shell_command><command>   </command></user_shell_command>", true, std::nullopt},
      {"<user_shell_command><command>ls</user_shell_command>", true, std::nullopt},
      {"</command> <command>ls</command>", false, std::nullopt},
      {"</command><command>ls", false, std::nullopt},
      {"run <user_shell_command><command>ls</command></user_shell_command>", false, "ls"},
      {"<user_shell_command><command>ls</command></user_shell_command> and more", false, "ls"},
      {"", false, std::nullopt},
      {std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(CodexShellCommand::IsMatch(text), c.frame) << c.text.value_or("(none)");
    if (c.text) EXPECT_EQ(CodexShellCommand::Command(*c.text), c.command) << *c.text;
  }
}

}  // namespace
}  // namespace drav
