// The Muse subagent lister under the scan loop, and its watcher set, over
// real session folders, a loopback server and a recorder host whose answers
// the test sets: when a child is announced and started, how failed restarts
// back off, when a child that delivered its result is stopped and when it
// is started again.

#include "recording/muse/muse_subagent_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recording/muse/muse_child_watchers.h"
#include "tests/core/async/await_in_test.h"
#include "tests/recording/subagent_scan_fixture.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using MuseWatchTime = MuseChildWatchers::Time;

// The tests build folder names from the dashed child id, while agent ids and watcher keys carry
// the same id without its dashes. Both spellings must be changed together.
constexpr char kMuseScanParent[] = "p1";
constexpr char kMuseScanChild[] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr char kMuseScanChildDigits[] = "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d";
// A fixed base that lies well away from a default-constructed Time, so that settle and back-off
// times read as plain offsets from it.
const MuseWatchTime kMuseScanStart = MuseWatchTime{} + std::chrono::hours(24 * 365 * 55);

// Turns a step that returns nothing into one that returns true, because only a value lets the
// caller tell a step that ran to its end from one that did not; the latter gives false.
bool RunMuseScanStep(boost::asio::io_context& io, boost::asio::awaitable<void> step) {
  // The task is a parameter and not a capture, so the coroutine frame owns it across the
  // suspension.
  auto finished = [](boost::asio::awaitable<void> task) -> boost::asio::awaitable<bool> {
    co_await std::move(task);
    co_return true;
  };
  return testing_support::AwaitInTest(io, finished(std::move(step))).value_or(false);
}

// Failures come one second apart, from 0s to 5s. The fifth delay would double to 80s and is held
// at 60s. The sixth failure, at 5s, is therefore recorded with its next try due at 65s.
TEST(MuseChildWatchersTest, FailedStartsBackOffFromFiveSecondsDoublingToAMinute) {
  MuseChildWatchers watchers;
  std::vector<int64_t> delays;
  for (int i = 0; i < 6; ++i) delays.push_back(watchers.SpawnFailed("k", kMuseScanStart + i * 1s).count());
  EXPECT_EQ(delays, (std::vector<int64_t>{5, 10, 20, 40, 60, 60}));
  EXPECT_EQ(watchers.backoffs.at("k"), (MuseChildWatchers::Backoff{6, kMuseScanStart + 5s + 60s, 60s}));
  watchers.backoffs.erase("k");  // what a successful start does
  EXPECT_EQ(watchers.SpawnFailed("k", kMuseScanStart).count(), 5);
}

