// The rewrite guard of a Cursor transcript over real marker files: each
// check that fails names its zone and detail in the log and quarantines the
// session with the same text; each that passes leaves no trace.

#include "recording/cursor_rewrite_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/base/sha256_hex.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

constexpr std::string_view kPrefix = "cursor_transcript_rewrite_detected: session s1 zone=";

class CursorRewriteGuardTest : public testing_support::ScratchDirTest {
 protected:
  ConfigRoot Config() const { return ConfigRoot((root_ / "config").string()); }
  testing_support::ManualClock clock_;
  testing_support::LineLog log_;
};

TEST_F(CursorRewriteGuardTest, EachFailedCheckIsLoggedAndQuarantinesTheSession) {
  const std::string text(10'000, 'a');
  struct Case {
    std::string name;
    std::function<bool(CursorRewriteGuard&)> check;
    std::optional<std::string> failure;  // zone and detail
  };
  const std::vector<Case> cases{
      {"not shrunk", [](CursorRewriteGuard& g) { return g.VerifyNotShrunk(100, 100); }, std::nullopt},
      {"shrunk", [](CursorRewriteGuard& g) { return g.VerifyNotShrunk(99, 100); },
       "shrink \xE2\x80\x94 file length 99 is now shorter than the last checkpoint offset 100"},
      {"no checkpoint", [](CursorRewriteGuard& g) { return g.VerifyPriorZone("anything"); }, std::nullopt},
      {"checkpoint at offset 0",
       [](CursorRewriteGuard& g) {
         g.SetCheckpoint(CursorRewriteGuard::Checkpoint{0, Sha256Hex("")});
         return g.VerifyPriorZone(g.HashPriorZone("abc", 0));
       },
       std::nullopt},
      {"prior zone reproduces",
       [&](CursorRewriteGuard& g) {
         g.SetCheckpoint(CursorRewriteGuard::Checkpoint{5000, Sha256Hex(text.substr(5000 - 4096, 4096))});
         return g.VerifyPriorZone(g.HashPriorZone(text, 0));
       },
       std::nullopt},
      {"prior zone changed",
       [&](CursorRewriteGuard& g) {
         g.SetCheckpoint(CursorRewriteGuard::Checkpoint{5000, Sha256Hex(text.substr(5000 - 4096, 4096))});
         std::string changed = text;
         changed[4000] = 'b';
         return g.VerifyPriorZone(g.HashPriorZone(changed, 0));
       },
       "prior_zone \xE2\x80\x94 trailing-4096-byte hash at checkpoint offset 5000 no longer reproduces"},
      {"new range alike",
       [](CursorRewriteGuard& g) {
         g.RecordNewRangeRead(200, 5, "hello");
         return g.VerifyNewRange("hello, and more", 200, 5);
       },
       std::nullopt},
      {"new range shorter",
       [](CursorRewriteGuard& g) {
         g.RecordNewRangeRead(200, 5, "hello");
         return g.VerifyNewRange("hel", 200, 5);
       },
       "new_range \xE2\x80\x94 re-read at offset 200 produced 3 bytes, fewer than the 5 originally sampled (shrink)"},
      {"new range changed",
       [](CursorRewriteGuard& g) {
         g.RecordNewRangeRead(200, 5, "hello");
         return g.VerifyNewRange("jello", 200, 5);
       },
       "new_range \xE2\x80\x94 re-hash of byte range (offset 200, length 5) no longer matches the hash taken when it "
       "was first read"},
      {"another range is sampled afresh",
       [](CursorRewriteGuard& g) {
         g.RecordNewRangeRead(200, 5, "hello");
         return g.VerifyNewRange("jel", 205, 3) && g.VerifyNewRange("jam", 205, 3);
       },
       "new_range \xE2\x80\x94 re-hash of byte range (offset 205, length 3) no longer matches the hash taken when it "
       "was first read"},
      {"first full prefix is recorded",
       [](CursorRewriteGuard& g) { return g.VerifyFullPrefix(Sha256Hex("abd"), 3, "abd"); }, std::nullopt},
      {"full prefix grown",
       [](CursorRewriteGuard& g) {
         return g.VerifyFullPrefix(Sha256Hex("abc"), 3, "abc") && g.VerifyFullPrefix(Sha256Hex("abcdef"), 6, "abcdef") &&
                g.VerifyFullPrefix(Sha256Hex("abcdefg"), 7, "abcdefg");
       },
       std::nullopt},
      {"full prefix changed",
       [](CursorRewriteGuard& g) {
         return g.VerifyFullPrefix(Sha256Hex("abc"), 3, "abc") && g.VerifyFullPrefix(Sha256Hex("abdx"), 4, "abdx");
       },
       "full_prefix \xE2\x80\x94 prefix hash at length 3 no longer reproduces from a length-4 full re-read"},
      {"full prefix cut",
       [](CursorRewriteGuard& g) {
         return g.VerifyFullPrefix(Sha256Hex("abc"), 3, "abc") && g.VerifyFullPrefix(Sha256Hex("ab"), 2, "ab");
       },
       "full_prefix \xE2\x80\x94 prefix hash at length 3 no longer reproduces from a length-2 full re-read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ / "config");
    log_.Take();
    const CursorMarkers markers(Config(), clock_, log_);
    CursorRewriteGuard guard("s1", markers, log_);
    EXPECT_EQ(c.check(guard), !c.failure);
    EXPECT_EQ(markers.IsQuarantined("s1"), c.failure.has_value());
    const std::vector<std::string> lines = log_.Take();
    if (!c.failure) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), std::string(kPrefix) + *c.failure);
  }
}

TEST_F(CursorRewriteGuardTest, ThePriorZoneIsHashedOverTheWindowInFrontOfTheCheckpointWithinTheBuffer) {
  const std::string snapshot = "0123456789";
  const CursorMarkers markers(Config(), clock_, log_);
  CursorRewriteGuard guard("s1", markers, log_);
  EXPECT_EQ(guard.HashPriorZone(snapshot, 0), "") << "no checkpoint";
  struct Case {
    int64_t zone_offset;
    int64_t snapshot_start;
    std::string covered;
  };
  const std::vector<Case> cases{
      {6, 0, "012345"},      // from 0 (the window reaches before the file)
      {6, 2, "2345"},        // from the snapshot's start, in file offsets 2..6
      {20, 0, "0123456789"}, // cut at the snapshot's end
      {2, 5, ""},            // the zone lies before the snapshot
  };
  for (const Case& c : cases) {
    guard.SetCheckpoint(CursorRewriteGuard::Checkpoint{c.zone_offset, ""});
    // The snapshot holds the file's bytes from its start on.
    const std::string_view bytes = std::string_view(snapshot).substr(static_cast<size_t>(c.snapshot_start));
    EXPECT_EQ(guard.HashPriorZone(bytes, c.snapshot_start), Sha256Hex(c.covered)) << c.zone_offset;
  }
}

}  // namespace
}  // namespace drav
