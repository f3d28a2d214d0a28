/*
 * Drives a DaemonRecorder with a test clock through the end of a recording and through the restore
 * of what an earlier daemon left behind. The tests move time forward and then look at what the
 * recorder leaves outside itself: the claim file, the list of recorded sources, the posted session
 * ends and the log. A hosted source is claimed before it is started, while a terminal one is
 * claimed by the attempt to record it. The restore tests put a list entry and a claim on disk
 * before they make the recorder, then call the restore and tell it which agents run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/recording/session_end_record.h"
#include "core/recording/spool_partition.h"
#include "core/recording/transcript_spool.h"
#include "daemon/recording/daemon_recorder.h"
#include "daemon/recording/recorded_source_list.h"
#include "tests/daemon/recording/daemon_recorder_test_fixture.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

// The agents whose recordings stay listed at shutdown (all, or these).
class KeptAgents final : public IRecordingsKeptAtShutdown {
 public:
  // With `all` left false an empty set keeps nothing. KeptAgents({"a1"}) keeps a1 and lets a2 go,
  // while an empty set with `all` true keeps every agent.
  explicit KeptAgents(std::set<std::string> ids, bool all = false) : ids_(std::move(ids)), all_(all) {}
  bool Keeps(const std::string& agent_id) const override { return all_ || ids_.contains(agent_id); }

 private:
  std::set<std::string> ids_;
  bool all_;
};

class RecorderEndTest : public testing_support::DaemonRecorderTest {
 protected:
  // A terminal session being recorded, its process alive.
  RecordedSource RecordTerminal(DaemonRecorder& recorder, const ProcessIncarnation& process) {
    // The transcript is written before the recorder is asked, so it exists when recording begins.
    // The checks are EXPECT because the function returns a value, which ASSERT does not allow.
    RecordedSource source = Terminal(process);
    Write(source.transcript_path, "{\"type\":\"system\"}\n");
    EXPECT_TRUE(Run(recorder.TryRecordAsync(source, CancelToken())));
    // A claim file holds the kind of source, a newline and the daemon's name, with no newline at
    // the end. The restore tests write the same form by hand.
    EXPECT_EQ(Read(ClaimFile()), std::string("terminal\n") + testing_support::kRecorderDaemon);
    return source;
  }
  // Another live process that says it runs the session.
  ProcessIncarnation Claimant() {
    // The file is named after the pid and holds the session id and the process's start token. The
    // token tells this process from a later one that gets the same pid.
    ProcessIncarnation other = Sleeper();
    Write(root_ / "config" / "agent-sessions" / std::to_string(other.pid),
          std::string(testing_support::kRecordedSession) + "\n" + other.start_token);
    return other;
  }
};

TEST_F(RecorderEndTest, AnExitedTerminalProcessPostsItsEndFifteenSecondsLater) {
  DaemonRecorder& recorder = Make();
  Answer(true);
  const ProcessIncarnation process = Sleeper();
  RecordTerminal(recorder, process);
  Kill(process);
  // Seen within one 5 s pass, then 15 s for another process of the session.
  ASSERT_TRUE(AdvanceUntil([&] { return log_.Contains("has exited; finishing its recording"); }, 6));
  // Measured from when the exit was seen, not from the kill. A kill at 0 s seen at 5 s therefore
  // allows a post from 20 s on.
  const auto exit_seen = clock_.SteadyNow();
  ASSERT_TRUE(AdvanceUntil([&] { return !ends_.posted.empty(); }, 30));
  EXPECT_GE(clock_.SteadyNow() - exit_seen, 15s);
  ASSERT_EQ(ends_.posted.size(), 1u);
  // The second half of the posted pair is the JSON body. Its members are looked up one by one as
  // substrings, so their order and further members don't matter.
  const std::string& body = ends_.posted[0].second;
  for (const std::string& member :
       {std::string("\"session_id\":\"") + testing_support::kRecordedSession + "\"",
        std::string("\"reason\":\"parent_exited\""), std::string("\"hook_event_name\":\"session_end\""),
        std::string("\"cwd\":\"/repo\""), std::string("\"agent_host_id\":\"host-1\""),
        std::string("\"daemon_epoch\":\"epoch-1\"")}) {
    EXPECT_NE(body.find(member), std::string::npos) << member << " in " << body;
  }
  // Posted once across the tool's processes, then forgotten.
  EXPECT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), Watchers(), testing_support::kRecordedSession, process,
                                       clock_.UtcNow()),
            SessionEndClaim::kFinished);
  EXPECT_FALSE(recorder.Claims().Holds(testing_support::kRecordedSession));
  EXPECT_FALSE(std::filesystem::exists(ClaimFile()));
  // With the entry gone from the list, a next daemon of this name has nothing to restore for the
  // session.
  EXPECT_EQ(Listed(), "[]");
}

TEST_F(RecorderEndTest, AnEndNeitherPostedNorSpooledIsDecidedAgainEveryFiveSeconds) {
  DaemonRecorder& recorder = Make();
  Answer(true);
  // Two scripted losses mean that the third post is the first that can succeed, which is why three
  // are awaited below.
  ends_.answers = {SessionEndDelivery::kLost, SessionEndDelivery::kLost};
  const ProcessIncarnation process = Sleeper();
  RecordTerminal(recorder, process);
  Kill(process);
  ASSERT_TRUE(AdvanceUntil([&] { return ends_.posted.size() == 1; }, 40));
  // Decided every 5 s; the session-end record claimed by the first try keeps
  // the next post back until that claim is 30 s old.
  const auto first = clock_.SteadyNow();
  // The bound leaves room for two 30 s holds plus the 5 s passes around them. The check after it
  // asks for the one hold that must lie between the first post and the third.
  ASSERT_TRUE(AdvanceUntil([&] { return ends_.posted.size() == 3; }, 90));
  EXPECT_GE(clock_.SteadyNow() - first, 30s);
  EXPECT_TRUE(log_.Contains("was neither posted nor spooled; trying again"));
  EXPECT_FALSE(recorder.Claims().Holds(testing_support::kRecordedSession));
}

TEST_F(RecorderEndTest, TheRecordingFollowsTheSessionIntoAnotherLiveProcessAndPostsNoEnd) {
  DaemonRecorder& recorder = Make();
  Answer(true);
  const ProcessIncarnation process = Sleeper();
  RecordTerminal(recorder, process);
  // The other process is in place before the first is killed, so it can be found whenever the exit
  // is noticed.
  const ProcessIncarnation other = Claimant();
  Kill(process);
  ASSERT_TRUE(AdvanceUntil([&] { return log_.Contains("the session runs on in " + std::to_string(other.pid)); }, 30));
  // A predicate that is never true simply lets the time run. It covers the 15 s after which an end
  // would otherwise have been posted, so the empty list below means something.
  AdvanceUntil([] { return false; }, 25);
  EXPECT_TRUE(ends_.posted.empty());
  EXPECT_TRUE(recorder.Claims().Holds(testing_support::kRecordedSession));
  // The list must name the new pid, or a restart would look for the process that is gone.
  EXPECT_NE(Listed().find(std::to_string(other.pid)), std::string::npos);
  // The old process counts as settled although nothing was posted for it.
  EXPECT_TRUE(SessionEndRecord::IsSettled(Watchers(), testing_support::kRecordedSession, process));
}

// The process's session-end record says a hook posted the end: once the
// 15 s for another process have passed, the daemon posts nothing and lets
// the source go. (The source stops counting as held as soon as its exit is
// seen: that is no sign of the decision.)
TEST_F(RecorderEndTest, AnEndAHookAlreadyPostedIsNotPostedAgain) {
  DaemonRecorder& recorder = Make();
  Answer(true);
  const ProcessIncarnation process = Sleeper();
  RecordTerminal(recorder, process);
  // Plays the hook's part in its order: claim the end of this very process first, then mark it
  // posted. Both happen while the process still lives, so the record is complete before the exit
  // is seen.
  ASSERT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), Watchers(), testing_support::kRecordedSession, process,
                                       clock_.UtcNow()),
            SessionEndClaim::kClaimed);
  SessionEndRecord::MarkPosted(SystemAtomicWriteCalls(), Watchers(), testing_support::kRecordedSession, process,
                               clock_.UtcNow());
  Kill(process);
  ASSERT_TRUE(AdvanceUntil([&] { return log_.Contains("has exited; finishing its recording"); }, 6));
  const auto exit_seen = clock_.SteadyNow();
  const std::string no_end = "No session end posted for " + std::string(testing_support::kRecordedSession);
  // This line is the sign of the decision, so the 15 s are checked against it.
  ASSERT_TRUE(AdvanceUntil([&] { return log_.Contains(no_end); }, 40));
  EXPECT_GE(clock_.SteadyNow() - exit_seen, 15s);
  EXPECT_TRUE(ends_.posted.empty());
  EXPECT_FALSE(recorder.Claims().Holds(testing_support::kRecordedSession));
  EXPECT_FALSE(std::filesystem::exists(ClaimFile()));
  EXPECT_EQ(Listed(), "[]");
  // The record is still finished, so a later claim for the same process is refused as well.
  EXPECT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), Watchers(), testing_support::kRecordedSession, process,
                                       clock_.UtcNow()),
            SessionEndClaim::kFinished);
}

TEST_F(RecorderEndTest, AHostedAgentsFinishForgetsItsSourceWithoutAnEnd) {
  DaemonRecorder& recorder = Make();
  Answer(true);
  const RecordedSource source = Hosted();
  Write(source.transcript_path, "{\"type\":\"system\"}\n");
  // The claim comes first and the start second; StartForAgent is given a source that this daemon
  // already holds.
  ASSERT_TRUE(Run(recorder.Claims().ClaimAsync(source, CancelToken())));
  recorder.StartForAgent(source);
  RunVoid(recorder.FinishAgentAsync("a1", 30s));
  // The result is not used, as the expectation on the next line reports a claim that was not
  // released in time.
  AdvanceUntil([&] { return !recorder.Claims().Holds(testing_support::kRecordedSession); }, 10);
  EXPECT_FALSE(recorder.Claims().Holds(testing_support::kRecordedSession));
  EXPECT_FALSE(std::filesystem::exists(ClaimFile()));
  EXPECT_EQ(Listed(), "[]");
  EXPECT_TRUE(ends_.posted.empty());
  // An exact list of one, so the drain was completed for this session and not repeated. That is
  // how a hosted agent finishes, in place of a posted session end.
  EXPECT_EQ(transport_.drain_completes, std::vector<std::string>{testing_support::kRecordedSession});
}

TEST_F(RecorderEndTest, StopKeepsARunningAgentsClaimForTheNextDaemonAndForgetsAGoneOne) {
  DaemonRecorder& recorder = Make();
  Answer(true);
  // Both agents are set up alike; what separates them is that a1 is named to the stop below and a2
  // is not.
  const RecordedSource running = Hosted("a1");
  const RecordedSource gone = Hosted("a2", "22222222222222222222222222222222");
  for (const RecordedSource& source : {running, gone}) {
    Write(source.transcript_path, "{\"type\":\"system\"}\n");
    ASSERT_TRUE(Run(recorder.Claims().ClaimAsync(source, CancelToken())));
    recorder.StartForAgent(source);
  }
  RunVoid(recorder.StopAsync(KeptAgents({"a1"}), CancelToken()));
  // The kept agent's claim file stays on disk together with its list entry, because the next
  // daemon needs both to take the session up.
  EXPECT_TRUE(std::filesystem::exists(ClaimFile()));
  EXPECT_FALSE(std::filesystem::exists(ClaimFile("22222222222222222222222222222222")));
  const std::string listed = Listed();
  EXPECT_NE(listed.find(testing_support::kRecordedSession), std::string::npos);
  EXPECT_EQ(listed.find("22222222222222222222222222222222"), std::string::npos);
  // Disposed twice, the link once.
  RunVoid(recorder.DisposeAsync());
  RunVoid(recorder.DisposeAsync());
  ASSERT_NE(links_.last, nullptr);
  // A second dispose must be harmless: the link is counted as disposed once.
  EXPECT_EQ(links_.last->disposals, 1);
}

// The daemon's shutdown stops and disposes the recorder before it cleans up
// its agents: finishing an agent then returns at once instead of waiting out
// its bound for a finish that nothing starts any more.
TEST_F(RecorderEndTest, FinishingAnAgentAfterTheRecorderStoppedDoesNotWaitOutTheBound) {
  DaemonRecorder& recorder = Make();
  Answer(true);
  const RecordedSource source = Hosted();
  Write(source.transcript_path, "{\"type\":\"system\"}\n");
  ASSERT_TRUE(Run(recorder.Claims().ClaimAsync(source, CancelToken())));
  recorder.StartForAgent(source);
  // Everything is kept, so the agent is still listed when the recorder stops and no finish has
  // been run for it.
  RunVoid(recorder.StopAsync(KeptAgents({}, /*all=*/true), CancelToken()));
  RunVoid(recorder.DisposeAsync());
  const auto before = clock_.SteadyNow();
  // The outer bound of 60 is larger than the agent's 30 s, so a finish that waited its time out
  // would still return and be caught by the time check below.
  RunVoid(recorder.FinishAgentAsync("a1", 30s), 60);
  EXPECT_LT(clock_.SteadyNow() - before, 30s);
}

