#include "daemon/recording/copilot/copilot_pending_end.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/round_trip_time.h"
#include "core/harness/disabled_sessions.h"
#include "core/process/process_start_token.h"
#include "tests/support/flock_holder.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/spool_drain_doubles.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using Kind = CopilotPendingEnd::Kind;
using TimePoint = std::chrono::system_clock::time_point;

constexpr char kPendingServer[] = "https://team.example.com";
constexpr char kPendingSession[] = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
const std::string kPendingBody = std::string(R"({"session_id":")") + kPendingSession + R"("})";

class CopilotPendingEndTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    clock_.SetUtcNow(TimePoint(std::chrono::hours(24 * 365 * 56)));
    transcript_ = root_ / "session-state" / "s" / "events.jsonl";
    fs::create_directories(transcript_.parent_path());
    span_close_.emplace(clock_, Config(), kPendingServer, spans_, SystemAtomicWriteCalls());
    pending_.emplace(clock_, Config(), kPendingServer, *span_close_, SystemAtomicWriteCalls());
  }
  ConfigRoot Config() const { return ConfigRoot((root_ / "config").string()); }
  fs::path Watchers() const { return WatcherPaths::FromEnvironment(Config()).directory; }
  TimePoint Now() const { return clock_.UtcNow(); }

  void WriteTranscript(const std::vector<std::string>& lines, TimePoint written) const {
    std::ofstream out(transcript_);
    for (const std::string& line : lines) out << line << "\n";
    out.close();
    fs::last_write_time(transcript_, fs::file_time_type::clock::from_sys(written));
  }
  // A record of `members` (JSON text without braces) before the defaults.
  std::string Record(const std::string& members, TimePoint written_at) const {
    std::string text = "{" + members + (members.empty() ? "" : ",");
    text += R"("server":")" + std::string(kPendingServer) + R"(","written_at":")" + FormatRoundTripUtc(written_at) +
            R"(","transcript_path":")" + transcript_.string() + R"(","body":"{\"session_id\":\")" + kPendingSession +
            R"(\"}","nonce":"n"})";
    return text;
  }
  void WritePidFile(pid_t pid, const std::string& token) const {
    fs::create_directories(Watchers());
    std::ofstream(Watchers() / (std::string(kPendingSession) + ".pid")) << pid << "\n" << token << "\n";
  }

  testing_support::FakeTime clock_;
  fs::path transcript_;
  testing_support::ScriptedWorkspaceSessionEnd spans_;
  std::optional<CopilotSpanClose> span_close_;
  std::optional<CopilotPendingEnd> pending_;
  CopilotPendingEnd& ends() { return *pending_; }
};

const std::string kPendingStartLine = R"({"type":"session.start","id":"run-1"})";
const std::string kPendingShutdownLine = R"({"type":"session.shutdown","id":"end"})";
const std::string kPendingTurnLine = R"({"type":"user.message","id":"u"})";

