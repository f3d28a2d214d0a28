/*
 * Exercises the marker file that CopilotSpanClose keeps per session, using a scratch folder, a
 * hand-set clock and a scripted span closer. Record writes a marker as undelivered, NoteOutcome
 * updates or removes it by how the post of that end went, and CloseDue asks the closer about
 * delivered markers and removes those whose spans closed. A marker recorded but not yet noted as
 * delivered is not offered for closing. Damaged files, another server's markers, ageing and the
 * time budget are covered as well.
 */
#include "daemon/recording/copilot/copilot_span_close.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/round_trip_time.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/spool_drain_doubles.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

constexpr char kSpanServer[] = "https://team.example.com";
constexpr char kSpanEnd[] = R"({"session_id":"sess-a","reason":"exit"})";

class CopilotSpanCloseTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // 56 years of 365 days is 20440 days after the epoch, which falls on 2025-12-18. Time then
    // stands still until a test moves it.
    clock_.SetUtcNow(TimePoint(std::chrono::hours(24 * 365 * 56)));
    // Built here and not in a constructor because it takes a path under root_, after the base
    // class has done its own set-up.
    close_.emplace(clock_, ConfigRoot((root_ / "config").string()), kSpanServer, spans_, SystemAtomicWriteCalls());
  }
  CopilotSpanClose& close() { return *close_; }
  int CloseDue(std::optional<std::chrono::nanoseconds> budget = std::nullopt) {
    return testing_support::RunAwaitable(close().CloseDueAsync(budget, {}));
  }

  testing_support::ManualClock clock_;
  testing_support::ScriptedWorkspaceSessionEnd spans_;
  // Declared last so that it is destroyed before clock_ and spans_, which it keeps using: tests
  // change both after SetUp and the changes take effect.
  std::optional<CopilotSpanClose> close_;
};