// A result count makes a child eligible only when it is above the count of its last stop, and it
// must then stay unchanged for ten seconds. Choosing a child and stopping it are separate steps,
// so a refusal by the host loses nothing.
TEST(MuseChildWatchersTest, AChildIsStoppedOnceItsNewResultHeldStillForTheSettleTime) {
  MuseChildWatchers watchers;
  watchers.children["a"] = {.log = "/a", .spawned_at = kMuseScanStart};
  watchers.children["b"] = {.log = "/b", .spawned_at = kMuseScanStart};
  watchers.stop_counts["b"] = 1;
  // b's count is not above its last stop's; a's is new and must settle.
  EXPECT_TRUE(watchers.SelectStops({{"a", 1}, {"b", 1}}, kMuseScanStart + 3s).empty());
  EXPECT_TRUE(watchers.RecheckPending());
  // A new count restarts the settle time.
  EXPECT_TRUE(watchers.SelectStops({{"a", 2}}, kMuseScanStart + 12s).empty());
  // Count 2 was first seen at 12s, so 21s is nine seconds in and still too early, while 22s
  // completes the ten.
  EXPECT_TRUE(watchers.SelectStops({{"a", 2}}, kMuseScanStart + 21s).empty());
  EXPECT_EQ(watchers.SelectStops({{"a", 2}}, kMuseScanStart + 22s), std::vector<std::string>{"a"});
  EXPECT_FALSE(watchers.recheck_due);
  EXPECT_TRUE(watchers.RecheckPending());  // chosen, not yet stopped

  // A refused stop keeps the child pending; an accepted one records it.
  testing_support::ScriptedRecorderHost host;
  boost::asio::io_context io;
  // The scripted host refuses until told otherwise. It records the request either way, which is
  // why its list holds the key twice further down.
  EXPECT_EQ(testing_support::AwaitInTest(io, watchers.Stop(host, {"a"}, {{"a", 2}})), 0);
  EXPECT_TRUE(watchers.pending_stops.contains("a"));
  host.stop_answer = true;
  EXPECT_EQ(testing_support::AwaitInTest(io, watchers.Stop(host, {"a"}, {{"a", 2}})), 1);
  EXPECT_EQ(host.stopped, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(watchers.stopped_keys, std::set<std::string>{"a"});
  EXPECT_EQ(watchers.stop_counts.at("a"), 2);
  EXPECT_FALSE(watchers.RecheckPending());
  // Count 2 is now the count of the last stop, so the same result cannot select the child again
  // however much time passes.
  EXPECT_TRUE(watchers.SelectStops({{"a", 2}}, kMuseScanStart + 60s).empty());
}

// A stopped child comes back for one of two reasons: its log's write time differs from the
// recorded stamp, or it is marked for retry and its back-off has run out. Coming back removes it
// from the stopped set and makes the current time its new start.
TEST(MuseChildWatchersTest, AStoppedChildIsReengagedWhenItsLogChangesOrItsRestartFailed) {
  MuseChildWatchers watchers;
  std::map<std::string, std::optional<MuseWatchTime>> written = {{"/a", kMuseScanStart}, {"/b", kMuseScanStart}};
  const MuseChildWatchers::LastWriteTime write_time = [&](const std::string& path) { return written.at(path); };
  for (const char* key : {"a", "b"}) {
    watchers.children[key] = {.log = std::string("/") + key, .spawned_at = kMuseScanStart};
    watchers.stopped_keys.insert(key);
    watchers.log_stamps[std::string("/") + key] = kMuseScanStart;
  }
  EXPECT_TRUE(watchers.Reengaged(write_time, kMuseScanStart + 1s).empty());
  written["/a"] = kMuseScanStart + 1ms;  // a write within the same second still counts
  // The failure at the start sets a five-second delay, so b is passed over at 2s and returned at
  // 5s, although its log never changes.
  watchers.retry_set.insert("b");
  watchers.SpawnFailed("b", kMuseScanStart);
  EXPECT_EQ(watchers.Reengaged(write_time, kMuseScanStart + 2s), std::vector<std::string>{"a"});
  EXPECT_EQ(watchers.children.at("a").spawned_at, kMuseScanStart + 2s);
  EXPECT_EQ(watchers.Reengaged(write_time, kMuseScanStart + 5s), std::vector<std::string>{"b"});
  EXPECT_TRUE(watchers.stopped_keys.empty());
}

// Drives the scan loop and the stop step over one shared watcher set, as a child announced by a
// scan must be known to the later stop steps. Time moves only when a test sets the clock.
class MuseSubagentScanTest : public testing_support::SubagentScanTest {
 protected:
  void SetUp() override {
    testing_support::SubagentScanTest::SetUp();
    clock_.SetUtcNow(kMuseScanStart);
  }
  fs::path Parent() const { return root_ / "sessions" / "2025" / "03" / "07" / kMuseScanParent / "session.jsonl"; }
  fs::path ChildLog() const { return Parent().parent_path() / "subagent" / kMuseScanChild / "session.jsonl"; }
  // Appends, so that a later call adds records to the parent's log and keeps the earlier ones that
  // tie the subagent to its session.
  void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::app) << text;
  }
  std::string Key() const { return std::string(kMuseScanParent) + "-" + kMuseScanChildDigits; }
  void Scan() { testing_support::SubagentScanTest::Scan(loop_, Parent()); }
  // The drained lines stand for what was newly read from the parent's log. An empty list still
  // runs the step, which is how pending stops and due restarts are reached without new parent
  // output.
  void StopStep(const std::vector<std::string>& drained) {
    ASSERT_TRUE(RunMuseScanStep(io_, MuseSubagentScan::StopFinishedMuseChildren(
                                         context_, kMuseScanParent, Parent().string(), drained, watchers_)));
  }
  // Keeps only the start announcements, in the order received, so other requests to the server do
  // not disturb the counts.
  std::vector<std::string> Starts() const {
    std::vector<std::string> bodies;
    for (const testing::ReceivedRequest& request : server_.requests()) {
      if (request.target == "/hooks/subagent-start") bodies.push_back(request.body);
    }
    return bodies;
  }

  // Declared before the loop because the loop's initializer hands it to the lister, and members
  // are initialized in declaration order.
  MuseChildWatchers watchers_;
  SubagentScanLoop loop_{kMuseScanParent, MakeShared<MuseSubagentLister>(context_, kMuseScanParent, watchers_),
                         context_};
};

