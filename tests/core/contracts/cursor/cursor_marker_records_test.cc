#include "core/contracts/cursor/cursor_marker_records.h"

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(CursorMarkerRecordsTest, MarkerRoundTripsAndIsAValue) {
  const CursorQuarantineMarker marker{.reason = "hook_failed",
                                      .quarantined_at = json::DateTimeOffset::Parse("2026-01-02T03:04:05.5+00:00").value()};
  const std::string text = json::Write(marker).value();
  EXPECT_EQ(text, R"({"reason":"hook_failed","quarantined_at":"2026-01-02T03:04:05.5+00:00"})");
  EXPECT_EQ(json::Read<CursorQuarantineMarker>(text).value(), marker);

  EXPECT_EQ(json::Write(CursorQuarantineMarker{}).value(), R"({"reason":null,"quarantined_at":"0001-01-01T00:00:00+00:00"})");
  EXPECT_EQ(json::Read<CursorQuarantineMarker>("{}").value(), CursorQuarantineMarker{});
  EXPECT_EQ(json::Read<CursorQuarantineMarker>(R"({"reason":"r","Quarantined_At":"x"})").value().reason, "r");
  for (const char* bad : {"null", R"({"quarantined_at":null})", R"({"quarantined_at":5})", R"({"reason":1})", "[]"}) {
    EXPECT_FALSE(json::Read<CursorQuarantineMarker>(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace drav
