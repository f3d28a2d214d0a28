/*
 * Covers the small files kept next to a daemon's name: its version, whether it records, and a
 * pending restart. The tests write through the store and compare the raw text, the permissions and
 * the full directory listing, which reveals leftovers as well as the marker itself. Version and
 * restart writes return a result to check, while the recording marker reports nothing and must
 * leave its caller undisturbed.
 */
#include "core/store/daemon_markers.h"

#include <gtest/gtest.h>

#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::ListNames;
using testing_support::ModeBits;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

class DaemonMarkersTest : public ::testing::Test {
 protected:
  TempDir temp_;
  // The daemons directory does not exist yet: the writers create it.
  DaemonStore store_{temp_ / "daemons"};
};

TEST_F(DaemonMarkersTest, VersionMarkerHoldsTheVersionAloneAndIsReplaced) {
  ASSERT_TRUE(DaemonVersionMarker::Write(store_, "Work Box", "1.2.3+abc").has_value());
  ASSERT_TRUE(DaemonVersionMarker::Write(store_, "Work Box", "1.2.4").has_value());
  EXPECT_EQ(ReadText(store_.File("Work Box", "version")), "1.2.4");
  // A single name in the listing means that the second write replaced the first and left no
  // temporary file.
  EXPECT_EQ(ListNames(store_.Root()), std::vector<std::string>{"work-box.version"});
  EXPECT_EQ(ModeBits(store_.Root()), 0700u);
}

TEST_F(DaemonMarkersTest, VersionMarkerReportsAFailure) {
  // With a regular file in place of the root, neither the directory nor anything below it can be
  // created, whatever the user's permissions.
  WriteText(store_.Root(), "a file where the directory belongs");
  EXPECT_FALSE(DaemonVersionMarker::Write(store_, "w", "1.0").has_value());
}

TEST_F(DaemonMarkersTest, RecordingMarkerFollowsTheSetting) {
  const std::string marker = store_.File("w", "recording");
  DaemonRecordingMarker::Sync(store_, "w", false);  // absent: nothing to do, quietly
  EXPECT_FALSE(testing_support::IsSymlink(marker));

  DaemonRecordingMarker::Sync(store_, "w", true);
  EXPECT_EQ(ReadText(marker), "recording");
  EXPECT_EQ(ModeBits(marker), 0600u);

  DaemonRecordingMarker::Sync(store_, "w", false);
  EXPECT_EQ(ListNames(store_.Root()), std::vector<std::string>{});
}

TEST_F(DaemonMarkersTest, RecordingMarkerFailuresNeverStopTheCaller) {
  WriteText(store_.Root(), "a file where the directory belongs");
  DaemonRecordingMarker::Sync(store_, "w", true);
  DaemonRecordingMarker::Delete(store_, "w");
  // The unchanged text shows that the failed calls did not remove or overwrite what stood in the
  // way.
  EXPECT_EQ(ReadText(store_.Root()), "a file where the directory belongs");
}

TEST_F(DaemonMarkersTest, RestartMarkerIsOneCompactObjectInWireOrder) {
  // The time is given in nanoseconds since the epoch with an offset of 0, which is written as
  // +00:00, and the 42,000,000 ns past the second come out as .042.
  DaemonRestartMarker marker{"1.4.0", "turn-boundary",
                             json::DateTimeOffset::FromUnixNanos(1'714'554'303'042'000'000LL, 0)};
  ASSERT_TRUE(DaemonRestartMarker::Write(store_, "w", marker).has_value());
  const std::string path = store_.File("w", "restart-pending");
  // Date-times are written unescaped, offset sign included.
  EXPECT_EQ(ReadText(path),
            R"({"running_version":"1.4.0","reason":"turn-boundary","queued_at":"2024-05-01T09:05:03.042+00:00"})");

  // An unset version must survive the round trip as unset, so the parsed record is compared with
  // this one.
  marker.running_version.reset();
  marker.reason = "when-idle";
  ASSERT_TRUE(DaemonRestartMarker::Write(store_, "w", marker).has_value());
  auto read = json::Read<DaemonRestartMarker>(ReadText(path));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, marker);
  EXPECT_EQ(ListNames(store_.Root()), std::vector<std::string>{"w.restart-pending"});

  DaemonRestartMarker::Delete(store_, "w");
  // The second call finds no file and must pass quietly.
  DaemonRestartMarker::Delete(store_, "w");
  EXPECT_EQ(ListNames(store_.Root()), std::vector<std::string>{});
}

// The reason is compared exactly: "Turn-Boundary" differs only in case and waits for nothing. An
// unknown or empty reason also waits for neither turns nor agents.
TEST(DaemonRestartMarkerTest, ReasonDecidesWhatTheRestartWaitsFor) {
  struct Case {
    std::string reason;
    bool waits_for_turns;
    bool waits_for_no_agents;
  };
  const Case cases[] = {
      {"self-detected", true, false}, {"turn-boundary", true, false}, {"when-idle", false, true},
      {"Turn-Boundary", false, false}, {"now", false, false},          {"", false, false},
  };
  for (const Case& c : cases) {
    DaemonRestartMarker marker{std::nullopt, c.reason, {}};
    EXPECT_EQ(marker.WaitsForTurns(), c.waits_for_turns) << c.reason;
    EXPECT_EQ(marker.WaitsForNoAgents(), c.waits_for_no_agents) << c.reason;
  }
}

}  // namespace
}  // namespace drav
