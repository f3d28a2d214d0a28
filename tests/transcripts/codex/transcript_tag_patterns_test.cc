// The shared patterns of the markup that agents inject into messages, at
// the points where their engine semantics matter.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transcripts/claude/claude_markup.h"
#include "transcripts/codex/codex_prelude.h"

namespace drav {
namespace {

// Keeps two failures apart: the string "(no match)" when the pattern finds nothing, and nullopt
// when it matches but group 1 took no part.
std::optional<std::string> Group1(const TextPattern& pattern, std::string_view text) {
  auto match = pattern.Find(text);
  if (!match) return "(no match)";
  return match->Group(text, 1);
}

TEST(TranscriptTagPatternsTest, GroupsAndAnchors) {
  struct Case {
    const TextPattern& pattern;
    std::string text;
    std::optional<std::string> group;  // "(no match)" when the pattern must not match
  };
  using P = ClaudeMarkupPatterns;
  // An unclosed stdout tag captures up to the end of the text minus one final newline, so
  // "two\nlines\n\n" keeps its first trailing newline. Other tags, such as the input one, need
  // their closing tag. Tag() still matches when from= is not the first attribute, but its group is
  // then unset, whereas from="" gives a set, empty group.
  const std::vector<Case> cases = {
      {P::BashStdout(), "<bash-stdout>partial output", "partial output"},
      {P::BashStdout(), "<bash-stdout>partial output\n", "partial output"},
      {P::BashStdout(), "<bash-stdout>two\nlines\n\n", "two\nlines\n"},
      {P::BashStdout(), "<bash-stdout>a</bash-stdout> tail", "a"},
      {P::Input(), "<bash-input>ls\n-la</bash-input>", "ls\n-la"},
      {P::Input(), "<bash-input>ls", "(no match)"},
      {P::CommandName(), "<command-name>/review", "(no match)"},
      {P::CommandArgs(), "<command-args>x", "(no match)"},
      {P::CommandMessage(), "<command-message>x", "(no match)"},
      {P::LocalStdout(), "<local-command-stdout>cut", "cut"},
      {P::Status(), "<status>completed</status>", "completed"},
      {P::Tag(), "<agent-message from=\"planner\" to=\"x\">", "planner"},
      {P::Tag(), "<agent-message to=\"x\" from=\"planner\">", std::nullopt},
      {P::Tag(), "<agent-message\tfrom=\"\">", ""},
      {P::Tag(), "<agent-messagefrom=\"x\">", std::nullopt},
      {P::ExitCode(), "Failed with Exit Code 3", "3"},
      {P::ExitCode(), "exit code -1", "(no match)"},
  };
  // The text names the failing row, as a failed EXPECT does not end the loop.
  for (const Case& c : cases) EXPECT_EQ(Group1(c.pattern, c.text), c.group) << c.text;
}

// Stripping repeats over adjacent blocks and the whitespace around them, and stops at the first
// text that is no block.
TEST(TranscriptTagPatternsTest, LeadingPreludeRemovesBlocksAtTheStartOnly) {
  EXPECT_EQ(CodexPrelude::StripLeading("<environment_context>\n <cwd>/r</cwd>\n</environment_context>\n  \n"), "");
  // The heading goes together with its INSTRUCTIONS block, then the turn_aborted block after it.
  EXPECT_EQ(CodexPrelude::StripLeading("# AGENTS.md instructions for /repo\n\n<INSTRUCTIONS>\nbe brief\n"
                                       "</INSTRUCTIONS>\n<turn_aborted>x</turn_aborted>\nFix the test"),
            "Fix the test");
  // The same block behind ordinary text belongs to the message and stays.
  EXPECT_EQ(CodexPrelude::StripLeading("Fix it <environment_context>x</environment_context>"),
            "Fix it <environment_context>x</environment_context>");
  // The tag name holds a space, and no newline need follow the closing tag.
  EXPECT_EQ(CodexPrelude::StripLeading("<permissions instructions>p</permissions instructions>ok"), "ok");
}

}  // namespace
}  // namespace drav
