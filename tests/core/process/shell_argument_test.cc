/*
 * Checks that quoting turns an argument into text that a shell reads back as the same single word,
 * first against fixed results and then through /bin/sh itself.
 */
#include "core/process/shell_argument.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/process/process_runner.h"

namespace drav {
namespace {

TEST(ShellArgumentTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  // A quote inside single quotes is written by closing them, adding an escaped quote and opening
  // them again, so it's becomes 'it'\''s'. The empty argument needs its own pair of quotes, or the
  // word would vanish from the command.
  const std::vector<Case> cases = {
      {"", "''"},
      {"a/b-c.d", "a/b-c.d"},
      {"user@host:path=1,2+3_x", "user@host:path=1,2+3_x"},
      {"it's", "'it'\\''s'"},
      {"two words", "'two words'"},
      {"'", "''\\'''"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellArgument::Quote(c.argument), c.quoted) << c.argument;
}

TEST(ShellArgumentTest, SafeCharactersAreExactlyTheListedOnes) {
  const std::string safe =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+,-./:=@_";
  // Starts at 1 because a process argument cannot hold a NUL byte.
  for (int c = 1; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    EXPECT_EQ(ShellArgument::IsSafe(ch), safe.find(ch) != std::string::npos) << c;
  }
}

// The shell must read each quoted argument back as one word, unchanged.
TEST(ShellArgumentTest, RoundTripsThroughARealShell) {
  const std::vector<std::string> arguments = {
      "",
      "plain",
      "it's",
      "''''",
      "two  spaces\tand tab",
      "line\nbreak\n",
      "$HOME ${PATH} $(id) `id`",
      "* ? [a-z] ~ ~root",
      "back\\slash \\' \"double\"",
      "; | & && || > < >> 2>&1 # comment",
      "!history ^caret %percent {a,b}",
      "-n",
      "caf\xC3\xA9 \xE2\x9C\x93",
      "\x01\x7F\xFF",
  };
  // The shell's printf repeats its format for each argument, so a NUL ends each word. Line feeds
  // could not serve as the separator, since some arguments contain them.
  std::string script = "printf '%s\\0'";
  for (const std::string& argument : arguments) script += " " + ShellArgument::Quote(argument);

  const ProcessRunResult result = ProcessRunner().Run("/bin/sh", {"-c", script}, SystemClock());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(result->exit_code, 0) << result->stderr_text;

  // The invalid byte 0xFF comes back as U+FFFD through the runner's decoding.
  std::vector<std::string> expected = arguments;
  expected.back() = "\x01\x7F\xEF\xBF\xBD";
  std::vector<std::string> words;
  std::string word;
  for (char c : result->stdout_text) {
    // Pushing at each NUL keeps empty arguments as empty words.
    if (c == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  EXPECT_EQ(words, expected);
}

}  // namespace
}  // namespace drav
