// The one subagent scan loop, over an OpenCode parent's real subagent files
// and a loopback server: a start the server refused is posted again, an
// accepted one never; a start that got no answer ends the scan and is
// logged once; the host's answer stands; a child start that fails is asked
// again with a growing wait, then given up with one line.

#include "recording/subagent_scan_loop.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording/opencode/opencode_subagent_scan.h"
#include "tests/recording/subagent_scan_fixture.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One id in two spellings: the file name carries it with dashes, while the hook body and the log
// line carry it without. The short name a-b-c turns into abc the same way.
constexpr char kGuidName[] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr char kGuidAgent[] = "0F8FAD5BD9CB469FA16570867728950E";

// Every test gets a new fixture, so loop_ starts with no memory of accepted starts, failures or
// logged lines.
class SubagentScanLoopTest : public testing_support::SubagentScanTest {
 protected:
  void SetUp() override {
    testing_support::SubagentScanTest::SetUp();
    // The stem of the parent's file names the folder of its subagents: S.jsonl goes with S/. The
    // folder is not made here, so a scan can also meet a parent that has none.
    parent_ = root_ / "S.jsonl";
    std::ofstream(parent_) << "{}\n";
  }
  fs::path WriteSubagent(const std::string& name, const std::string& first_line) {
    fs::create_directories(root_ / "S");
    std::ofstream(root_ / "S" / name) << first_line << "\n";
    return root_ / "S" / name;
  }
  // This hides the base class's Scan, so a test with a loop of its own has to call that one by its
  // qualified name. No transcript lines are passed: subagents are found through the folder alone.
  void Scan(CancelToken cancel = {}) { testing_support::SubagentScanTest::Scan(loop_, parent_, {}, cancel); }
  // Bodies are compared as exact text, so the order of the fields and the absence of spaces count.
  std::string StartBody(const std::string& agent, const std::string& type, const fs::path& file) const {
    return R"({"hook_event_name":"subagent_start","session_id":"ses_p","agent_id":")" + agent + R"(","agent_type":")" +
           type + R"(","transcript_path":")" + file.string() + R"(","cwd":""})";
  }

  fs::path parent_;
  // context_ belongs to the base class, so it is built before this loop and destroyed after it.
  SubagentScanLoop loop_{"ses_p", MakeShared<OpenCodeSubagentLister>(context_, "ses_p"), context_};
};

TEST_F(SubagentScanLoopTest, ARefusedStartIsPostedAgainAtTheNextScanAndAnAcceptedOneNeverAgain) {
  Scan();
  EXPECT_TRUE(TakePosts().empty()) << "no subagent folder yet";
  // This first line names no agent, so the type falls back to "subagent"; the next file's
  // info.agent gives "explore".
  const fs::path abc = WriteSubagent("a-b-c.jsonl", R"({"info":{"id":"m","role":"user"}})");
  const fs::path guid = WriteSubagent(std::string(kGuidName) + ".jsonl", R"({"info":{"agent":"explore"}})");
  WriteSubagent("notes.txt", "{}");
  AnswerStatus(409);
  Scan();
  // The GUID file comes first although a-b-c was written before it. The text file yields no post.
  EXPECT_EQ(TakePosts(),
            (std::vector<std::string>{StartBody(kGuidAgent, "explore", guid), StartBody("abc", "subagent", abc)}));
  EXPECT_TRUE(host_.children.empty()) << "a refused subagent is not recorded";
  EXPECT_TRUE(log_.Take().empty());

  AnswerStatus(200);
  Scan();
  // TakePosts hands out only what arrived since its last call, so these two bodies are the second
  // round and not the refused ones again.
  EXPECT_EQ(TakePosts(),
            (std::vector<std::string>{StartBody(kGuidAgent, "explore", guid), StartBody("abc", "subagent", abc)}));
  ASSERT_EQ(host_.children.size(), 2u);
  EXPECT_EQ(
      host_.children[1],
      (RecordingSource{
          .session_id = "ses_p", .agent_id = "abc", .transcript_path = abc.string(), .vendor = "opencode", .cwd = ""}));
  EXPECT_EQ(log_.Take(),
            (std::vector<std::string>{
                std::string("OpenCode subagent ") + kGuidAgent + " (explore) registered + child watcher spawned",
                "OpenCode subagent abc (subagent) registered + child watcher spawned"}));

  Scan();
  EXPECT_TRUE(TakePosts().empty());
  EXPECT_EQ(host_.children.size(), 2u) << "the host's answer stands";
  EXPECT_TRUE(log_.Take().empty());
}

TEST_F(SubagentScanLoopTest, AStartThatGetsNoAnswerEndsTheScanAndIsLoggedOnceUntilAScanGetsThrough) {
  WriteSubagent("a.jsonl", "{}");
  WriteSubagent("b.jsonl", "{}");
  // The loop tells a dropped connection from a refusal such as 409: after a refusal it went on to
  // the next subagent, here it stops at the first.
  Answer([](const testing::ReceivedRequest&) { return testing::TestResponse{.drop_connection = true}; });
  Scan();
  Scan();
  std::vector<std::string> posts = TakePosts();
  ASSERT_FALSE(posts.empty());
  // The number of posts is left open and only their agent is checked: each one is for a, so
  // neither scan went on to b.
  for (const std::string& body : posts) EXPECT_NE(body.find(R"("agent_id":"a")"), std::string::npos) << body;
  // LinesFrom reads the log without emptying it, so the count runs on through the test: 1 here, 2
  // at the end.
  EXPECT_EQ(LinesFrom("Subagent scan ended: ").size(), 1u) << "the same failure is logged once";
  EXPECT_TRUE(host_.children.empty());

  AnswerStatus(200);
  Scan();
  posts = TakePosts();
  ASSERT_EQ(posts.size(), 2u) << "the next scan posts both";
  EXPECT_EQ(host_.children.size(), 2u);

  Answer([](const testing::ReceivedRequest&) { return testing::TestResponse{.drop_connection = true}; });
  // a and b are accepted by now, so only a new subagent can cause another post and with it another
  // failure.
  WriteSubagent("c.jsonl", "{}");
  Scan();
  EXPECT_EQ(LinesFrom("Subagent scan ended: ").size(), 2u) << "a scan got through since the last line";
}