TEST_F(CopilotPendingEndTest, DecideAppliesItsRulesInOrder) {
  const std::string own_token = ProcessStartToken::ForPid(getpid()).value_or("");
  ASSERT_FALSE(own_token.empty());
  const TimePoint now = Now();
  const std::string run = R"("run_id":"run-1")";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> transcript;  // empty: no transcript file
    TimePoint transcript_written;
    Kind kind;
    std::optional<std::string> reason = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"not json", "not json", {kPendingStartLine, kPendingShutdownLine}, now, Kind::kDrop, "the record is unreadable"},
      {"another server waits",
       R"({"server":"https://other.example.com","written_at":")" + FormatRoundTripUtc(now) + R"(","body":"{}"})",
       {kPendingStartLine, kPendingShutdownLine},
       now,
       Kind::kWait},
      {"31 days old",
       Record(run, now - std::chrono::hours(24 * 31)),
       {kPendingStartLine, kPendingShutdownLine},
       now,
       Kind::kDrop},
      {"no written_at",
       R"({"transcript_path":"x","body":"{}"})",
       {kPendingStartLine, kPendingShutdownLine},
       now,
       Kind::kDrop},
      {"no transcript while the run is named", Record(run, now), {}, now, Kind::kWait},
      {"a later run began: first seen", Record("", now), {kPendingStartLine, kPendingTurnLine}, now, Kind::kRewrite},
      {"its run is gone: first seen",
       Record(R"("run_id":"run-0")", now),
       {kPendingStartLine, kPendingTurnLine},
       now,
       Kind::kRewrite},
      {"no run on either side", Record("", now), {kPendingTurnLine}, now, Kind::kWait},
      {"ended on a shutdown", Record(run, now), {kPendingStartLine, kPendingShutdownLine}, now, Kind::kSpool},
      {"ended without a body",
       R"({"written_at":")" + FormatRoundTripUtc(now) + R"(","run_id":"run-1","transcript_path":")" +
           transcript_.string() + R"("})",
       {kPendingStartLine, kPendingShutdownLine},
       now,
       Kind::kDrop},
      {"its program is gone",
       Record(run + R"(,"runtime_pid":)" + std::to_string(getpid()) + R"(,"runtime_token":")" + own_token + R"(x")",
              now),
       {kPendingStartLine, kPendingTurnLine},
       now,
       Kind::kSpool},
      {"quiet for exactly ten minutes",
       Record(run, now - std::chrono::minutes(10)),
       {kPendingStartLine, kPendingTurnLine},
       now - std::chrono::minutes(10),
       Kind::kSpool},
      {"quiet for nine minutes",
       Record(run, now - std::chrono::minutes(10)),
       {kPendingStartLine, kPendingTurnLine},
       now - std::chrono::minutes(9),
       Kind::kWait},
      {"a live program is never quiet",
       Record(run + R"(,"runtime_pid":)" + std::to_string(getpid()) + R"(,"runtime_token":")" + own_token + R"(")",
              now - std::chrono::hours(1)),
       {kPendingStartLine, kPendingTurnLine},
       now - std::chrono::hours(1),
       Kind::kWait},
      {"a stale mismatch on a matching run is removed",
       Record(run + R"(,"mismatch":{"since":"2020-01-01T00:00:00.0000000+00:00","shape":"1:2"})", now),
       {kPendingStartLine, kPendingTurnLine},
       now,
       Kind::kRewrite},
      {"an already spooled end",
       Record(run + R"(,"spooled":true)", now),
       {kPendingStartLine, kPendingTurnLine},
       now,
       Kind::kDrop},
      {"a body naming another session",
       R"({"written_at":")" + FormatRoundTripUtc(now) + R"(","run_id":"run-1","body":"{\"session_id\":\"other\"}"})",
       {kPendingStartLine, kPendingShutdownLine},
       now,
       Kind::kDrop,
       "its body names another session, other"},
      {"a body naming no session",
       R"({"written_at":")" + FormatRoundTripUtc(now) + R"(","run_id":"run-1","body":"{}"})",
       {kPendingStartLine, kPendingShutdownLine},
       now,
       Kind::kDrop,
       "its body names no session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(transcript_);
    if (!c.transcript.empty()) WriteTranscript(c.transcript, c.transcript_written);
    const CopilotPendingEnd::Outcome outcome = ends().Decide(kPendingSession, c.text);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.reason, c.reason);
    if (outcome.kind == Kind::kSpool) {
      EXPECT_EQ(outcome.body, kPendingBody);
      ASSERT_TRUE(outcome.guard);
      EXPECT_EQ(outcome.guard->shape, CopilotPendingEnd::ShapeOf(transcript_.string()));
    }
  }
}

