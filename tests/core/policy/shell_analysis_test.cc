/*
 * Runs tables of commands, texts and patterns through the code that judges shell commands. A
 * strict analyser splits a command into segments of words or refuses it whole, while a looser
 * lexer splits a fragment into words and keeps operators and substitutions as plain text. Token
 * patterns are parsed first and then matched against such word lists, by one rule for allowing and
 * a wider one for restricting. The glob cases cover the matching of single texts.
 */
#include "core/policy/shell_analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/policy/glob_pattern.h"

namespace drav {
namespace {

using Words = std::vector<std::string>;

// The segments joined for comparison: words by "|", segments by " ; ";
// "REFUSED" when the analyser refused the command.
std::string Segments(std::string_view command) {
  const ShellAnalysis analysis = ShellCommandAnalyzer::Analyze(command);
  if (!analysis.analyzed) {
    // A refusal must come with no segments, so a half-read command can't be taken for the whole.
    // This is EXPECT because gtest's ASSERT macros can't be used in a function that returns a
    // value.
    EXPECT_TRUE(analysis.segments.empty()) << command;
    return "REFUSED";
  }
  std::string out;
  for (const ShellSegment& segment : analysis.segments) {
    if (!out.empty()) out += " ; ";
    // Which operator stood between two segments is lost here: "&&", ";" and "|" all come out as "
    // ; ". Words aren't escaped either, so a new case whose word holds "|" would read as two
    // words.
    for (size_t i = 0; i < segment.argv.size(); ++i) out += (i ? "|" : "") + segment.argv[i];
  }
  return out;
}

// Position and case matter: "if" passes as an argument and "If" as a program, and X=1 is a plain
// word after echo. "+=x" has no name before the sign, so it is no assignment. Only space and tab
// part words here; \v and \f stay inside one.
TEST(ShellCommandAnalyzerTest, AcceptsPlainWordsQuotesAndSeparators) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ls -la", "ls|-la"},
      {"git status && git diff | less", "git|status ; git|diff ; less"},
      {"a; b", "a ; b"},
      {"echo 'a $b\nc * (x)'", "echo|a $b\nc * (x)"},
      {"echo \"a * (x) # ~\"", "echo|a * (x) # ~"},
      {"echo a\"b\"'c'", "echo|abc"},
      {"echo a#b", "echo|a#b"},
      {"echo a~b '~/x'", "echo|a~b|~/x"},
      {"echo !", "echo|!"},
      {"echo X=1 Y+=2", "echo|X=1|Y+=2"},
      {"echo 100% done", "echo|100%|done"},
      {"echo a\vb\fc", "echo|a\vb\fc"},
      {"echo héllo", "echo|héllo"},
      {"If x", "If|x"},
      {"echo if", "echo|if"},
      {"+=x y", "+=x|y"},
      {"env -i ls", "env|-i|ls"},
      {"  git\tlog  ", "git|log"},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(Segments(command), expected) << command;
}

// Double quotes shield "*" and "#" but not "$", a backtick, a backslash or a line feed. Keywords
// and assignments are refused as the first word, but a shell's name is refused as an argument too,
// in either case and with a path or extension. env is refused once an option, even shortened or
// bundled as in -iS, makes it split a string into a new command.
TEST(ShellCommandAnalyzerTest, RefusesWhatTheShellWouldExpandOrRedirect) {
  const std::string_view cases[] = {
      "echo $HOME", "echo `id`", "echo $(id)", "cat < f", "ls > f", "(ls)", "{ ls; }", "ls *.md", "ls ?",
      "ls [ab]", "echo a\\ b", "ls;", "; ls", "ls ;; ls", "ls || true", "ls &", "ls & pwd", "", "   ",
      "ls\npwd", "ls\rpwd", "echo 'open", "echo \"open", "echo \"$x\"", "echo \"`id`\"", "echo \"a\\b\"",
      "echo \"a\nb\"", "echo ''", "echo \"\"", "# comment", "ls #x", "~/bin/x", "cd ~", "! ls", "X=1 ls",
      "X+=1 ls", "_a1=b", "if true", "for x", "time ls", "coproc x", "bash -c ls", "/bin/BASH.exe x",
      "xargs sh", "BASH", "ls zsh", "eval.sh x", "C:\\x\\cmd", "env --split-string 'ls -l'", "env --split x",
      "env --s=x", "env -iS x", "/usr/bin/ENV -S x", "sudo env -vS x", "ls|",
  };
  for (const std::string_view command : cases) EXPECT_EQ(Segments(command), "REFUSED") << command;
}

// An open quote gives no words at all, not even the finished "x" before it. Within double quotes a
// backslash goes only before a quote or another backslash, so \n keeps its own; outside them it
// goes before any character shown, but stays at the very end. Empty quoted words are dropped.
TEST(ShellFragmentLexerTest, SplitsLooselyAndGivesUpOnOpenQuotes) {
  const std::pair<std::string_view, Words> cases[] = {
      {"rm -rf $(echo /)", {"rm", "-rf", "$(echo", "/)"}},
      {"a&&b|c > f", {"a&&b|c", ">", "f"}},
      {"say 'a b'\"c \\\" \\\\ \\n\"", {"say", "a bc \" \\ \\n"}},
      {"a\u00a0b\u2003c\u3000d", {"a", "b", "c", "d"}},
      {"x '' \"\" y", {"x", "y"}},
      {"r\\m -rf \\/\\ x", {"rm", "-rf", "/ x"}},
      {"\\\\bin\\", {"\\bin\\"}},
      {"a\\\u00e9b", {"a\u00e9b"}},
      {"x 'open", {}},
      {"x \"open \\\"", {}},
      {"", {}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(ShellFragmentLexer::Lex(text), words) << text;
}

TEST(GlobPatternTest, MatchesWholeTextsByUtf16Units) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool match;
  };
  const Case cases[] = {
      {"*", "anything", true},
      {"*", "*starts with a star", true},
      {"*", "", true},
      {"**", "", true},
      {"", "", true},
      {"", "x", false},
      {"?", "", false},
      {"*.md", "README.md", true},
      {"*.md", "README.mdx", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"ABC", "abc", false},
      {"/src/*/x", "/src/a/b/x", true},
      {"*a*b*c", "xxaxxbxxbxc", true},
      {"a*b", "a*c", false},
      {"?", "é", true},
      {"?", "😀", false},
      {"??", "😀", true},
      {"a?b", "a😀b", false},
      {"a??b", "a😀b", true},
      {"😀*", "😀x", true},
      {"*😀", "x😁", false},
      {"caf?", "café", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobPattern::IsMatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

// Only a "*" that is the last word becomes the rest marker; in "* ls" it stays an ordinary piece.
// A blank pattern gives nothing, rather than a pattern with no pieces.
TEST(ShellTokenPatternTest, ParsesPiecesAndTheRestMarker) {
  EXPECT_EQ(ShellTokenPattern::Parse("git  push *"), (ShellTokenPattern{{"git", "push"}, true}));
  EXPECT_EQ(ShellTokenPattern::Parse("*"), (ShellTokenPattern{{}, true}));
  EXPECT_EQ(ShellTokenPattern::Parse("ls\t -la"), (ShellTokenPattern{{"ls", "-la"}, false}));
  EXPECT_EQ(ShellTokenPattern::Parse("* ls"), (ShellTokenPattern{{"*", "ls"}, false}));
  EXPECT_EQ(ShellTokenPattern::Parse("   "), std::nullopt);
  EXPECT_EQ(ShellTokenPattern::Parse(""), std::nullopt);
}

TEST(ShellTokenPatternTest, AllowMatchesFromTheFirstWordRestrictiveAnywhere) {
  struct Case {
    std::string_view pattern;
    Words argv;
    bool allow;
    bool restrictive;
    bool exact;
  };
  const Case cases[] = {
      {"*", {"anything", "at", "all"}, true, true, true},
      {"*", {}, true, true, true},
      {"git push", {"git", "push"}, true, true, true},
      {"git push", {"git", "push", "origin"}, false, true, false},
      {"git push", {"sudo", "git", "push"}, false, true, false},
      {"git push", {"git", "status"}, false, false, false},
      {"git push *", {"git", "push", "origin", "main"}, true, true, true},
      {"git push *", {"git", "push"}, true, true, true},
      {"git push *", {"git"}, false, false, false},
      {"rm -rf", {"x", "rm", "-rf"}, false, true, false},
      {"g?t *", {"get", "x"}, true, true, true},
      // A program run by a path is that program to deny and ask rules only.
      {"rm *", {"/bin/rm", "-rf", "build"}, false, true, true},
      {"rm *", {"/usr/bin/rm", "x"}, false, true, true},
      {"rm *", {"./rm"}, false, true, true},
      {"rm -rf", {"sudo", "/bin/rm", "-rf"}, false, true, false},
      {"rm *", {"/bin/rmdir", "x"}, false, false, false},
      {"rm *", {"/bin/rm/"}, false, false, false},
      {"git push", {"git", "/x/push"}, false, false, false},
      {"/bin/rm *", {"/usr/bin/rm", "x"}, false, false, false},
  };
  for (const Case& c : cases) {
    const std::optional<ShellTokenPattern> pattern = ShellTokenPattern::Parse(c.pattern);
    // The pattern is dereferenced below, so a case that doesn't parse has to end the test here.
    ASSERT_TRUE(pattern) << c.pattern;
    EXPECT_EQ(pattern->MatchesAllow(c.argv), c.allow) << c.pattern;
    // With false, the pieces may start at any word and words after them are ignored: "git push" is
    // found in "sudo git push". With true, they must span the command as for allow, yet /bin/rm
    // still counts as rm.
    EXPECT_EQ(pattern->MatchesRestrictive(c.argv, false), c.restrictive) << c.pattern;
    EXPECT_EQ(pattern->MatchesRestrictive(c.argv, true), c.exact) << c.pattern;
  }
}

}  // namespace
}  // namespace drav
