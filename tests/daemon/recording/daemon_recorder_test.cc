/*
 * Covers which sources a daemon recorder may claim, how long a claim waits or lasts, and what
 * releasing, starting and disabling leave behind. A typical test builds a recorder with Make,
 * feeds the probe through Answer, then drives a claim coroutine to its end and compares the return
 * value with the claim file on disk. Recorded sources come from Hosted, whose key is the session
 * id, so two agents with one session compete for one claim. Time moves only when a test or a
 * fixture helper advances clock_, and tests that care about milliseconds do so by hand.
 */
#include "daemon/recording/daemon_recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/harness/disabled_sessions.h"
#include "core/recording/recorder_claims.h"
#include "core/recording/spool_partition.h"
#include "core/recording/transcript_spool.h"
#include "daemon/recording/recorded_source_list.h"
#include "tests/daemon/recording/daemon_recorder_test_fixture.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

class DaemonRecorderCases : public testing_support::DaemonRecorderTest {};

TEST_F(DaemonRecorderCases, EnabledNeedsTheSwitchAndTheServersYesUndecidedTheSwitchAndNoAnswer) {
  struct Case {
    const char* name;
    bool switch_on;
    std::optional<bool> answer;
    bool enabled;
    bool undecided;
  };
  // Undecided is expected in a single row: switch on and no answer yet. With the switch off the
  // outcome is settled without the server, so a missing answer there still gives false for both.
  const std::vector<Case> cases = {
      {"switch off, no answer", false, std::nullopt, false, false},
      {"switch off, server records", false, true, false, false},
      {"switch on, no answer", true, std::nullopt, false, true},
      {"switch on, server records", true, true, true, false},
      {"switch on, server does not record", true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The probe belongs to the fixture and outlives each recorder Make builds. Without this, the
    // yes given in the second row would still stand in the third, which needs no answer at all.
    probe_.Forget();
    DaemonRecorder& recorder = Make(c.switch_on);
    if (c.answer) Answer(*c.answer);
    EXPECT_EQ(recorder.Enabled(), c.enabled);
    EXPECT_EQ(recorder.Undecided(), c.undecided);
  }
}

TEST_F(DaemonRecorderCases, AClaimWritesTheClaimFileAndListsTheSource) {
  DaemonRecorder& recorder = Make();
  Answer(true);
  const RecordedSource source = Hosted();
  ASSERT_TRUE(Run(recorder.Claims().ClaimAsync(source, CancelToken())));
  // The file is two lines with no line feed at the end: the kind of claim, then the name of the
  // daemon that holds it, here "hosted" and "wt-daemon".
  EXPECT_EQ(Read(ClaimFile()), std::string("hosted\n") + testing_support::kRecorderDaemon);
  struct stat info {};
  ASSERT_EQ(::stat(ClaimFile().c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner, nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(Listed().find(testing_support::kRecordedSession), std::string::npos);
  EXPECT_TRUE(recorder.Claims().Holds(source.Key()));
  EXPECT_TRUE(recorder.Claims().HoldsFresh(source.Key()));
  // Nothing connects before a recording starts.
  EXPECT_EQ(links_.created, 0);
  // Tracked already: true at once, the claim file untouched.
  std::filesystem::remove(ClaimFile());
  EXPECT_TRUE(Run(recorder.Claims().ClaimAsync(source, CancelToken())));
  EXPECT_FALSE(std::filesystem::exists(ClaimFile()));
  // A stale claim is no longer fresh, though the key is tracked.
  ASSERT_TRUE(Run(recorder.Claims().ClaimAsync(Hosted("a2", "11111111111111111111111111111111"), CancelToken())));
  // Holds asks whether the key is tracked, HoldsFresh also how old the claim is. One second past a
  // minute is enough to part the two answers.
  clock_.Advance(61s);
  EXPECT_TRUE(recorder.Claims().Holds("11111111111111111111111111111111"));
  EXPECT_FALSE(recorder.Claims().HoldsFresh("11111111111111111111111111111111"));
}

TEST_F(DaemonRecorderCases, ClaimOutcomesByWhatHoldsTheKey) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool claimed;
    // What the claim file says afterwards ("" for none).
    std::string claim_after;
  };
  const std::string other = std::string("hosted\nother-daemon");
  const std::vector<Case> cases = {
      {"free", [] {}, true, std::string("hosted\n") + testing_support::kRecorderDaemon},
      {"a fresh claim of another daemon", [&] { Write(ClaimFile(), other); }, false, other},
      {"a live watcher, with a claim of this daemon",
       [&] {
         // The pid file carries the test's own process id, the one process certain to be alive
         // while the row runs. The claim is then refused, and this daemon's leftover claim file is
         // removed, hence the empty claim_after.
         Write(std::filesystem::path(Watchers().directory) / (std::string(testing_support::kRecordedSession) + ".pid"),
               std::to_string(::getpid()));
         Write(ClaimFile(), std::string("hosted\n") + testing_support::kRecorderDaemon);
       },
       false, ""},
      {"a session disabled by a person",
       [&] {
         ASSERT_TRUE(DisabledSessions::Mark(testing_support::kRecordedSession, Root()));
         Write(ClaimFile(), other);
       },
       false, other},
      {"ids that name no plain file", [] {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows leave claim files, pid files and disabled markers under the configuration root, and
    // all of them use the same session. Any left over would decide the next row's outcome.
    std::filesystem::remove_all(root_ / "config");
    std::filesystem::create_directories(root_ / "config");
    DaemonRecorder& recorder = Make();
    Answer(true);
    c.arrange();
    RecordedSource source = Hosted();
    // The last row is picked out by the start of its name, so renaming it would silently turn it
    // into a second "free" row. Its agent id holds a path step upwards; the session id, and with
    // it the claim file's name, stays as usual.
    if (std::string(c.name).starts_with("ids")) source.agent_id = "../a1";
    EXPECT_EQ(Run(recorder.Claims().ClaimAsync(source, CancelToken())), c.claimed);
    EXPECT_EQ(Read(ClaimFile()), c.claim_after);
    EXPECT_EQ(recorder.Claims().Holds(source.Key()), c.claimed);
  }
}

TEST_F(DaemonRecorderCases, AContendedClaimIsTriedFourTimesFiftyMillisecondsApart) {
  DaemonRecorder& recorder = Make();
  Answer(true);
  Write(ClaimFile(), "hosted\nother-daemon");
  std::optional<bool> claimed;
  // Spawned directly because Run steps the clock a whole second at a time, which would jump over
  // all the 50 ms waits at once.
  boost::asio::co_spawn(io_, recorder.Claims().ClaimAsync(Hosted(), CancelToken()),
                        [&](std::exception_ptr, bool value) { claimed = value; });
  // Three waits of 50 ms between the four tries.
  for (int wait = 0; wait < 3; ++wait) {
    // The tries fall at 0, 50, 100 and 150 ms. The loop sees the claim still pending after the
    // first three, and the Settle after the loop lets the fourth one run and answer false.
    Settle();
    EXPECT_FALSE(claimed.has_value()) << wait;
    clock_.Advance(50ms);
  }
  Settle();
  ASSERT_TRUE(claimed.has_value());
  EXPECT_FALSE(*claimed);
  // The same claim, gone stale, is taken over.
  clock_.Advance(61s);
  // The file's age is measured from its modification time, which the system sets and clock_ does
  // not move. Dating it two minutes back makes it stale along with the advanced clock.
  std::filesystem::last_write_time(ClaimFile(), std::filesystem::file_time_type::clock::now() - 2min);
  EXPECT_TRUE(Run(recorder.Claims().ClaimAsync(Hosted(), CancelToken())));
}

// A restore retrying a claim that another daemon keeps fresh holds the key's
// gate for up to 65 s; a claim ahead of a launch waits behind it for a
// second, then gives up and says so.
TEST_F(DaemonRecorderCases, AClaimThatWaitsBehindTheKeyForASecondGivesUp) {
  // A scope that puts nothing in the restore's way: the sources are not left to hooks and every
  // one may be imported. The other daemon's claim is then the only obstacle.
  struct RecordedHere final : IRecordingScope {
    std::optional<bool> LeftToHooks() const override { return false; }
    bool MayImport(std::string_view) const override { return true; }
  } scope;
  const RecordedSource left = Hosted();
  {
    // Plays the part of an earlier run that left one source on the list in the state directory.
    // The list object is gone before the recorder is made, so the restore has only what was saved
    // there.
    RecordedSourceList list((root_ / "state").string(), clock_, LoggerFactory::Instance().CreateLogger("test"));
    ASSERT_TRUE(list.TryAdd(left));
  }
  Write(ClaimFile(), "hosted\nother-daemon");
  DaemonRecorder& recorder = Make();
  Answer(true);
  CancelSource restore_cancel;
  bool restored = false;
  boost::asio::co_spawn(io_, recorder.RestoreAsync(scope, restore_cancel.Token()),
                        [&](std::exception_ptr) { restored = true; });
  Settle();
  // The restore must still be retrying at this point, since its hold on the key is what the next
  // claim has to wait for.
  ASSERT_FALSE(restored);

  std::optional<bool> claimed;
  // Another agent but the same session, therefore the same key as the source being restored.
  boost::asio::co_spawn(io_, recorder.Claims().ClaimAsync(Hosted("a2"), CancelToken()),
                        [&](std::exception_ptr, bool value) { claimed = value; });
  Settle();
  // 900 ms and then 100 ms check both sides of the one-second limit: no answer and no log line
  // just before it, both at it.
  clock_.Advance(900ms);
  Settle();
  EXPECT_FALSE(claimed.has_value());
  EXPECT_FALSE(log_.Contains("ahead of its launch"));
  clock_.Advance(100ms);
  Settle();
  ASSERT_TRUE(claimed.has_value());
  EXPECT_FALSE(*claimed);
  EXPECT_TRUE(log_.Contains("No claim on " + std::string(testing_support::kRecordedSession) +
                            " ahead of its launch: something else has its key, and its hook decides"));
  // Nothing of the other daemon's claim was touched.
  EXPECT_EQ(Read(ClaimFile()), "hosted\nother-daemon");
  EXPECT_FALSE(recorder.Claims().Holds(left.Key()));

  // The restore's coroutine refers to scope and restored, which are locals of this test, so it has
  // to finish before the body returns.
  restore_cancel.Cancel();
  Settle();
  EXPECT_TRUE(restored);
}

TEST_F(DaemonRecorderCases, ReleaseClaimAfterAFailedLaunchForgetsOnlyAnUnstartedEntry) {
  DaemonRecorder& recorder = Make();
  Answer(true);
  const RecordedSource source = Hosted();
  EXPECT_FALSE(recorder.Claims().ReleaseClaim(source));
  ASSERT_TRUE(Run(recorder.Claims().ClaimAsync(source, CancelToken())));
  EXPECT_TRUE(recorder.Claims().ReleaseClaim(source));
  EXPECT_FALSE(recorder.Claims().Holds(source.Key()));
  EXPECT_FALSE(std::filesystem::exists(ClaimFile()));
  // Forgetting the last source leaves an empty JSON array in the list file; the file itself stays.
  EXPECT_EQ(Listed(), "[]");

  // Started: everything stays.
  ASSERT_TRUE(Run(recorder.Claims().ClaimAsync(source, CancelToken())));
  recorder.StartForAgent(source);
  Settle();
  EXPECT_TRUE(recorder.HostCreated());
  // True here means that the key is held, not that anything was let go: the claim and its file
  // survive, because the recording has started. Only the call with nothing held, at the top,
  // answers false.
  EXPECT_TRUE(recorder.Claims().ReleaseClaim(source));
  EXPECT_TRUE(recorder.Claims().Holds(source.Key()));
  EXPECT_TRUE(std::filesystem::exists(ClaimFile()));
}

TEST_F(DaemonRecorderCases, RecordingAClaudeMainTranscriptStartsTheJudgesReadAhead) {
  DaemonRecorder& recorder = Make();
  Answer(true);
  RecordedSource subagent = Hosted("a2", "22222222222222222222222222222222");
  subagent.subagent_id = "sub-1";
  RecordedSource codex = Hosted("a3", "33333333333333333333333333333333");
  codex.vendor = "codex";
  const RecordedSource main = Hosted();
  for (const RecordedSource& source : {subagent, codex, main}) {
    ASSERT_TRUE(Run(recorder.Claims().ClaimAsync(source, CancelToken()))) << source.Key();
    recorder.StartForAgent(source);
  }
  Settle();
  // All three sources were claimed and started, yet one read-ahead ran. The main transcript comes
  // last in the loop, so a wrongly started one would sit in front of it.
  ASSERT_EQ(warmup_.started.size(), 1u);
  EXPECT_EQ(warmup_.started[0], main);
}

TEST_F(DaemonRecorderCases, CompleteLinesCountsLineFeedsOnly) {
  const std::filesystem::path file = root_ / "three.jsonl";
  // The third object has no line feed after it, so it does not count as complete: two, not three.
  Write(file, "{}\n{}\n{}");
  EXPECT_EQ(DaemonRecorder::CompleteLines(file.string()), 2);
  EXPECT_EQ(DaemonRecorder::CompleteLines((root_ / "missing").string()), 0);
  ::chmod(file.c_str(), 0);
  // Root can read a file whatever its mode, so the unreadable case is checked only for other
  // users.
  if (::geteuid() != 0) EXPECT_EQ(DaemonRecorder::CompleteLines(file.string()), 0);
}

TEST_F(DaemonRecorderCases, DisableAnswersByWhatTheDaemonRecordsAndWhatTheServerAnswered) {
  struct Case {
    const char* name;
    std::string session;
    bool recording;
    bool silence_answer;
    RecordingDisable answer;
  };
  const std::vector<Case> cases = {
      {"not a session id", "  ", false, true, RecordingDisable::kNotHeld},
      {"nothing recorded and no link", testing_support::kRecordedSession, false, true, RecordingDisable::kNotHeld},
      {"recording, every send answered", testing_support::kRecordedSession, true, true, RecordingDisable::kStopped},
      {"recording, a send unanswered", testing_support::kRecordedSession, true, false, RecordingDisable::kSendInFlight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A recording row marks the session as disabled under this root. If the marker stayed, the
    // next recording row could not claim the same session.
    std::filesystem::remove_all(root_ / "config");
    std::filesystem::create_directories(root_ / "config");
    DaemonRecorder& recorder = Make();
    Answer(true);
    transport_.silence_answer = c.silence_answer;
    const RecordedSource source = Hosted();
    if (c.recording) {
      Write(source.transcript_path, "{\"type\":\"system\"}\n");
      ASSERT_TRUE(Run(recorder.Claims().ClaimAsync(source, CancelToken())));
      recorder.StartForAgent(source);
      Settle();
      // The session's spool holds a line that goes with it.
      const TranscriptSpool spool(SpoolPartition::Server(Root().Path("transcript-spool"), "https://team.example"),
                                  clock_, TranscriptSpool::StandardErrorSink(), SystemAtomicWriteCalls());
      (void)spool.Append(testing_support::kRecordedSession, "{}");
      // Without a backlog proven here, the later check that it is gone would pass even if
      // disabling removed nothing.
      ASSERT_TRUE(spool.HasBacklog(testing_support::kRecordedSession));
      // The person's marker comes first (the control socket writes it).
      ASSERT_TRUE(DisabledSessions::Mark(testing_support::kRecordedSession, Root()));
    }
    EXPECT_EQ(Run(recorder.Disabling().DisableSessionAsync(c.session, CancelToken())), c.answer);
    if (c.recording) {
      // A new spool object over the same partition has no memory of the first one's append, so its
      // answer comes from what is on disk.
      const TranscriptSpool spool(SpoolPartition::Server(Root().Path("transcript-spool"), "https://team.example"),
                                  clock_, TranscriptSpool::StandardErrorSink(), SystemAtomicWriteCalls());
      // From here on both recording rows expect the same, so an unanswered send changes the result
      // reported but not the clean-up: backlog, claim and claim file are gone, and neither a claim
      // nor a recording can bring the session back.
      EXPECT_FALSE(spool.HasBacklog(testing_support::kRecordedSession));
      EXPECT_FALSE(recorder.Claims().Holds(source.Key()));
      EXPECT_FALSE(Run(recorder.Claims().ClaimAsync(source, CancelToken())));
      EXPECT_FALSE(Run(recorder.TryRecordAsync(source, CancelToken())));
      EXPECT_FALSE(std::filesystem::exists(ClaimFile()));
    }
  }
}

}  // namespace
}  // namespace drav
