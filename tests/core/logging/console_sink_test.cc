#include "core/logging/console_sink.h"

#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/async/clock.h"
#include "tests/support/manual_clock.h"

namespace drav {
namespace {

using testing_support::ManualClock;

TEST(ConsoleSinkTest, WritesTimeStampedEntriesWithIndentedMessageLines) {
  auto now = SystemClock().UtcNow();
  ManualClock clock(now);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ConsoleSink sink(clock, ::fileno(file));
  sink.Write(LogLevel::kWarning, "drav.Daemon", 12, "first\nsecond");
  sink.Write(LogLevel::kError, "drav.Daemon", 3, "boom");
  sink.Flush();

  std::string text(4096, '\0');
  std::rewind(file);
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  const std::string stamp = FormatLocalTimestamp(now);
  EXPECT_EQ(text, stamp + " warn: drav.Daemon[12]\n      first\n      second\n" + stamp +
                      " fail: drav.Daemon[3]\n      boom\n");
}

// A console that stops reading must not hold up the threads that log: Write
// returns at once, entries past the queue's bound are dropped and counted,
// and the count is written once the console reads again.
TEST(ConsoleSinkTest, AConsoleThatDoesNotReadNeverBlocksAWriter) {
  ManualClock clock(SystemClock().UtcNow());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string big(256 * 1024, 'x');  // far more than a pipe holds
  std::string received;
  std::thread reader;
  {
    ConsoleSink sink(clock, fds[1], /*max_queued_bytes=*/4096);
    sink.Write(LogLevel::kInformation, "drav.Test", 1, big);
    for (int i = 0; i < 50; ++i) sink.Write(LogLevel::kInformation, "drav.Test", 2, std::string(512, 'y'));
    EXPECT_GT(sink.Dropped(), 0u);
    reader = std::thread([&] {
      char chunk[65536];
      while (true) {
        ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n <= 0) return;
        received.append(chunk, static_cast<size_t>(n));
      }
    });
    sink.Flush();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_NE(received.find(big), std::string::npos);
  EXPECT_NE(received.find(" warn: drav.Logging[1]\n      "), std::string::npos);
  EXPECT_NE(received.find(" log entries were dropped: the console did not keep up.\n"), std::string::npos);
}

}  // namespace
}  // namespace drav
