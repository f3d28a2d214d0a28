#include "core/fs/watcher_heartbeat.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/contract_fixtures.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

using testing_support::At;

TEST(WatcherHeartbeatTest, FormatKeepsSevenFractionDigitsAndTheOffset) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00.0000000+00:00"},
      {"2025-03-01T10:00:00.12+02:00", "2025-03-01T10:00:00.1200000+02:00"},
      {"2025-03-01T10:00:00.1234567-05:30", "2025-03-01T10:00:00.1234567-05:30"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(WatcherHeartbeat::Format(At(time)), text);
}

TEST(WatcherHeartbeatTest, TouchReplacesTheFileAndReadGetsTheTimeBack) {
  TempDir dir;
  const std::string path = dir / "watchers/opencode/heartbeat";
  ASSERT_TRUE(WatcherHeartbeat::Touch(path, At("2025-03-01T10:00:00.5+01:00")).has_value());
  EXPECT_EQ(ReadText(path), "2025-03-01T10:00:00.5000000+01:00");
  EXPECT_EQ(testing_support::ModeBits(dir / "watchers"), 0700u);
  ASSERT_TRUE(WatcherHeartbeat::Touch(path, At("2025-03-01T10:00:01Z")).has_value());
  EXPECT_EQ(WatcherHeartbeat::Read(path), At("2025-03-01T10:00:01Z"));
  // No temporary is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir / "watchers/opencode")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WatcherHeartbeatTest, ReadToleratesWhiteSpaceAndRefusesAnythingElse) {
  TempDir dir;
  const std::string path = dir / "heartbeat";
  struct Case {
    std::string text;
    std::optional<json::DateTimeOffset> time;
  };
  const Case cases[] = {
      {"  2025-03-01T10:00:00.1234567+00:00\r\n", At("2025-03-01T10:00:00.1234567Z")},
      {"2025-03-01T10:00:00+02:00\n", At("2025-03-01T10:00:00+02:00")},
      {"not a time", std::nullopt},
      {"", std::nullopt},
      {"2025-03-01T10:00:00Z trailing", std::nullopt},
  };
  for (const Case& c : cases) {
    WriteText(path, c.text);
    EXPECT_EQ(WatcherHeartbeat::Read(path), c.time) << c.text;
  }
  EXPECT_EQ(WatcherHeartbeat::Read(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace drav
