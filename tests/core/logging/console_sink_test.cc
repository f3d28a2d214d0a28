#include "core/logging/console_sink.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/manual_clock.h"

namespace drav {
namespace {

using testing_support::ManualClock;

using std::chrono::system_clock;


TEST(ConsoleSinkTest, WritesTimeStampedEntriesWithIndentedMessageLines) {
  auto now = system_clock::now();
  ManualClock clock(now);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ConsoleSink sink(clock, ::fileno(file));
  sink.Write(LogLevel::kWarning, "drav.Daemon", 12, "first\nsecond");
  sink.Write(LogLevel::kError, "drav.Daemon", 3, "boom");

  std::string text(4096, '\0');
  std::rewind(file);
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  const std::string stamp = FormatLocalTimestamp(now);
  EXPECT_EQ(text, stamp + " warn: drav.Daemon[12]\n      first\n      second\n" + stamp +
                      " fail: drav.Daemon[3]\n      boom\n");
}

}  // namespace
}  // namespace drav
