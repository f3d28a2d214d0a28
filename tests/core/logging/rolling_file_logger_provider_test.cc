/*
 * Tests of a file logger that writes one line per entry and moves the file to "<path>.1" once it
 * grows past a byte limit. Every test works in its own scratch directory and opens a provider on a
 * manual clock that is never advanced, so the timestamps are constant and whole files can be
 * compared byte for byte. The tests then read the live file and the rotated one to check format,
 * filtering, rotation, disposal and concurrent writes.
 */
#include "core/logging/rolling_file_logger_provider.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::ManualClock;

namespace fs = std::filesystem;
using std::chrono::system_clock;


// 2024-03-07 09:05:03.042 in the machine's local time zone.
system_clock::time_point LocalMorning() {
  // tm_year counts from 1900 and tm_mon from zero, so 2 is March. The -1 lets mktime work out
  // whether daylight saving applies; the expected stamps then hold in whatever time zone the
  // machine uses.
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 7;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 3;
  local.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(42);
}

using testing_support::ReadText;

class RollingFileLoggerProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. The directory is removed but not
    // created here, so opening a provider has to create the missing parents.
    dir_ = fs::temp_directory_path() /
           ("drav-rolling-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<RollingFileLoggerProvider> Open(int64_t max_bytes = RollingFileLoggerProvider::kDefaultMaxBytes,
                                                  LogLevel minimum = LogLevel::kTrace) {
    auto provider = RollingFileLoggerProvider::Open(log_path().string(), clock_, max_bytes, minimum);
    EXPECT_TRUE(provider.has_value()) << provider.error().message;
    return *provider;
  }
  fs::path log_path() const { return dir_ / "logs" / "daemon.log"; }
  fs::path previous_path() const { return dir_ / "logs" / "daemon.log.1"; }

  fs::path dir_;
  ManualClock clock_{LocalMorning()};
};

