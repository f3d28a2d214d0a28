#include "daemon/runtimes/daemon_text_patterns.h"

#include <string>

#include <gtest/gtest.h>

namespace drav {
namespace {

struct ReplaceCase {
  const TextPattern& (*pattern)();
  std::string input;
  std::string replacement;
  std::string expected;
};

TEST(DaemonTextPatternsTest, ReplacingPatternsRemoveExactlyTheirSequences) {
  const ReplaceCase cases[] = {
      // StripAnsiRegex
      {&DaemonTextPatterns::StripAnsiRegex, "\x1B[1;32mok\x1B[0m", "", "ok"},
      {&DaemonTextPatterns::StripAnsiRegex, "a\x1B]0;title\x07z", "", "az"},
      {&DaemonTextPatterns::StripAnsiRegex, "a\x1B]0;title\nz\x07", "", "a\x1B]0;title\nz\x07"},
      {&DaemonTextPatterns::StripAnsiRegex, "\x1B(Bx\x1B)0", "", "x"},
      {&DaemonTextPatterns::StripAnsiRegex, "\x1B[?25lcursor\x1B[?25h", "", "cursor"},
      {&DaemonTextPatterns::StripAnsiRegex, "\x1B=keep", "", "\x1B=keep"},
      // UserInfo
      {&DaemonTextPatterns::UserInfo, "fetch https://user:secret@example.com/org/repo.git failed", "://",
       "fetch https://example.com/org/repo.git failed"},
      {&DaemonTextPatterns::UserInfo, "https://example.com/a@b", "://", "https://example.com/a@b"},
      {&DaemonTextPatterns::UserInfo, "ssh://git@host:22/x", "://", "ssh://host:22/x"},
      {&DaemonTextPatterns::UserInfo, "https://us er@host/x", "://", "https://us er@host/x"},
      // AnsiEscape
      {&DaemonTextPatterns::AnsiEscape, "\x1B[2K\x1B[1Gmodel-a\n\x1B[?25hmodel-b", "", "model-a\nmodel-b"},
      {&DaemonTextPatterns::AnsiEscape, "\x1B[1 qx\x1B]0;t\x07", "", "x\x1B]0;t\x07"},
      // AnsiRegex
      {&DaemonTextPatterns::AnsiRegex, "\x1B[?2004hDo you trust\x1B[0m \x1B=\x1B>this folder?", "",
       "Do you trust this folder?"},
      {&DaemonTextPatterns::AnsiRegex, "\x1B]8;;http://x\x07link\x1B(0", "", "link"},
  };
  for (const ReplaceCase& c : cases) {
    EXPECT_EQ(ReplaceMatches(c.pattern(), c.input, c.replacement), c.expected) << c.input;
  }
}

struct MatchCase {
  const TextPattern& (*pattern)();
  std::string input;
  bool matches;
};

TEST(DaemonTextPatternsTest, WholeInputPatternsMatchOnlyTheWholeInput) {
  const MatchCase cases[] = {
      {&DaemonTextPatterns::SlashCommand, "/compact", true},
      {&DaemonTextPatterns::SlashCommand, "/model sonnet\n", true},
      {&DaemonTextPatterns::SlashCommand, "  /review:pr\tfast mode \r\n\n", true},
      {&DaemonTextPatterns::SlashCommand, "/compact\nand a second line", false},
      {&DaemonTextPatterns::SlashCommand, "compact", false},
      {&DaemonTextPatterns::SlashCommand, "/-x", false},
      {&DaemonTextPatterns::SlashCommand, "/", false},
      {&DaemonTextPatterns::SlashCommand, "please /compact", false},
      {&DaemonTextPatterns::PlainBranch, "feature/login-1.2", true},
      {&DaemonTextPatterns::PlainBranch, "release_2025.01", true},
      {&DaemonTextPatterns::PlainBranch, "my branch", false},
      {&DaemonTextPatterns::PlainBranch, "", false},
      {&DaemonTextPatterns::PlainBranch, "main\n", false},
      {&DaemonTextPatterns::PlainBranch, "caf\xC3\xA9", false},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(Matches(c.pattern(), c.input), c.matches) << c.input;
  }
}

TEST(DaemonTextPatternsTest, EachAccessorReturnsOneSharedInstance) {
  EXPECT_EQ(&DaemonTextPatterns::StripAnsiRegex(), &DaemonTextPatterns::StripAnsiRegex());
  EXPECT_EQ(&DaemonTextPatterns::PlainBranch(), &DaemonTextPatterns::PlainBranch());
}

}  // namespace
}  // namespace drav