// With no record in the parent naming the child, its role is unknown. Three scans leave time for
// one to appear before the default label is used.
TEST_F(MuseSubagentScanTest, AnUnlabelledChildWaitsThreeScansAndIsPostedAndAskedForOnce) {
  Write(Parent(), "{}\n");
  Scan();
  EXPECT_TRUE(host_.children.empty());
  Write(ChildLog(), "{}\n");
  // This folder also holds a session log, but its name is not a session id, so it must never be
  // announced.
  Write(Parent().parent_path() / "subagent" / "notes" / "session.jsonl", "{}\n");
  for (int i = 0; i < 3; ++i) Scan();
  EXPECT_TRUE(Starts().empty());
  EXPECT_TRUE(host_.children.empty());
  // The fourth scan takes it with the default label; the host starts none,
  // and that answer stands.
  Scan();
  ASSERT_EQ(Starts().size(), 1u);
  EXPECT_EQ(Starts()[0], std::string(R"({"hook_event_name":"subagent_start","session_id":"p1","agent_id":")") +
                             kMuseScanChildDigits + R"(","agent_type":"subagent","transcript_path":")" +
                             ChildLog().string() + R"(","cwd":""})");
  ASSERT_EQ(host_.children.size(), 1u);
  EXPECT_EQ(host_.children[0], (RecordingSource{.session_id = "p1",
                                                .agent_id = kMuseScanChildDigits,
                                                .transcript_path = ChildLog().string(),
                                                .vendor = "muse",
                                                .cwd = ""}));
  // Two minutes exceed the longest back-off of a minute, so a refusal wrongly treated as a failed
  // start would show up here as a second request.
  clock_.Advance(120s);
  Scan();
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(host_.children.size(), 1u);
  EXPECT_TRUE(watchers_.children.empty()) << "only a started child is watched";
  EXPECT_EQ(LinesFrom("Muse subagent "), std::vector<std::string>{std::string("Muse subagent ") + kMuseScanChildDigits +
                                                                  " (subagent) registered + child watcher spawned"});
}