TEST_F(RollingFileLoggerProviderTest, WritesOneLinePerEntryWithTagAndCategory) {
  struct Case {
    LogLevel level;
    std::string_view tag;
  };
  const Case cases[] = {
      {LogLevel::kTrace, "trce:"},   {LogLevel::kDebug, "dbug:"}, {LogLevel::kInformation, "info:"},
      {LogLevel::kWarning, "warn:"}, {LogLevel::kError, "fail:"}, {LogLevel::kCritical, "crit:"},
  };
  auto provider = Open();  // also creates the missing "logs" directory
  std::string expected;
  for (const Case& c : cases) {
    provider->Write(c.level, "Example.Category", 7, "hello world");
    expected += "2024-03-07 09:05:03.042 " + std::string(c.tag) + " Example.Category  hello world\n";
  }
  // The provider is still open here, so a written line must be readable as soon as Write returns.
  // The event id 7 does not appear in the output.
  EXPECT_EQ(ReadText(log_path()), expected);
  EXPECT_EQ(fs::status(log_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RollingFileLoggerProviderTest, SkipsEntriesBelowTheMinimumAndNeverWritesNone) {
  auto provider = Open(RollingFileLoggerProvider::kDefaultMaxBytes, LogLevel::kInformation);
  provider->Write(LogLevel::kDebug, "C", 1, "debug");
  provider->Write(LogLevel::kNone, "C", 1, "none");
  provider->Write(LogLevel::kInformation, "C", 1, "kept");
  EXPECT_EQ(ReadText(log_path()), "2024-03-07 09:05:03.042 info: C  kept\n");

  // Even at the lowest minimum kNone stays disabled, so it is not simply compared as the highest
  // level.
  auto everything = RollingFileLoggerProvider::Open((dir_ / "all.log").string(), clock_, 1 << 20, LogLevel::kTrace);
  ASSERT_TRUE(everything.has_value());
  EXPECT_FALSE((*everything)->IsEnabled(LogLevel::kNone));
  EXPECT_TRUE((*everything)->IsEnabled(LogLevel::kTrace));
}

TEST_F(RollingFileLoggerProviderTest, AppendsToAnExistingFile) {
  fs::create_directories(log_path().parent_path());
  std::ofstream(log_path()) << "earlier run\n";
  Open()->Write(LogLevel::kWarning, "C", 1, "again");
  EXPECT_EQ(ReadText(log_path()), "earlier run\n2024-03-07 09:05:03.042 warn: C  again\n");
}

// The size is checked after the write, so the line that crosses the limit stays in the rotated
// file: m3 brings it to 108 bytes and all three lines move together. The next rotation replaces
// that older file, leaving m4 to m6.
TEST_F(RollingFileLoggerProviderTest, RotatesOnceTheFileExceedsTheLimit) {
  // Each line is 36 bytes: "2024-03-07 09:05:03.042 info: C  m1\n".
  const std::string line_prefix = "2024-03-07 09:05:03.042 info: C  ";
  auto provider = Open(/*max_bytes=*/72);
  provider->Write(LogLevel::kInformation, "C", 1, "m1");
  provider->Write(LogLevel::kInformation, "C", 1, "m2");  // exactly 72 bytes: no rotation
  EXPECT_FALSE(fs::exists(previous_path()));
  provider->Write(LogLevel::kInformation, "C", 1, "m3");  // goes over: written, then rotated
  EXPECT_EQ(ReadText(previous_path()), line_prefix + "m1\n" + line_prefix + "m2\n" + line_prefix + "m3\n");
  EXPECT_EQ(ReadText(log_path()), "");

  provider->Write(LogLevel::kInformation, "C", 1, "m4");
  EXPECT_EQ(ReadText(log_path()), line_prefix + "m4\n");
  for (const char* m : {"m5", "m6"}) provider->Write(LogLevel::kInformation, "C", 1, m);
  EXPECT_EQ(ReadText(previous_path()), line_prefix + "m4\n" + line_prefix + "m5\n" + line_prefix + "m6\n");
  EXPECT_EQ(ReadText(log_path()), "");
}

TEST_F(RollingFileLoggerProviderTest, KeepsWritingTheSameFileWhenRotationFails) {
  auto provider = Open(/*max_bytes=*/10);
  // A non-empty directory at `<path>.1` can neither be deleted nor replaced.
  fs::create_directories(previous_path() / "occupied");
  // Each 35-byte line is already over the limit of 10, so rotation is attempted after every write.
  // Each failure must leave the live file open for appending, with nothing lost.
  for (const char* m : {"a", "b", "c"}) provider->Write(LogLevel::kInformation, "C", 1, m);
  EXPECT_EQ(ReadText(log_path()),
            "2024-03-07 09:05:03.042 info: C  a\n2024-03-07 09:05:03.042 info: C  b\n"
            "2024-03-07 09:05:03.042 info: C  c\n");
}

TEST_F(RollingFileLoggerProviderTest, DropsEntriesAfterDisposal) {
  auto provider = Open();
  provider->Write(LogLevel::kInformation, "C", 1, "before");
  provider->Dispose();
  provider->Write(LogLevel::kInformation, "C", 1, "after");
  EXPECT_EQ(ReadText(log_path()), "2024-03-07 09:05:03.042 info: C  before\n");
}

// The 2000 lines come to about 163000 bytes, so the file rotates many times and only the last two
// generations remain. The test therefore checks the shape of the surviving lines and not their
// number.
TEST_F(RollingFileLoggerProviderTest, ConcurrentWritersNeverSplitALine) {
  auto provider = Open(/*max_bytes=*/4096);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        provider->Write(LogLevel::kInformation, "Cat" + std::to_string(t), i, std::string(20 + i % 50, 'x'));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto well_formed = [](std::string_view line) {
    constexpr std::string_view kHead = "2024-03-07 09:05:03.042 info: Cat";
    // The length check comes first because the code below reads the thread digit and the two
    // spaces, and substr(3) would throw on a shorter rest.
    if (!line.starts_with(kHead) || line.size() < kHead.size() + 3) return false;
    std::string_view rest = line.substr(kHead.size());
    std::string_view message = rest.substr(3);
    // Messages hold 20 + i % 50 characters, so 20 to 69, all 'x'. A line mixed from two writers
    // would break the length or bring in another character.
    return rest[0] >= '0' && rest[0] <= '3' && rest.substr(1, 2) == "  " && message.size() >= 20 &&
           message.size() < 70 && message.find_first_not_of('x') == std::string_view::npos;
  };
  for (const fs::path& file : {log_path(), previous_path()}) {
    std::istringstream lines(ReadText(file));
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(well_formed(line)) << line;
  }
  // Before its last write the file held at most 4096 bytes, and the longest line is 33 + 3 + 69 +
  // 1 = 106 bytes, so 128 is enough slack. file_size throws if the file is missing, so this also
  // requires that a rotation took place.
  EXPECT_LE(fs::file_size(previous_path()), 4096u + 128u);
}

TEST_F(RollingFileLoggerProviderTest, FailsToOpenWhenTheDirectoryCannotBeMade) {
  // The scratch directory has to exist before a regular file can take the place of "logs". Open
  // then reports the failure through its result instead of throwing.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "logs") << "a file in the way";
  auto provider = RollingFileLoggerProvider::Open(log_path().string(), clock_);
  EXPECT_FALSE(provider.has_value());
}

}  // namespace
}  // namespace drav