TEST_F(CopilotPendingEndTest, AMismatchSettlesAfterThirtySecondsOfAnUnchangedTranscript) {
  WriteTranscript({kPendingStartLine, kPendingTurnLine}, Now());
  std::string text = Record("", Now());
  CopilotPendingEnd::Outcome first = ends().Decide(kPendingSession, text);
  ASSERT_EQ(first.kind, Kind::kRewrite);
  ASSERT_TRUE(first.record);
  ASSERT_TRUE(ends().Save(kPendingSession, *first.record));
  text = *ends().ReadText(kPendingSession);
  EXPECT_NE(text.find(R"("mismatch":{"since":")" + FormatRoundTripUtc(Now())), std::string::npos) << text;

  clock_.SetUtcNow(Now() + std::chrono::seconds(29));
  EXPECT_EQ(ends().Decide(kPendingSession, text).kind, Kind::kWait);
  clock_.SetUtcNow(Now() + std::chrono::seconds(1));
  const CopilotPendingEnd::Outcome settled = ends().Decide(kPendingSession, text);
  EXPECT_EQ(settled.kind, Kind::kDrop);
  EXPECT_EQ(settled.reason, "a later run began");
  ASSERT_TRUE(settled.guard);

  // A transcript that changed meanwhile starts the count again.
  WriteTranscript({kPendingStartLine, kPendingTurnLine, kPendingTurnLine}, Now());
  const CopilotPendingEnd::Outcome again = ends().Decide(kPendingSession, text);
  ASSERT_EQ(again.kind, Kind::kRewrite);
  ASSERT_TRUE(ends().Save(kPendingSession, *again.record));
  EXPECT_EQ(testing_support::RunAwaitable(ends().SpoolDueAsync(std::nullopt, std::nullopt, {})), 0);
  EXPECT_TRUE(fs::exists(*ends().FileFor(kPendingSession)));
}

TEST_F(CopilotPendingEndTest, AWatcherOtherThanTheOneRecordedDropsTheEnd) {
  WriteTranscript({kPendingStartLine, kPendingShutdownLine}, Now());
  WritePidFile(getpid(), ProcessStartToken::ForPid(getpid()).value_or(""));
  const std::string own = R"("run_id":"run-1","watcher_pid":)" + std::to_string(getpid());
  EXPECT_EQ(ends().Decide(kPendingSession, Record(own, Now())).kind, Kind::kSpool);
  EXPECT_EQ(ends().Decide(kPendingSession, Record(R"("run_id":"run-1","watcher_pid":1)", Now())).kind, Kind::kDrop);
  EXPECT_EQ(ends().Decide(kPendingSession, Record(R"("run_id":"run-1")", Now())).kind, Kind::kDrop);
}

TEST_F(CopilotPendingEndTest, APersonDisablingTheSessionDropsItsEnd) {
  WriteTranscript({kPendingStartLine, kPendingShutdownLine}, Now());
  ASSERT_TRUE(DisabledSessions::Mark(kPendingSession, Config()));
  EXPECT_EQ(ends().Decide(kPendingSession, Record(R"("run_id":"run-1")", Now())).kind, Kind::kDrop);
}

TEST_F(CopilotPendingEndTest, SpoolingWritesTheMarkerAndTheHookEntryAndDeletesTheRecord) {
  WriteTranscript({kPendingStartLine, kPendingShutdownLine}, Now());
  fs::create_directories(Watchers());
  std::ofstream(*ends().FileFor(kPendingSession)) << Record(R"("run_id":"run-1")", Now());
  std::ofstream(*ends().FileFor("sess-old")) << Record("", Now() - std::chrono::hours(24 * 40));
  EXPECT_EQ(testing_support::RunAwaitable(ends().SpoolDueAsync(std::nullopt, std::nullopt, {})), 1);
  EXPECT_FALSE(fs::exists(*ends().FileFor(kPendingSession)));
  EXPECT_FALSE(fs::exists(*ends().FileFor("sess-old")));
  const std::optional<CopilotSpanCloseMarker> marker = span_close_->Read(kPendingSession);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->end, kPendingBody);
  EXPECT_FALSE(marker->delivered);
  EXPECT_EQ(marker->run_id, "run-1");
  EXPECT_EQ(marker->recorded_at, FormatRoundTripUtc(Now()));
  const HookSpool hooks(Config(), clock_, std::string(kPendingServer), SystemAtomicWriteCalls());
  EXPECT_TRUE(hooks.HasBacklog(kPendingSession));
  struct stat st;
  ASSERT_EQ(::stat(span_close_->FileFor(kPendingSession)->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file goes with the record.
  EXPECT_FALSE(fs::exists(Watchers() / (std::string(kPendingSession) + ".copilot-pending-end.lock")));
}

TEST_F(CopilotPendingEndTest, AnEndForAnotherSessionIsDroppedWithTheMarkerLeftForIt) {
  WriteTranscript({kPendingStartLine, kPendingShutdownLine}, Now());
  fs::create_directories(Watchers());
  const std::string body = R"({"session_id":"other"})";
  // An earlier tick recorded the span close but could not spool the end.
  ASSERT_TRUE(span_close_->Record(kPendingSession, body, "run-1"));
  std::ofstream(*ends().FileFor(kPendingSession)) << R"({"written_at":")" << FormatRoundTripUtc(Now())
                                                  << R"(","run_id":"run-1","body":"{\"session_id\":\"other\"}"})";
  EXPECT_EQ(testing_support::RunAwaitable(ends().SpoolDueAsync(std::nullopt, std::nullopt, {})), 0);
  EXPECT_FALSE(fs::exists(*ends().FileFor(kPendingSession)));
  EXPECT_FALSE(span_close_->Read(kPendingSession));
  EXPECT_FALSE(
      HookSpool(Config(), clock_, std::string(kPendingServer), SystemAtomicWriteCalls()).HasBacklog(kPendingSession));
  EXPECT_FALSE(fs::exists(Watchers() / (std::string(kPendingSession) + ".copilot-pending-end.lock")));

  // A marker of another end of the session stays.
  ASSERT_TRUE(span_close_->Record(kPendingSession, kPendingBody, "run-1"));
  std::ofstream(*ends().FileFor(kPendingSession))
      << R"({"written_at":")" << FormatRoundTripUtc(Now()) << R"(","run_id":"run-1","body":"{}"})";
  EXPECT_EQ(testing_support::RunAwaitable(ends().SpoolDueAsync(std::nullopt, std::nullopt, {})), 0);
  EXPECT_TRUE(span_close_->Read(kPendingSession));
}