TEST_F(RecorderEndTest, StopBeforeAnyRecordingCreatesNoLink) {
  DaemonRecorder& recorder = Make();
  Answer(true);
  RunVoid(recorder.StopAsync(KeptAgents({}, /*all=*/true), CancelToken()));
  // Stopping must not bring a link into being just to shut it down.
  EXPECT_EQ(links_.created, 0);
}

// ---- restore ----

class AnyScope final : public IRecordingScope {
 public:
  // An empty optional stands for a scope that can't be read, which differs from a plain no: such a
  // source stays listed for the next boot.
  std::optional<bool> LeftToHooks() const override { return left_to_hooks; }
  bool MayImport(std::string_view) const override { return may_import; }
  std::optional<bool> left_to_hooks = false;
  bool may_import = true;
};

class NothingRuns final : public IAgentsRunning {
 public:
  // Compares with one id, so at most one agent counts as running. A test that wants its agent back
  // sets `running` before it settles.
  bool IsRunning(const std::string& id) const override { return id == running; }
  std::string running;
};

class RecorderRestoreTest : public testing_support::DaemonRecorderTest {
 protected:
  // What a previous daemon of this name left: listed, claimed.
  void Leave(const RecordedSource& source) {
    // The entry and the claim are made with separate objects over the same folders the recorder
    // uses, and the tests call this before Make, so the recorder meets them as files left by
    // someone else.
    RecordedSourceList list((root_ / "state").string(), clock_, LoggerFactory::Instance().CreateLogger("test"));
    ASSERT_TRUE(list.TryAdd(source));
    RecorderClaims claims(Watchers(), clock_, std::string(testing_support::kRecorderDaemon), SystemAtomicWriteCalls());
    // The last argument is true for a source with an agent id, which marks the claim as hosted; a
    // terminal source has none.
    ASSERT_TRUE(claims.TryTake(source.Key(), testing_support::kRecorderDaemon, !source.agent_id.empty()));
    Write(source.transcript_path, "{\"type\":\"system\"}\n");
  }
  bool MarkedForImport() const {
    // The marker is looked up through a spool of its own over the same folder. The partition has
    // to be the recorder's, or the path would point elsewhere and the answer would always be
    // false.
    const TranscriptSpool spool(SpoolPartition::Server(Root().Path("transcript-spool"), "https://team.example"), clock_,
                                TranscriptSpool::StandardErrorSink(), SystemAtomicWriteCalls());
    std::optional<std::string> marker = spool.MarkerPathFor(testing_support::kRecordedSession, std::nullopt);
    return marker && std::filesystem::exists(*marker);
  }
  AnyScope scope_;
};

