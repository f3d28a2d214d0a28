// The Codex subagent lister under the scan loop, over a real dated sessions
// tree and a loopback server with scripted statuses: which rollouts are
// subagents, what their starts carry, when the host is asked again, the
// stop post's answers, and the shared subagent-start post of the scan
// context.

#include "recording/codex/codex_subagent_scan.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/recording/subagent_hook_payloads.h"
#include "tests/recording/subagent_scan_fixture.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The dashed form appears in rollout headers and file names, the dashless one in session ids and
// child keys. Both constants must spell the same id, or the lister would look for another parent.
constexpr char kParent[] = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr char kParentDashless[] = "0199a1b2c3d47e5f8a9b0c1d2e3f4a5b";
constexpr char kChildOne[] = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr char kChildTwo[] = "aaaaaaaa-0000-0000-0000-000000000002";
constexpr char kChildThree[] = "aaaaaaaa-0000-0000-0000-000000000003";

// Takes the id by value, so the erase works on a copy. A 36-character id comes out with 32
// characters, the length TakeStarts cuts from each post.
std::string Dashless(std::string id) {
  std::erase(id, '-');
  return id;
}

// Returns the header without a line end. Callers add the newline themselves, which lets a test
// write a header that is still incomplete.
std::string SubagentMeta(const std::string& id, const std::string& parent, const std::string& agent_path) {
  return R"({"type":"session_meta","payload":{"id":")" + id + R"(","thread_source":"subagent","parent_thread_id":")" +
         parent + R"(","agent_path":")" + agent_path + R"(","agent_nickname":"Nick"}})";
}

// Replaces the whole file. The stream is a temporary, so it is flushed and closed by the end of
// the statement and a following scan reads all the bytes.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class CodexSubagentScanTest : public testing_support::SubagentScanTest {
 protected:
  // The parent path is built from the base fixture's root, so the base setup runs first. Only the
  // path is set here; a test that scans writes the parent file itself.
  void SetUp() override {
    testing_support::SubagentScanTest::SetUp();
    parent_ = Rollout("2026/12/19", kParent);
  }

  // The time in the file name is fixed, even for a rollout in another day's directory, so the day
  // directory and the id are what tell two rollouts apart.
  fs::path Rollout(const std::string& day_dir, const std::string& guid) const {
    return root_ / "sessions" / day_dir / ("rollout-2026-12-19T10-00-00-" + guid + ".jsonl");
  }
  // This method hides the base's Scan, so the call has to name the base class. The same loop_ is
  // used for each scan of a test, which is what lets a later scan remember earlier ones.
  void Scan(CancelToken cancel = {}) { testing_support::SubagentScanTest::Scan(loop_, parent_, {}, cancel); }
  // The start posts the server received since the last call, by agent id.
  std::vector<std::string> TakeStarts() {
    std::vector<std::string> agents;
    for (const std::string& body : TakePosts()) {
      const size_t at = body.find("\"agent_id\":\"");
      // The searched text is 12 characters long, so the id starts at at + 12, and a dashless id
      // fills 32. A post without that key would give a wrong offset, so only start posts may be
      // waiting when this runs.
      agents.push_back(body.substr(at + 12, 32));
    }
    return agents;
  }

  fs::path parent_;
  // The loop and its lister get the same dashless parent id and the same context. The context
  // belongs to the base class, so it is already constructed when this initializer runs.
  SubagentScanLoop loop_{kParentDashless, MakeShared<CodexSubagentLister>(context_, kParentDashless), context_};
};

