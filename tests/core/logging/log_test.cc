#include "core/logging/log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace drav {
namespace {

struct Entry {
  LogLevel level;
  std::string text;
};

class RecordingSink : public LogSink {
 public:
  void Write(LogLevel level, std::string_view, int, std::string_view text) override {
    entries.push_back({level, std::string(text)});
  }
  std::vector<Entry> entries;
};

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<RecordingSink>();
    LoggerFactory::Instance().SetSinks({sink_});
    LoggerFactory::Instance().SetMinimumLevel(LogLevel::kInformation);
  }
  void TearDown() override { LoggerFactory::Instance().SetSinks({}); }

  std::shared_ptr<RecordingSink> sink_;
};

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

}  // namespace
}  // namespace drav