// No answer is prepared and the clock is not moved, so a restore that waited for the server could
// not complete here.
TEST_F(RecorderRestoreTest, NothingListedReturnsWithoutAskingTheServer) {
  DaemonRecorder& recorder = Make();
  bool done = false;
  boost::asio::co_spawn(io_, recorder.RestoreAsync(scope_, CancelToken()), [&](std::exception_ptr) { done = true; });
  Settle();
  EXPECT_TRUE(done);
}

TEST_F(RecorderRestoreTest, ListedSourcesAreRestoredLetGoMarkedOrLeftListed) {
  struct Case {
    const char* name;
    bool switch_on;
    // Empty means that no answer is given at all, which is not the same as an answer of false.
    std::optional<bool> server_records;
    std::optional<bool> left_to_hooks;
    bool restored;
    // Read after the settle, when the agent has not come back. A restored source is therefore off
    // the list by then, and the unreadable scope is the one case that stays on it.
    bool listed_after_settle;
    bool marked;
  };
  // For example, "left to the hooks" is let go at once: no claim, no list entry, but a marker so
  // that the session can still be imported. "scope unreadable" decides nothing for good, so it
  // keeps its entry and gets no marker.
  const std::vector<Case> cases = {
      {"server records", true, true, false, true, false, false},
      {"switch off", false, std::nullopt, false, false, false, true},
      {"server does not record", true, false, false, false, false, true},
      {"left to the hooks", true, true, true, false, false, true},
      {"scope unreadable", true, true, std::nullopt, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ / "config");
    std::filesystem::remove_all(root_ / "state");
    std::filesystem::create_directories(root_ / "config");
    std::filesystem::create_directories(root_ / "state");
    // The earlier answer has to go too, or "switch off", which gives none, would run with the true
    // of the case before it.
    probe_.Forget();
    const RecordedSource source = Hosted();
    Leave(source);
    DaemonRecorder& recorder = Make(c.switch_on);
    if (c.server_records) Answer(*c.server_records);
    scope_.left_to_hooks = c.left_to_hooks;
    RunVoid(recorder.RestoreAsync(scope_, CancelToken()));
    EXPECT_EQ(recorder.Claims().Holds(source.Key()), c.restored);
    // A source that is not taken up loses its claim file even when it stays listed, so the old
    // claim does not stand in a later daemon's way.
    if (!c.restored) EXPECT_FALSE(std::filesystem::exists(ClaimFile()));
    // The agent did not come back.
    recorder.SettleRestoredAsync(MakeShared<NothingRuns>());
    // For a source that was never held the predicate is true from the start; for the restored one
    // this gives the settle time to finish and release it.
    AdvanceUntil([&] { return !recorder.Claims().Holds(source.Key()); }, 30);
    EXPECT_FALSE(recorder.Claims().Holds(source.Key()));
    EXPECT_EQ(Listed().find(testing_support::kRecordedSession) != std::string::npos, c.listed_after_settle);
    EXPECT_EQ(MarkedForImport(), c.marked);
    if (std::string(c.name) == "scope unreadable") {
      EXPECT_TRUE(log_.Contains("is left for the next boot: the capture scope can't be read"));
    }
  }
}