// The host's list of children counts start requests, failed ones included: the first start, the
// resume at 20s, failed restarts at 60s and 65s, and the refused one at 75s make five.
TEST_F(MuseSubagentScanTest, AStartedChildIsStoppedAfterItsResultSettlesAndRestartedWhenItsLogIsWritten) {
  host_.start_answer = true;
  host_.stop_answer = true;
  // The first record gives subagent s1 its role and the second binds s1 to the child's session id.
  // Together they supply the label, so the child need not wait for the default one.
  Write(Parent(), R"({"payload":{"record":{"kind":"spawn_accepted","subagent_id":"s1","role":"reviewer"}}})"
                  "\n"
                  R"({"payload":{"record":{"kind":"child_session_bound","subagent_id":"s1","child_session_id":")" +
                      std::string(kMuseScanChild) + "\"}}}\n");
  Write(ChildLog(), "{}\n");
  Scan();
  Scan();
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(host_.children.size(), 1u);
  EXPECT_EQ(log_.Count(std::string("Muse subagent ") + kMuseScanChildDigits +
                       " (reviewer) registered + child watcher spawned"),
            1u);
  EXPECT_EQ(loop_.Children(), std::set<std::string>{Key()});
  EXPECT_TRUE(watchers_.children.contains(Key()));

  // No result yet: nothing stops. Then the result arrives; the child is
  // stopped only once it held still for ten seconds after its start.
  StopStep({});
  EXPECT_TRUE(host_.stopped.empty());
  // The result names only s1, so finding the watcher to stop depends on the binding record written
  // to the parent earlier.
  const std::string result =
      R"({"payload":{"record":{"kind":"result_ready","subagent_id":"s1"}},"type":"subagent.control.result_ready"})";
  Write(Parent(), result + "\n");
  StopStep({result});
  EXPECT_TRUE(host_.stopped.empty());
  EXPECT_TRUE(watchers_.RecheckPending());
  clock_.SetUtcNow(kMuseScanStart + 10s);
  // No new line arrives, yet the step must act, because the result seen at the start is still
  // waiting to settle.
  StopStep({});
  EXPECT_EQ(host_.stopped, std::vector<std::string>{Key()});
  EXPECT_EQ(log_.Count("Stopped 1 of 1 finished Muse child watcher(s)"), 1u);
  StopStep({});
  EXPECT_EQ(host_.children.size(), 1u);

  // The child writes again: it is restarted at the next step, and stopped
  // again only at its next result.
  fs::last_write_time(ChildLog(), fs::last_write_time(ChildLog()) + 2s);
  clock_.SetUtcNow(kMuseScanStart + 20s);
  StopStep({});
  EXPECT_EQ(host_.children.size(), 2u);
  EXPECT_EQ(log_.Count("Muse subagent " + Key() + " resumed; child watcher restarted"), 1u);
  clock_.SetUtcNow(kMuseScanStart + 40s);
  // The parent's log still holds a single result for s1, the same number as at the first stop, so
  // passing that line again does not stop the resumed child.
  StopStep({result});
  EXPECT_EQ(host_.stopped.size(), 1u);

  // A failed restart is retried after its back-off though the log is
  // unchanged.
  Write(Parent(), result + "\n");
  // The second result is seen at 40s and the next step runs at 60s, well past the ten seconds,
  // which gives the second stop.
  StopStep({result});
  clock_.SetUtcNow(kMuseScanStart + 60s);
  StopStep({});
  ASSERT_EQ(host_.stopped.size(), 2u);
  host_.start_failure = "no terminal";
  fs::last_write_time(ChildLog(), fs::last_write_time(ChildLog()) + 2s);
  StopStep({});
  EXPECT_EQ(log_.Count("Muse subagent " + Key() + " child watcher restart failed: no terminal"), 1u);
  EXPECT_EQ(log_.Count("Muse subagent " + Key() + " child watcher did not restart; retrying in 5s"), 1u);
  // The failure at 60s set a five-second delay, so 65s is the first moment a retry is due. Failing
  // again doubles the delay and makes the next try due at 75s.
  clock_.SetUtcNow(kMuseScanStart + 65s);
  StopStep({});
  EXPECT_EQ(log_.Count("Muse subagent " + Key() + " child watcher did not restart; retrying in 10s"), 1u);
  EXPECT_EQ(host_.children.size(), 4u);

  // A host that answers it records the child no more is not asked again.
  host_.start_failure.reset();
  // A plain no differs from a failure: it ends the retries and drops the child, so even a fresh
  // log write at 200s brings no sixth request.
  host_.start_answer = false;
  clock_.SetUtcNow(kMuseScanStart + 75s);
  StopStep({});
  EXPECT_EQ(log_.Count("Muse subagent " + Key() + " child watcher is not restarted: the host records it no more"), 1u);
  fs::last_write_time(ChildLog(), fs::last_write_time(ChildLog()) + 2s);
  clock_.SetUtcNow(kMuseScanStart + 200s);
  StopStep({});
  EXPECT_EQ(host_.children.size(), 5u);
}

}  // namespace
}  // namespace drav
