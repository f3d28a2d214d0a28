/*
 * Logging tests that follow a message from a Logger through level filtering and template
 * formatting to a sink. LogTest installs a recording sink in the process-wide LoggerFactory, so
 * its tests can check what arrived after filtering. The FormatLogTemplate and EscapeLogText tests
 * call those functions directly and need no fixture. Because the factory is shared state, setup
 * replaces the sinks and the minimum level before each LogTest case, and teardown takes the sink
 * out again.
 */
#include "core/logging/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/async/spawn.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

struct LoggedEntry {
  LogLevel level;
  std::string text;
};

class RecordingSink : public LogSink {
 public:
  void Write(LogLevel level, std::string_view category, int, std::string_view text) override {
    std::lock_guard lock(mutex);
    // The text and category arrive as views, so they are copied into strings that stay valid after
    // the call returns.
    entries.push_back({level, std::string(text)});
    categories.emplace_back(category);
  }
  std::mutex mutex;
  std::vector<LoggedEntry> entries;
  std::vector<std::string> categories;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<RecordingSink>();
    LoggerFactory::Instance().SetSinks({sink_});
    LoggerFactory::Instance().SetMinimumLevel(LogLevel::kInformation);
  }
  void TearDown() override { LoggerFactory::Instance().SetSinks({}); }

  std::shared_ptr<RecordingSink> sink_;
};

// Arguments are matched by position, not by the name in the braces. A placeholder without an
// argument stays as written, a surplus argument is ignored, and "{{" and "}}" give single braces.
TEST(FormatLogTemplateTest, FillsPlaceholdersInOrder) {
  struct Case {
    const char* text_template;
    std::vector<std::string> args;
    const char* expected;
  };
  const Case cases[] = {
      {"Connected to {Url} as {Name}", {"http://x", "box"}, "Connected to http://x as box"},
      {"{{literal}} {A}", {"1"}, "{literal} 1"},
      {"missing {A} and {B}", {"1"}, "missing 1 and {B}"},
      {"no placeholders", {"extra"}, "no placeholders"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogTemplate(c.text_template, c.args), c.expected) << c.text_template;
}

// The adjusted level is used both for the filter and for the entry. The warning lowered to debug
// fails the information minimum, so the 3 never arrives; entry 0 is the 4 from the plain logger,
// and entry 1 is the 5 logged after the minimum drops to debug.
TEST_F(LogTest, LevelAdjusterDecidesTheWrittenLevel) {
  static constexpr LogMessage kNoise{7, LogLevel::kWarning, "Noise", "went away after {Seconds}s"};
  Logger plain("Test.Category");
  Logger demoted = plain.WithLevelAdjuster([](const LogMessage&) { return LogLevel::kDebug; });

  demoted.Log(kNoise, 3);  // below the minimum level: dropped
  plain.Log(kNoise, 4);
  LoggerFactory::Instance().SetMinimumLevel(LogLevel::kDebug);
  demoted.Log(kNoise, 5);

  ASSERT_EQ(sink_->entries.size(), 2u);
  EXPECT_EQ(sink_->entries[0].level, LogLevel::kWarning);
  EXPECT_EQ(sink_->entries[0].text, "went away after 4s");
  EXPECT_EQ(sink_->entries[1].level, LogLevel::kDebug);
  EXPECT_EQ(sink_->entries[1].text, "went away after 5s");
}

TEST(EscapeLogTextTest, ControlCharactersAndBrokenUtf8BecomeVisible) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain text, with {braces} and \\ backslash", "plain text, with {braces} and \\ backslash"},
      {"id\n2024-05-01 09:05:03.042 crit: Forged[1]", "id\\n2024-05-01 09:05:03.042 crit: Forged[1]"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\u001B[31mred\\u001B[0m"},
      {std::string("nul\0", 4) + "bell\x07" "del\x7f", "nul\\u0000bell\\u0007del\\u007F"},
      {"c1 \xc2\x9b csi", "c1 \\u009B csi"},            // U+009B, the one-byte CSI
      {"lone \x9b and \xff", "lone \\x9B and \\xFF"},  // not UTF-8
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLogText(c.input), c.expected) << c.input;
}

// Text from outside goes into a log line as an argument; it can neither end
// the entry nor carry a terminal escape. The template's own text is kept.
TEST_F(LogTest, ArgumentsCannotForgeEntriesOrEscapeTheTerminal) {
  static constexpr LogMessage kConnected{9, LogLevel::kInformation, "Connected", "Connected as {Id} ({Count})"};
  Logger logger("Test.Category");
  logger.Log(kConnected, std::string("abc\n2024-01-01 00:00:00.000 crit: Fake[1]\x1b]0;title\x07"), 3);
  logger.Log(kConnected, "plain", 4.5);
  ASSERT_EQ(sink_->entries.size(), 2u);
  EXPECT_EQ(sink_->entries[0].text,
            "Connected as abc\\n2024-01-01 00:00:00.000 crit: Fake[1]\\u001B]0;title\\u0007 (3)");
  EXPECT_EQ(sink_->entries[1].text, "Connected as plain (4.5)");
  // Only the line feed inside the argument is escaped; the one between the placeholders still
  // breaks the line.
  EXPECT_EQ(FormatLogTemplate("{A}\n{B}", {"x\ny", "z"}), "x\\ny\nz");
}

// Per-category levels may change while other threads log.
TEST_F(LogTest, CategoryLevelsApplyByLongestPrefix) {
  // Both prefixes match "Test.Quiet.Loud.Part" and the longer one wins, so debug is enabled there.
  // "Test.Other" matches neither and falls back to the information minimum from SetUp.
  LoggerFactory::Instance().SetCategoryLevel("Test.Quiet", LogLevel::kError);
  LoggerFactory::Instance().SetCategoryLevel("Test.Quiet.Loud", LogLevel::kDebug);
  EXPECT_FALSE(Logger("Test.Quiet.Part").IsEnabled(LogLevel::kWarning));
  EXPECT_TRUE(Logger("Test.Quiet.Loud.Part").IsEnabled(LogLevel::kDebug));
  EXPECT_TRUE(Logger("Test.Other").IsEnabled(LogLevel::kInformation));
  EXPECT_FALSE(Logger("Test.Other").IsEnabled(LogLevel::kDebug));
}

// A detached task that fails is logged, with its name, through the sinks.
TEST_F(LogTest, AFailedSpawnedTaskIsLogged) {
  (void)LoggerFactory::Instance();
  boost::asio::io_context io;
  // The co_return makes the lambda a coroutine, so the exception is raised when the task runs and
  // not while Spawn's arguments are evaluated.
  Spawn(io.get_executor(), "doomed task", []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  // Returns once no work is left, so the failure has been logged before the checks.
  io.run();
  std::lock_guard lock(sink_->mutex);
  ASSERT_EQ(sink_->entries.size(), 1u);
  EXPECT_EQ(sink_->entries[0].level, LogLevel::kError);
  EXPECT_EQ(sink_->entries[0].text, "Task doomed task failed: boom");
  EXPECT_EQ(sink_->categories[0], "drav.Tasks");
}

}  // namespace
}  // namespace drav