TEST_F(CopilotSpanCloseTest, OutcomesOfTheEndsPostMoveTheMarker) {
  struct Case {
    std::string name;
    std::string route;
    std::string body;
    DrainOutcome outcome;
    std::optional<bool> delivered;  // none: the marker is gone
  };
  // The cases share one session, so each Record must also reset what the case before left: the
  // first ends delivered, yet the second expects false. A marker reacts only when both the route
  // and the exact end body match, and NoteOutcome returns true even when neither case applies to
  // it.
  for (const Case& c : std::vector<Case>{
           {"delivered", "session-end/copilot", kSpanEnd, DrainOutcome::kDelivered, true},
           {"another end of the session", "session-end/copilot", R"({"session_id":"sess-a"})", DrainOutcome::kDelivered,
            false},
           {"kept for a retry", "session-end/copilot", kSpanEnd, DrainOutcome::kTransientStop, false},
           {"refused for good", "session-end/copilot", kSpanEnd, DrainOutcome::kDrop, std::nullopt},
           {"another route", "session-end/claude", kSpanEnd, DrainOutcome::kDrop, false},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(close().Record("sess-a", kSpanEnd, std::nullopt));
    EXPECT_TRUE(close().NoteOutcome(c.route, c.body, c.outcome));
    const std::optional<CopilotSpanCloseMarker> marker = close().Read("sess-a");
    // An empty optional is unequal to one holding false, so a removed marker cannot pass for an
    // undelivered one.
    EXPECT_EQ(marker ? std::optional<bool>(marker->delivered) : std::nullopt, c.delivered);
  }
}

TEST_F(CopilotSpanCloseTest, ADeliveredMarkerIsConsumedOnceItsSpansClosed) {
  ASSERT_TRUE(close().Record("sess-a", kSpanEnd, std::string("run-1")));
  ASSERT_TRUE(close().NoteOutcome("session-end/copilot", kSpanEnd, DrainOutcome::kDelivered));
  // A close that does not succeed leaves the marker in place, so the next CloseDue asks again.
  // That is why asked holds two entries below.
  spans_.closes = false;
  EXPECT_EQ(CloseDue(), 0);
  EXPECT_TRUE(close().Read("sess-a"));
  spans_.closes = true;
  EXPECT_EQ(CloseDue(), 1);
  EXPECT_FALSE(close().Read("sess-a"));
  ASSERT_EQ(spans_.asked.size(), 2u);
  EXPECT_EQ(spans_.asked[1].first, "sess-a");
  EXPECT_EQ(spans_.asked[1].second.run_id, "run-1");
  // The clock has not moved since Record, so its current time is also the marker's recorded time,
  // which bounds the runs to close.
  EXPECT_EQ(spans_.asked[1].second.opened_by, json::DateTimeOffset::FromSystemTime(clock_.UtcNow()));

  // A newer end recorded during the close stays.
  ASSERT_TRUE(close().Record("sess-a", kSpanEnd, std::nullopt));
  ASSERT_TRUE(close().NoteOutcome("session-end/copilot", kSpanEnd, DrainOutcome::kDelivered));
  // Runs in the middle of the close. The end body is the same, so the extra second gives the new
  // marker a recorded time of its own; removing it with the old one would lose an end not yet
  // delivered.
  spans_.on_close = [&] {
    clock_.SetUtcNow(clock_.UtcNow() + std::chrono::seconds(1));
    EXPECT_TRUE(close().Record("sess-a", kSpanEnd, std::nullopt));
  };
  EXPECT_EQ(CloseDue(), 0);
  ASSERT_TRUE(close().Read("sess-a"));
  EXPECT_FALSE(close().Read("sess-a")->delivered);
}

TEST_F(CopilotSpanCloseTest, UnreadableAndOtherServersMarkers) {
  const fs::path dir = close().Watchers().directory;
  fs::create_directories(dir);
  std::ofstream(dir / "sess-bad.span-close-pending") << "{not json";
  std::ofstream(dir / "sess-other.span-close-pending")
      << R"({"server":"https://other.example.com","end":"{}","delivered":true,"recorded_at":"x","run_id":null})";
  std::ofstream(dir / "sess-null.span-close-pending")
      << R"({"server":")" << kSpanServer << R"(","end":"{}","delivered":true,"recorded_at":"x","run_id":null})";
  // Listing alone deletes the unparsable file, as the next check runs before any CloseDue. The
  // other server's marker is skipped but stays on disk.
  EXPECT_EQ(close().Pending(), std::vector<std::string>{"sess-null"});
  EXPECT_FALSE(fs::exists(dir / "sess-bad.span-close-pending"));
  EXPECT_EQ(CloseDue(), 1);
  ASSERT_EQ(spans_.asked.size(), 1u);
  // A null run_id and the unparsable time "x" leave the cutoff at its defaults; they do not stop
  // the close.
  EXPECT_EQ(spans_.asked[0].second, WorkspaceRunCutoff{});
  EXPECT_TRUE(fs::exists(dir / "sess-other.span-close-pending"));
}

TEST_F(CopilotSpanCloseTest, AnUndeliveredMarkerGoesAfterADayWithoutSpooledHooks) {
  ASSERT_TRUE(close().Record("sess-a", kSpanEnd, std::nullopt));
  ASSERT_TRUE(close().Record("sess-b", kSpanEnd, std::nullopt));
  // Uses the same config root, server and clock as close_, so hooks appended here are the ones it
  // finds waiting for sess-b.
  const HookSpool hooks(ConfigRoot((root_ / "config").string()), clock_, std::string(kSpanServer),
                        SystemAtomicWriteCalls());
  ASSERT_TRUE(hooks.Append("sess-b", "session-end/copilot", kSpanEnd));
  const fs::path dir = close().Watchers().directory;
  // Age is taken from the file's write time, so that is set back 25 hours from the manual clock.
  // Dropping sess-a counts as no close and asks nothing of the span closer.
  const auto day_ago = fs::file_time_type::clock::from_sys(clock_.UtcNow() - std::chrono::hours(25));
  fs::last_write_time(dir / "sess-a.span-close-pending", day_ago);
  fs::last_write_time(dir / "sess-b.span-close-pending", day_ago);
  EXPECT_EQ(CloseDue(), 0);
  EXPECT_FALSE(fs::exists(dir / "sess-a.span-close-pending"));
  EXPECT_TRUE(fs::exists(dir / "sess-b.span-close-pending"));
  EXPECT_TRUE(spans_.asked.empty());
}

TEST_F(CopilotSpanCloseTest, TheBudgetLeavesTheRestForTheNextTick) {
  for (const std::string session : {"sess-a", "sess-b", "sess-c"}) {
    ASSERT_TRUE(close().Record(session, kSpanEnd, std::nullopt));
    ASSERT_TRUE(close().Write(session, CopilotSpanCloseMarker{.server = kSpanServer,
                                                              .end = kSpanEnd,
                                                              .delivered = true,
                                                              .recorded_at = FormatRoundTripUtc(clock_.UtcNow()),
                                                              .run_id = std::nullopt}));
  }
  spans_.on_close = [&] { clock_.Advance(std::chrono::seconds(2)); };
  // The budget is checked between closes: they start at 0 s and 2 s, and at 4 s the 3 s are used
  // up. The third marker waits for the next call, which has a fresh budget.
  EXPECT_EQ(CloseDue(std::chrono::seconds(3)), 2);
  EXPECT_EQ(close().Pending().size(), 1u);
  EXPECT_EQ(CloseDue(std::chrono::seconds(3)), 1);
}

// Every prefix of a marker file reads as a marker or as unreadable (then
// deleted), never as a failure.
TEST_F(CopilotSpanCloseTest, EveryTruncationOfAMarkerReadsCleanly) {
  ASSERT_TRUE(close().Record("sess-a", kSpanEnd, std::string("run-1")));
  const fs::path path = *close().FileFor("sess-a");
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Size 0 covers the empty file. Each Read deletes the file, so every pass writes it anew. The
  // longest prefix must fail too, which requires the file to end on its last JSON character, with
  // no newline after it.
  for (size_t size = 0; size < text.size(); ++size) {
    std::ofstream(path, std::ios::trunc) << text.substr(0, size);
    EXPECT_FALSE(close().Read("sess-a")) << size;
    EXPECT_FALSE(fs::exists(path)) << size;
  }
  std::ofstream(path, std::ios::trunc) << text;
  ASSERT_TRUE(close().Read("sess-a"));
  EXPECT_EQ(close().Read("sess-a")->run_id, "run-1");
}

}  // namespace
}  // namespace drav
