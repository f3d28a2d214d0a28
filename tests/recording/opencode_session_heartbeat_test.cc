/*
 * Marks an OpenCode session as ended and clears the mark again, checking that the marker takes the
 * transcript's name with another extension and holds the given time in the form the watcher
 * heartbeat reads.
 */
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/fs/watcher_heartbeat.h"
#include "recording/vendor_markers.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

TEST(OpenCodeSessionHeartbeatTest, TheEndedMarkerBesideTheTranscript) {
  testing_support::TempDir dir;
  // The transcript's directory need not exist yet.
  const std::string transcript = dir / "sessions/ses_1.jsonl";
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767100000));
  OpenCodeSessionHeartbeat::MarkEnded(transcript, now);
  const std::string marker = dir / "sessions/ses_1.ended";
  EXPECT_EQ(WatcherHeartbeat::Read(marker), json::DateTimeOffset::FromSystemTime(now));
  OpenCodeSessionHeartbeat::ClearEnded(transcript);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Clearing once more, with the marker already gone, must not throw.
  OpenCodeSessionHeartbeat::ClearEnded(transcript);
}

}  // namespace
}  // namespace drav