TEST_F(CodexSubagentScanTest, NewSubagentsAreStartedOnceARefusedStartIsPostedAgainAndAGrownRolloutOnlyAsksTheHost) {
  host_.start_answer = true;
  // Links a spawn to a child in two steps: call-1 is the spawn_agent call, and its output names
  // the task "explorers". The child with path "explorers/one" starts with that name, so its start
  // post carries call-1.
  WriteBytes(parent_,
             R"({"type":"session_meta","payload":{"id":")" + std::string(kParent) +
                 R"(","thread_source":"user"}})"
                 "\n"
                 R"({"payload":{"type":"function_call","name":"spawn_agent","call_id":"call-1"}})"
                 "\n"
                 R"({"payload":{"type":"function_call_output","call_id":"call-1","output":{"task_name":"explorers"}}})"
                 "\n");
  const fs::path one = Rollout("2026/12/19", kChildOne);
  WriteBytes(one, SubagentMeta(kChildOne, kParent, "explorers/one") + "\n");
  const fs::path two = Rollout("2026/12/20", kChildTwo);  // dated the next day
  WriteBytes(two, SubagentMeta(kChildTwo, kParent, "reviewer") + "\n");
  const fs::path plain = Rollout("2026/12/19", "bbbbbbbb-0000-0000-0000-000000000009");
  WriteBytes(plain, R"({"type":"session_meta","payload":{"thread_source":"user"}})"
                    "\n");
  const fs::path writing = Rollout("2026/12/19", kChildThree);
  const std::string three_meta = SubagentMeta(kChildThree, kParent, "late");
  // The first 40 bytes end at the opening quote of the id, with no newline. The scan must not
  // settle this rollout as "no subagent", because the second scan has to start it once the header
  // is whole.
  WriteBytes(writing, three_meta.substr(0, 40));

  // The answer depends on the body, so child two is refused while child one is accepted within the
  // same scan.
  Answer([](const testing::ReceivedRequest& request) {
    const bool refused = request.body.find(Dashless(kChildTwo)) != std::string::npos;
    return testing::TestResponse{.status = refused ? 503 : 200};
  });
  Scan();
  std::vector<std::string> starts = TakeStarts();
  EXPECT_EQ(std::count(starts.begin(), starts.end(), Dashless(kChildOne)), 1);
  EXPECT_GT(std::count(starts.begin(), starts.end(), Dashless(kChildTwo)), 1) << "a 503 is retried within the budget";
  EXPECT_EQ(std::count(starts.begin(), starts.end(), Dashless("bbbbbbbb-0000-0000-0000-000000000009")), 0)
      << "a rollout of another thread is no subagent";
  // A child's key is the dashless parent id, a hyphen and the dashless child id. The refused child
  // is absent from the set, and so the next scan posts it again.
  const std::string one_key = std::string(kParentDashless) + "-" + Dashless(kChildOne);
  EXPECT_EQ(loop_.Children(), (std::set<std::string>{one_key}));
  ASSERT_EQ(host_.children.size(), 1u);
  EXPECT_EQ(host_.children[0], (RecordingSource{.session_id = kParentDashless,
                                                .agent_id = Dashless(kChildOne),
                                                .transcript_path = one.string(),
                                                .vendor = "codex",
                                                .cwd = ""}));
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"Codex subagent " + Dashless(kChildOne) +
                                                   " (one) registered + child watcher spawned"}));
  // The server keeps its full request history, so posts already taken by TakeStarts can still be
  // found here.
  const std::vector<testing::ReceivedRequest> requests = server_.requests();
  const auto first = std::find_if(requests.begin(), requests.end(), [&](const testing::ReceivedRequest& r) {
    return r.body.find(Dashless(kChildOne)) != std::string::npos;
  });
  ASSERT_NE(first, requests.end());
  EXPECT_EQ(first->body, SubagentHookPayloads::Start(kParentDashless, Dashless(kChildOne), "one", one.string(),
                                                     std::string_view("call-1"), false))
      << "the parent's spawn call of the agent path's prefix";

  // The server takes the refused one now, and the header being written is
  // finished; the started one is not posted again.
  AnswerStatus(200);
  WriteBytes(writing, three_meta + "\n");
  Scan();
  starts = TakeStarts();
  // Sorting keeps the order in which the scan visits the rollouts out of the test. The ids differ
  // in their last digit, so child two sorts before child three.
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<std::string>{Dashless(kChildTwo), Dashless(kChildThree)}));
  EXPECT_EQ(log_.Take().size(), 2u);
  EXPECT_EQ(host_.children.size(), 3u);

  // A grown rollout of a registered subagent asks the host again, with no
  // post and no log line; an unchanged one costs nothing.
  std::ofstream(one, std::ios::app) << R"({"type":"event_msg","payload":{"type":"task_started"}})"
                                       "\n";
  // Moves the modification time two seconds on, so the growth shows even where file times are too
  // coarse to separate two quick writes.
  fs::last_write_time(one, fs::last_write_time(one) + 2s);
  Scan();
  EXPECT_TRUE(TakeStarts().empty());
  EXPECT_TRUE(log_.Take().empty());
  ASSERT_EQ(host_.children.size(), 4u);
  EXPECT_EQ(host_.children.back().transcript_path, one.string());
  EXPECT_EQ(loop_.Children().size(), 3u) << "the repeated request is one child";
  Scan();
  EXPECT_EQ(host_.children.size(), 4u) << "an unchanged rollout costs nothing";
}