TEST_F(SubagentScanLoopTest, TheHostsAnswerStandsAndAStartedRecordersKeyIsKept) {
  struct Case {
    bool answer;
    // The keys Children() should hold: session id, dash, agent id, so ses_c and x give ses_c-x. An
    // answer of false leaves no key, yet it counts as an answer and the host is not asked again.
    std::set<std::string> children;
  };
  for (const Case& c : {Case{true, {"ses_c-x"}}, Case{false, {}}}) {
    SCOPED_TRACE(c.answer);
    host_.start_answer = c.answer;
    host_.children.clear();
    const fs::path parent = root_ / (c.answer ? "started" : "none") / "S.jsonl";
    fs::create_directories(parent.parent_path() / "S");
    std::ofstream(parent.parent_path() / "S" / "x.jsonl") << "{}\n";
    // Each case has its own loop and folder, since a loop that had already settled x would neither
    // post it nor ask the host.
    SubagentScanLoop loop{"ses_c", MakeShared<OpenCodeSubagentLister>(context_, "ses_c"), context_};
    testing_support::SubagentScanTest::Scan(loop, parent);
    testing_support::SubagentScanTest::Scan(loop, parent);
    EXPECT_EQ(host_.children.size(), 1u) << "asked once, whatever it answered";
    EXPECT_EQ(loop.Children(), c.children);
    EXPECT_EQ(TakePosts().size(), 1u);
  }
}

TEST_F(SubagentScanLoopTest, AChildStartThatFailsIsAskedAgainWithAGrowingWaitThenGivenUpWithOneLine) {
  WriteSubagent("a-b-c.jsonl", "{}");
  host_.start_failure = "no terminal";
  Scan();
  // The host double lists an attempt even when the start fails, so children counts attempts in
  // this test.
  EXPECT_EQ(host_.children.size(), 1u);
  // The attempts come at the first scan after each wait; the hook is
  // posted once.
  for (const int wait : {5, 10, 20, 40}) {
    // One second short of the wait, this scan must not ask; the scan a second later must. The
    // attempts fall 0, 5, 15, 35 and 75 seconds after the first.
    clock_.Advance(std::chrono::seconds(wait) - 1s);
    Scan();
    clock_.Advance(1s);
    Scan();
  }
  // Longer than the longest wait of 60 seconds, so a sixth attempt would show here if the loop had
  // not given up.
  clock_.Advance(120s);
  Scan();
  EXPECT_EQ(host_.children.size(), 5u);
  EXPECT_EQ(TakePosts().size(), 1u);
  std::vector<std::string> expected;
  for (const int wait : {5, 10, 20, 40}) {
    expected.push_back("Subagent abc: its recorder did not start: no terminal; asking again in " +
                       std::to_string(wait) + "s");
  }
  expected.push_back("Subagent abc: its recorder did not start in 5 attempts: no terminal; not asking again");
  EXPECT_EQ(LinesFrom("Subagent abc: "), expected);
  EXPECT_TRUE(loop_.Children().empty());

  // One that fails once and then starts is kept.
  host_.start_failure.reset();
  host_.start_answer = true;
  WriteSubagent("d.jsonl", "{}");
  // A set start_failure wins over start_answer, so the next scan fails although the answer is
  // true.
  host_.start_failure = "busy";
  Scan();
  host_.start_failure.reset();
  clock_.Advance(5s);
  Scan();
  // The set is exact: abc, given up earlier, is not started now that the host works again.
  EXPECT_EQ(loop_.Children(), std::set<std::string>{"ses_p-d"});
  EXPECT_EQ(LinesFrom("Subagent d: ").size(), 1u);
}

TEST_F(SubagentScanLoopTest, ACancelledScanPostsNothing) {
  WriteSubagent("a-b-c.jsonl", "{}");
  CancelSource cancelled;
  // The token is cancelled before the scan begins. The scan must still run to its end, and it logs
  // nothing, as a cancel is no failure.
  cancelled.Cancel();
  Scan(cancelled.Token());
  EXPECT_TRUE(TakePosts().empty());
  EXPECT_TRUE(host_.children.empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST(SubagentScanLoopDelayTest, TheWaitDoublesFromFiveSecondsToAMinute) {
  std::vector<int64_t> waits;
  // The argument counts failures from 1. The fifth would double to 80 and is cut to 60; the loop
  // gives up at its fifth failed attempt, so the cap shows only here.
  for (int failures = 1; failures <= 6; ++failures) waits.push_back(SubagentScanLoop::RetryDelay(failures).count());
  EXPECT_EQ(waits, (std::vector<int64_t>{5, 10, 20, 40, 60, 60}));
}

}  // namespace
}  // namespace drav