TEST_F(RecorderRestoreTest, ARestoredAgentThatComesBackKeepsRecording) {
  const RecordedSource source = Hosted();
  Leave(source);
  DaemonRecorder& recorder = Make();
  Answer(true);
  RunVoid(recorder.RestoreAsync(scope_, CancelToken()));
  ASSERT_TRUE(recorder.Claims().Holds(source.Key()));
  // The agent comes back under a new agent id.
  RecordedSource back = Hosted("a9");
  // No new claim is taken: the one restored above is for the same session and goes over to the new
  // agent id.
  recorder.StartForAgent(back);
  auto running = MakeShared<NothingRuns>();
  running->running = "a9";
  recorder.SettleRestoredAsync(running);
  // Lets time pass so that a settle which wrongly took the agent for gone would have released the
  // claim by now.
  AdvanceUntil([] { return false; }, 10);
  EXPECT_TRUE(recorder.Claims().Holds(source.Key()));
  // The list must carry the new id, since a later restore or finish goes by it.
  EXPECT_NE(Listed().find("a9"), std::string::npos);
}

TEST_F(RecorderRestoreTest, AClaimAnotherDaemonKeepsFreshIsRetriedForSixtyFiveSecondsThenLetGo) {
  const RecordedSource source = Hosted();
  Leave(source);
  DaemonRecorder& recorder = Make();
  Answer(true);
  bool done = false;
  boost::asio::co_spawn(io_, recorder.RestoreAsync(scope_, CancelToken()), [&](std::exception_ptr) { done = true; });
  // A second claims object over the same folder acts as the other daemon and refreshes the claim
  // in the loop.
  RecorderClaims other(Watchers(), clock_, std::string("other-daemon"), SystemAtomicWriteCalls());
  int steps = 0;
  // One step is one second of clock time, so `steps` ends as the number of seconds the restore
  // took. The limit of 80 leaves a margin above the 65 checked below.
  for (; steps < 80 && !done; ++steps) {
    // The other daemon keeps its claim fresh.
    Write(ClaimFile(), "hosted\nother-daemon");
    other.Beat(testing_support::kRecordedSession);
    clock_.Advance(1s);
    Settle();
  }
  EXPECT_TRUE(done);
  EXPECT_GE(steps, 65);
  EXPECT_TRUE(log_.Contains("Not picking up " + std::string(testing_support::kRecordedSession) + ": Contended"));
  // Giving up removes the entry from this daemon's list and leaves the other daemon's claim file
  // untouched.
  EXPECT_EQ(Read(ClaimFile()), "hosted\nother-daemon");
  EXPECT_EQ(Listed(), "[]");
}

TEST_F(RecorderRestoreTest, ASettleCalledBeforeTheServerAnsweredRunsAfterTheLateRestore) {
  const RecordedSource source = Hosted();
  Leave(source);
  DaemonRecorder& recorder = Make();
  // Without an answer the restore still returns within the bound and leaves the source waiting, so
  // the daemon's start is not held up.
  RunVoid(recorder.RestoreAsync(scope_, CancelToken()), 15);
  EXPECT_TRUE(log_.Contains("1 recorded sources are waiting"));
  // Comes before there is anything restored to settle, so the recorder has to remember it and
  // apply it once the answer arrives.
  recorder.SettleRestoredAsync(MakeShared<NothingRuns>());
  EXPECT_FALSE(recorder.Claims().Holds(source.Key()));
  // The answer comes: restored, then settled at once (its agent is gone).
  Answer(true);
  AdvanceUntil([&] { return Listed() == "[]"; }, 30);
  EXPECT_EQ(Listed(), "[]");
  // An empty list alone could mean the source was just dropped. The one completed drain shows that
  // it was restored first and then finished.
  EXPECT_EQ(transport_.drain_completes, std::vector<std::string>{testing_support::kRecordedSession});
}

}  // namespace
}  // namespace drav