TEST_F(CopilotPendingEndTest, AHeldLockSkipsTheSessionThisTick) {
  WriteTranscript({kPendingStartLine, kPendingShutdownLine}, Now());
  fs::create_directories(Watchers());
  std::ofstream(*ends().FileFor(kPendingSession)) << Record(R"("run_id":"run-1")", Now());
  testing_support::FlockHolder holder(
      (Watchers() / (std::string(kPendingSession) + ".copilot-pending-end.lock")).string());
  EXPECT_EQ(testing_support::RunAwaitable(ends().SpoolDueAsync(std::nullopt, std::nullopt, {})), 0);
  EXPECT_TRUE(fs::exists(*ends().FileFor(kPendingSession)));
  holder.Release();
  EXPECT_EQ(testing_support::RunAwaitable(ends().SpoolDueAsync(std::nullopt, std::nullopt, {})), 1);
}

TEST_F(CopilotPendingEndTest, ALiveWatcherHoldsItsEndForAMinute) {
  const std::string own_token = ProcessStartToken::ForPid(getpid()).value_or("");
  WritePidFile(getpid(), own_token);
  auto body = [&](const std::string& session, TimePoint ended) {
    return R"({"session_id":")" + session + R"(","ended_at":")" + FormatRoundTripUtc(ended) + R"("})";
  };
  EXPECT_TRUE(ends().HeldForWatcher("session-end/copilot", body(kPendingSession, Now() - std::chrono::seconds(60))));
  EXPECT_FALSE(ends().HeldForWatcher("session-end/copilot", body(kPendingSession, Now() - std::chrono::seconds(61))));
  EXPECT_FALSE(ends().HeldForWatcher("session-end/claude", body(kPendingSession, Now())));
  EXPECT_FALSE(ends().HeldForWatcher("session-end/copilot", body("../" + std::string(kPendingSession), Now())));
  WritePidFile(getpid(), "");
  EXPECT_FALSE(ends().HeldForWatcher("session-end/copilot", body(kPendingSession, Now())));
}

// Every prefix of a record decides without failing: a cut record is
// unreadable, or a whole one.
TEST_F(CopilotPendingEndTest, EveryTruncationOfARecordDecidesCleanly) {
  WriteTranscript({kPendingStartLine, kPendingShutdownLine}, Now());
  const std::string text = Record(R"("run_id":"run-1","mismatch":{"since":"x","shape":"y"},"runtime_pid":1)", Now());
  for (size_t size = 0; size < text.size(); ++size) {
    const CopilotPendingEnd::Outcome outcome = ends().Decide(kPendingSession, text.substr(0, size));
    EXPECT_EQ(outcome.kind, Kind::kDrop) << size;
    EXPECT_EQ(outcome.reason, "the record is unreadable") << size;
  }
  EXPECT_NE(ends().Decide(kPendingSession, text).reason, "the record is unreadable");
}

TEST_F(CopilotPendingEndTest, IdentityAndShape) {
  EXPECT_EQ(CopilotPendingEnd::IdentityOf(R"({"written_at":"w","nonce":"n","x":1})"), "w|n");
  EXPECT_EQ(CopilotPendingEnd::IdentityOf(R"({"written_at":"w","nonce":3})"), R"({"written_at":"w","nonce":3})");
  EXPECT_EQ(CopilotPendingEnd::ShapeOf((root_ / "none").string()), "missing");
  WriteTranscript({kPendingStartLine}, TimePoint(std::chrono::seconds(0)));
  EXPECT_EQ(CopilotPendingEnd::ShapeOf(transcript_.string()),
            std::to_string(kPendingStartLine.size() + 1) + ":" + std::to_string(json::DateTimeOffset::kUnixEpochTicks));
}

}  // namespace
}  // namespace drav