TEST_F(CodexSubagentScanTest, ACancelledScanStopsBeforeTheNextRolloutWithoutFailing) {
  WriteBytes(parent_, R"({"type":"session_meta","payload":{"thread_source":"user"}})"
                      "\n");
  WriteBytes(Rollout("2026/12/19", kChildOne), SubagentMeta(kChildOne, kParent, "a") + "\n");
  CancelSource cancel;
  cancel.Cancel();
  Scan(cancel.Token());
  EXPECT_TRUE(TakeStarts().empty());
  EXPECT_TRUE(log_.Lines().empty());
  // The post made now shows that the cancelled scan did not mark the rollout as seen; otherwise
  // this scan would skip it as unchanged.
  Scan();
  EXPECT_EQ(TakeStarts(), std::vector<std::string>{Dashless(kChildOne)}) << "the next scan posts it";
}

TEST_F(CodexSubagentScanTest, TheStopPostsAnswerAndTheLinesItLogs) {
  struct Case {
    std::string name;
    testing::TestResponse response;
    bool posted;
    std::string line_prefix;
  };
  // An empty prefix means no log line is expected. For a dropped connection the failure text
  // between prefix and ending is left open, which is why the loop checks the two ends separately.
  const std::vector<Case> cases = {
      {"accepted", {.status = 200}, true, ""},
      {"unavailable", {.status = 503}, false, "Codex subagent a1 stop POST returned 503; retrying in 60s"},
      {"refused", {.status = 404}, false, "Codex subagent a1 stop POST returned 404; retrying in 60s"},
      {"no answer", {.drop_connection = true}, false, "Codex subagent a1 stop POST failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer([&](const testing::ReceivedRequest&) { return c.response; });
    // Requests pile up over the cases, so this index picks out the first post of the current one.
    // Retries may add more, hence the check for greater rather than for exactly one.
    const size_t before = server_.requests().size();
    EXPECT_EQ(Await(CodexSubagentScan::PostCodexSubagentStopAsync(context_, "s1", "a1", "reviewer", "/r.jsonl", {})),
              c.posted);
    const std::vector<testing::ReceivedRequest> requests = server_.requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests[before].target, "/hooks/subagent-stop");
    EXPECT_EQ(requests[before].body, SubagentHookPayloads::Stop("s1", "a1", "reviewer", "/r.jsonl", false));
    const std::vector<std::string> lines = log_.Take();
    if (c.line_prefix.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.line_prefix)) << lines[0];
      EXPECT_TRUE(lines[0].ends_with("; retrying in 60s")) << lines[0];
    }
  }
}

// The type is the last part of the agent path, "deep" for "explorers/deep". A rollout that does
// not exist gives the fallback "subagent" instead of an error.
TEST_F(CodexSubagentScanTest, TheChildsAgentTypeComesFromItsHeader) {
  const fs::path one = Rollout("2026/12/19", kChildOne);
  WriteBytes(one, SubagentMeta(kChildOne, kParent, "explorers/deep") + "\n");
  EXPECT_EQ(CodexSubagentScan::ResolveCodexChildAgentType(one.string()), "deep");
  EXPECT_EQ(CodexSubagentScan::ResolveCodexChildAgentType((root_ / "missing.jsonl").string()), "subagent");
}

TEST_F(CodexSubagentScanTest, TheSharedStartPostSaysWhetherTheServerAcceptedIt) {
  struct Case {
    std::string name;
    testing::TestResponse response;
    std::optional<bool> accepted;
  };
  for (const Case& c : std::vector<Case>{{"accepted", {.status = 201}, true},
                                         {"refused", {.status = 409}, false},
                                         {"no answer", {.drop_connection = true}, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    Answer([&](const testing::ReceivedRequest&) { return c.response; });
    const size_t before = server_.requests().size();
    const Result<bool> accepted =
        Await(context_.PostSubagentStartAsync("s1", "a1", "general", "/t/agent-a1.jsonl", std::nullopt, {}));
    // Folds the result into three outcomes: true for 201, false for 409, and empty when no answer
    // came. A refusal is therefore still an answer, distinct from a failed post.
    EXPECT_EQ(accepted ? std::optional<bool>(*accepted) : std::nullopt, c.accepted);
    const std::vector<testing::ReceivedRequest> requests = server_.requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests[before].target, "/hooks/subagent-start");
    EXPECT_EQ(requests[before].body,
              SubagentHookPayloads::Start("s1", "a1", "general", "/t/agent-a1.jsonl", std::nullopt, false));
  }
  CancelSource cancel;
  cancel.Cancel();
  // This tests whether the result holds a value, not the bool inside it; a refusal would hold
  // false and fail the check.
  EXPECT_FALSE(Await(context_.PostSubagentStartAsync("s1", "a1", "general", "/t", std::nullopt, cancel.Token())))
      << "a cancelled post has no answer";
}

}  // namespace
}  // namespace drav
