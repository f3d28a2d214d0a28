// Cursor's marker files over a real configuration folder: the quarantine
// marker's stored form, its first reason kept, old and damaged files, a
// marker that cannot be written, the barrier's age, and the prefix probe of
// the rewrite guard.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/base/sha256_hex.h"
#include "core/fs/watcher_heartbeat.h"
#include "recording/vendor_markers.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

std::string CursorMarkerText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CursorMarkersTest : public testing_support::ScratchDirTest {
 protected:
  CursorMarkersTest() { clock_.SetUtcNow(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))); }
  ConfigRoot Config() const { return ConfigRoot((root_ / "config").string()); }
  testing_support::ManualClock clock_;
  testing_support::LineLog log_;
};

TEST_F(CursorMarkersTest, TheFirstQuarantineIsKeptInTheContractForm) {
  const CursorMarkers markers(Config(), clock_, log_);
  EXPECT_FALSE(markers.IsQuarantined("s1"));
  EXPECT_FALSE(markers.ReadMarker("s1"));
  const std::string path = markers.QuarantinePath("s1").value();
  EXPECT_EQ(path, (root_ / "config" / "cursor-quarantine" / "s1.json").string());
  EXPECT_EQ(markers.BarrierPath("s1"), (root_ / "config" / "cursor-barrier" / "s1.json").string());
  EXPECT_FALSE(markers.QuarantinePath("../s1"));

  markers.Quarantine("s1", "first");
  EXPECT_EQ(CursorMarkerText(path), R"({"reason":"first","quarantined_at":"2026-01-01T00:00:00+00:00"})");
  clock_.Advance(std::chrono::hours(1));
  markers.Quarantine("s1", "second");
  const auto marker = markers.ReadMarker("s1");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->reason, "first");
  EXPECT_EQ(marker->quarantined_at, json::DateTimeOffset::Parse("2026-01-01T00:00:00+00:00").value());
  EXPECT_TRUE(markers.IsQuarantined("s1"));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CursorMarkersTest, OldAndDamagedMarkersStillQuarantine) {
  const CursorMarkers markers(Config(), clock_, log_);
  fs::create_directories(root_ / "config" / "cursor-quarantine");
  struct Case {
    std::string content;
    bool readable;  // the stored reason stays
  };
  const std::vector<Case> cases = {
      {R"({"Reason":"old form","QuarantinedAt":"2025-06-01T00:00:00+00:00"})", true},
      {"not json", false},
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string path = markers.QuarantinePath("s2").value();
    std::ofstream(path) << c.content;
    EXPECT_TRUE(markers.IsQuarantined("s2"));
    EXPECT_EQ(markers.ReadMarker("s2").has_value(), c.readable);
    markers.Quarantine("s2", "rewritten");
    if (c.readable) {
      EXPECT_EQ(CursorMarkerText(path), c.content);
    } else {
      EXPECT_EQ(markers.ReadMarker("s2").value().reason, "rewritten");
    }
  }
}

TEST_F(CursorMarkersTest, AMarkerThatCannotBeWrittenIsLogged) {
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "cursor-quarantine") << "a file where the folder goes";
  const CursorMarkers markers(Config(), clock_, log_);
  markers.Quarantine("s3", "why");
  const std::vector<std::string> lines = log_.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("cursor_quarantine_marker_write_failed: session s3: ")) << lines[0];
}

// A marker that cannot be written leaves the session quarantined for this
// object's life: every question about it tries the write again (each
// failure logged), and once the folder can be made the marker holds the
// first reason. Another object over the same root knows only the file.
TEST_F(CursorMarkersTest, ASessionWhoseMarkerCannotBeWrittenStaysQuarantinedUntilTheWriteSucceeds) {
  fs::create_directories(root_ / "config");
  const fs::path blocker = root_ / "config" / "cursor-quarantine";
  std::ofstream(blocker) << "a file where the folder goes";
  const CursorMarkers markers(Config(), clock_, log_);
  const CursorMarkers other(Config(), clock_, log_);
  markers.Quarantine("s5", "first reason");
  markers.Quarantine("s5", "second reason");
  EXPECT_EQ(log_.Take().size(), 2u);
  EXPECT_FALSE(other.IsQuarantined("s5"));
  EXPECT_FALSE(markers.IsQuarantined("s6"));
  EXPECT_TRUE(log_.Take().empty()) << "a question about another session writes nothing";
  EXPECT_TRUE(markers.IsQuarantined("s5"));
  const std::vector<std::string> retried = log_.Take();
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_TRUE(retried[0].starts_with("cursor_quarantine_marker_write_failed: session s5: ")) << retried[0];

  fs::remove(blocker);
  EXPECT_TRUE(markers.IsQuarantined("s5"));
  EXPECT_TRUE(log_.Take().empty());
  EXPECT_EQ(CursorMarkerText(markers.QuarantinePath("s5").value()),
            R"({"reason":"first reason","quarantined_at":"2026-01-01T00:00:00+00:00"})");
  EXPECT_TRUE(other.IsQuarantined("s5"));
}

TEST_F(CursorMarkersTest, TheBarrierHoldsForLessThanItsAge) {
  const CursorMarkers markers(Config(), clock_, log_);
  const auto now = clock_.UtcNow();
  EXPECT_FALSE(markers.BarrierPending("s4", now, std::chrono::seconds(60))) << "no file";
  const std::string path = markers.BarrierPath("s4").value();
  for (const auto& [age, pending] : std::vector<std::pair<int, bool>>{{59, true}, {60, false}, {-300, true}}) {
    ASSERT_TRUE(WatcherHeartbeat::Touch(path, json::DateTimeOffset::FromSystemTime(now - std::chrono::seconds(age))));
    EXPECT_EQ(markers.BarrierPending("s4", now, std::chrono::seconds(60)), pending) << age;
  }
  std::ofstream(path) << "garbage";
  EXPECT_FALSE(markers.BarrierPending("s4", now, std::chrono::seconds(60)));
}

TEST(CursorAppendOnlyProbeTest, ThePreviousPrefixMustReproduce) {
  const std::string abc = Sha256Hex("abc");
  struct Case {
    int64_t previous_length;
    int64_t new_length;
    std::string bytes;
    bool stable;
  };
  const std::vector<Case> cases = {
      {3, 3, "abc", true}, {3, 6, "abcdef", true}, {3, 6, "abddef", false},
      {3, 2, "abc", false},  // the new length is shorter
      {3, 3, "ab", false},   // fewer bytes than the prefix
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CursorAppendOnlyProbe::PrefixStable(abc, c.previous_length, c.new_length, c.bytes), c.stable)
        << c.bytes << " " << c.new_length;
  }
}

}  // namespace
}  // namespace drav
