// The Grok, Gemini and Mistral Vibe subagent scans over real session folders and a
// loopback server with scripted statuses: which children are reported as
// started and when again, what the host is asked, and the log lines.

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/http/curl_transport.h"
#include "recording/gemini_subagent_scan.h"
#include "recording/grok_subagent_scan.h"
#include "recording/mistral_vibe_subagent_scan.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/recorder_host_double.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kScanParent[] = "11111111-2222-4333-8444-555555555555";
constexpr char kScanChildA[] = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr char kScanChildB[] = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr char kScanChildC[] = "cccccccc-0000-4000-8000-00000000000c";

std::string ScanDashless(std::string id) {
  std::erase(id, '-');
  return id;
}

std::string GrokAnnouncement(const std::string& kind, const std::string& child, const std::string& type = "") {
  std::string update = R"({"sessionUpdate":")" + kind + R"(","child_session_id":")" + child + "\"";
  if (!type.empty()) update += R"(,"subagent_type":")" + type + "\"";
  return R"({"method":"_x.ai/session/update","params":{"update":)" + update + "}}}";
}

void WriteLines(const fs::path& path, const std::vector<std::string>& lines) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  for (const std::string& line : lines) out << line << "\n";
}

class GrokGeminiSubagentScanTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    testing_support::ScratchDirTest::SetUp();
    clock_.park_at_least = 5s;
  }
  void Run(boost::asio::awaitable<void> scan) {
    auto finished = [](boost::asio::awaitable<void> task) -> boost::asio::awaitable<bool> {
      co_await std::move(task);
      co_return true;
    };
    EXPECT_TRUE(testing_support::AwaitInTest(io_, finished(std::move(scan)))) << "the scan did not finish";
  }
  fs::path GrokLog(const std::string& session) const {
    return root_ / "sessions" / "%2Fwork" / session / "updates.jsonl";
  }
  void ScanGrok(const std::vector<std::string>& drained, CancelToken cancel = {}) {
    Run(GrokSubagentScan::ScanGrokSubagents(context_, kScanParent, GrokLog(kScanParent).string(), drained, tracker_,
                                            children_, cancel));
  }
  void ScanGemini(const fs::path& parent) {
    Run(GeminiSubagentScan::ScanGeminiSubagents(context_, "S", parent.string(), seen_, children_, {}));
  }
  // The start bodies the server received since the last call.
  std::vector<std::string> TakeStarts() {
    std::vector<std::string> bodies;
    const std::vector<testing::ReceivedRequest> requests = server_.requests();
    for (size_t i = seen_requests_; i < requests.size(); ++i) {
      if (requests[i].target == "/hooks/subagent-start") bodies.push_back(requests[i].body);
    }
    seen_requests_ = requests.size();
    return bodies;
  }
  void Answer(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }

  boost::asio::io_context io_;
  testing_support::FakeTime clock_;
  std::mutex mutex_;
  int status_ = 200;
  testing::HttpTestServer server_{[this](const testing::ReceivedRequest&) {
    std::lock_guard lock(mutex_);
    return testing::TestResponse{.status = status_};
  }};
  testing_support::FixedHttpClient http_{HttpClient("test", std::make_shared<CurlTransport>(io_, TransportOptions{}))};
  testing_support::ScriptedRecorderHost host_;
  testing_support::LineLog log_;
  ConfigRoot config_{"/nowhere"};
  std::string url_ = server_.Url("");
  SubagentScanContext context_{
      .host = host_, .config = config_, .url = url_, .http = http_, .time = clock_, .log = log_};
  GrokSubagentTracker tracker_;
  std::set<std::string> children_;
  std::set<std::string> seen_;
  size_t seen_requests_ = 0;
};

TEST_F(GrokGeminiSubagentScanTest, GrokChildrenAreStartedOnceRecordedWhileActiveAndSettledWhenFinished) {
  WriteLines(GrokLog(kScanParent), {
                                       GrokAnnouncement("subagent_spawned", kScanChildA, "explore"),
                                       GrokAnnouncement("subagent_spawned", kScanChildB),
                                       GrokAnnouncement("subagent_spawned", kScanChildC, "review"),
                                       GrokAnnouncement("subagent_finished", kScanChildB),
                                       GrokAnnouncement("subagent_finished", kScanChildC),
                                   });
  WriteLines(GrokLog(kScanChildA), {"{}"});
  WriteLines(GrokLog(kScanChildB), {"{}"});
  // The third child's log is not there yet; its start waits for it.
  ScanGrok({});
  std::vector<std::string> starts = TakeStarts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0].find(R"("agent_id":")" + ScanDashless(kScanChildA) + R"(")"), std::string::npos) << starts[0];
  EXPECT_NE(starts[0].find(R"("agent_type":"explore")"), std::string::npos) << starts[0];
  EXPECT_NE(starts[0].find(R"("session_id":")" + std::string(kScanParent) + "\""), std::string::npos) << starts[0];
  EXPECT_NE(starts[0].find(R"("transcript_path":")" + GrokLog(kScanChildA).string() + "\""), std::string::npos);
  EXPECT_NE(starts[1].find(R"("agent_type":"subagent")"), std::string::npos) << starts[1];
  // Only the unfinished child is recorded; the finished one is settled.
  ASSERT_EQ(host_.children.size(), 1u);
  EXPECT_EQ(host_.children[0].agent_id, ScanDashless(kScanChildA));
  EXPECT_EQ(host_.children[0].vendor, "grok");
  EXPECT_EQ(host_.children[0].transcript_path, GrokLog(kScanChildA).string());
  EXPECT_EQ(children_, std::set<std::string>{std::string(kScanParent) + "-" + ScanDashless(kScanChildA)});
  EXPECT_EQ(tracker_.stopped_children, std::set<std::string>{kScanChildB});
  EXPECT_EQ(log_.Count("Grok subagent " + ScanDashless(kScanChildA) + " (explore) registered"), 1u);
  EXPECT_EQ(log_.Count("Grok subagent " + ScanDashless(kScanChildB) + " () registered"), 1u);

  // The server refuses: the new child's start is posted at every scan
  // until it is accepted. Only the drained lines are read now.
  WriteLines(GrokLog(kScanChildC), {"{}"});
  Answer(500);
  ScanGrok({});
  ScanGrok({});
  starts = TakeStarts();
  EXPECT_GE(starts.size(), 2u);
  for (const std::string& body : starts) EXPECT_NE(body.find(ScanDashless(kScanChildC)), std::string::npos) << body;
  EXPECT_FALSE(tracker_.started_children.contains(kScanChildC));
  Answer(200);
  ScanGrok({GrokAnnouncement("subagent_finished", kScanChildA)});
  EXPECT_EQ(TakeStarts().size(), 1u);
  EXPECT_EQ(tracker_.stopped_children, (std::set<std::string>{kScanChildA, kScanChildB, kScanChildC}));
  ScanGrok({});
  EXPECT_TRUE(TakeStarts().empty());
}

TEST_F(GrokGeminiSubagentScanTest, AGrokScanThatCannotReadTheWholeLogObservesTheDrainedLines) {
  // No parent log on disk: the drained lines are all there is, and the
  // next scan tries the whole log again.
  WriteLines(GrokLog(kScanChildA), {"{}"});
  ScanGrok({GrokAnnouncement("subagent_spawned", kScanChildA)});
  EXPECT_FALSE(tracker_.seeded);
  EXPECT_EQ(TakeStarts().size(), 1u);
  // Cancelled before the first child: nothing is posted.
  WriteLines(GrokLog(kScanChildB), {"{}"});
  CancelSource cancel;
  cancel.Cancel();
  ScanGrok({GrokAnnouncement("subagent_spawned", kScanChildB)}, cancel.Token());
  EXPECT_TRUE(TakeStarts().empty());
}

TEST_F(GrokGeminiSubagentScanTest, GeminiChildLogsArePostedWithTheirAgentNamesOnce) {
  const fs::path parent = root_ / "tmp" / "repo" / "chats" / "session-1.jsonl";
  WriteLines(parent, {
                         R"({"sessionId":"S","startTime":"2026-12-19T10:00:00Z"})",
                         R"({"type":"gemini","toolCalls":[{"id":"c1","name":"invoke_agent","agentId":")" +
                             std::string(kScanChildA) + R"(","args":{"agent_name":"reviewer"}}]})",
                     });
  const fs::path named = parent.parent_path() / "S" / (std::string(kScanChildA) + ".jsonl");
  const fs::path unnamed = parent.parent_path() / "S" / (std::string(kScanChildB) + ".jsonl");
  const fs::path odd = parent.parent_path() / "S" / "notes.jsonl";
  WriteLines(named, {"{}"});
  WriteLines(odd, {"{}"});
  Answer(400);
  ScanGemini(parent);
  EXPECT_EQ(TakeStarts().size(), 1u);  // the refused one; the odd name never
  EXPECT_TRUE(host_.children.empty());
  Answer(200);
  WriteLines(unnamed, {"{}"});
  ScanGemini(parent);
  std::vector<std::string> starts = TakeStarts();
  ASSERT_EQ(starts.size(), 2u);
  std::sort(starts.begin(), starts.end());
  EXPECT_NE(starts[0].find(R"("agent_id":")" + ScanDashless(kScanChildA) + R"(","agent_type":"reviewer")"),
            std::string::npos)
      << starts[0];
  EXPECT_NE(starts[1].find(R"("agent_type":"subagent")"), std::string::npos) << starts[1];
  EXPECT_NE(starts[0].find(R"("cwd":"")"), std::string::npos) << starts[0];
  EXPECT_EQ(host_.children.size(), 2u);
  EXPECT_EQ(children_.count("S-" + ScanDashless(kScanChildA)), 1u);
  EXPECT_EQ(
      log_.Count("Gemini subagent " + ScanDashless(kScanChildA) + " (reviewer) registered + child watcher spawned"),
      1u);
  ScanGemini(parent);
  EXPECT_TRUE(TakeStarts().empty());
}

TEST_F(GrokGeminiSubagentScanTest, MistralVibeChildrenAreFollowedAnnouncedOnceAndRequeuedUntilTheyCan) {
  const ConfigRoot config((root_ / "config").string());
  const SubagentScanContext vibe{
      .host = host_, .config = config, .url = url_, .http = http_, .time = clock_, .log = log_};
  const fs::path stores = root_ / "vibe" / "logs" / "session" / "unified";
  const std::string parent_live = config.Path({"mistral-vibe", "P.jsonl"});
  WriteLines(parent_live + ".source", {(stores / "P").string(), "devstral"});
  const auto child_store = [&](const std::string& name) {
    WriteLines(
        stores / name / "journal" / "1.jsonl",
        {R"({"type":"projection_delta","payload":{"delta":[{"op":"append_entry","entry":{"id":"m","type":"message","role":"user","content":"go"}}]}})"});
  };
  child_store("P");
  child_store("child-AB");
  child_store("child-EF");
  std::vector<MistralVibeSubagent> pending = {{"child-AB", "reviewer"},
                                              {"child-CD", std::nullopt},
                                              {"child-AB", "other"},
                                              {"child-x_y", std::nullopt},
                                              {"child-EF", std::nullopt}};
  std::set<std::string> registered;
  const auto scan = [&](CancelToken cancel = {}) {
    Run(MistralVibeSubagentScan::ScanMistralVibeSubagents(vibe, "P", parent_live, pending, registered, children_,
                                                          cancel));
  };
  scan();
  std::vector<std::string> starts = TakeStarts();
  ASSERT_EQ(starts.size(), 2u);
  const std::string child_live = config.Path({"mistral-vibe", "P-ab.jsonl"});
  EXPECT_EQ(
      starts[0],
      R"({"hook_event_name":"subagent_start","session_id":"P","agent_id":"ab","agent_type":"reviewer","transcript_path":")" +
          child_live + R"(","cwd":""})");
  EXPECT_NE(starts[1].find(R"("agent_id":"ef","agent_type":"subagent")"), std::string::npos) << starts[1];
  // Each child's live transcript and source file are there, the parent's
  // model carried over.
  std::ifstream source(child_live + ".source");
  std::string first, second;
  std::getline(source, first);
  std::getline(source, second);
  EXPECT_EQ(first, (stores / "child-AB").string());
  EXPECT_EQ(second, "devstral");
  EXPECT_TRUE(fs::exists(child_live));
  ASSERT_EQ(host_.children.size(), 2u);
  EXPECT_EQ(host_.children[0].vendor, "mistral-vibe");
  EXPECT_EQ(host_.children[0].transcript_path, child_live);
  EXPECT_EQ(log_.Count("Mistral Vibe subagent ab registered + child watcher spawned"), 1u);
  EXPECT_EQ(registered, (std::set<std::string>{"ab", "ef"}));
  // The child whose store is not there yet waits; the one without an agent
  // id is dropped.
  EXPECT_EQ(pending, (std::vector<MistralVibeSubagent>{{"child-CD", std::nullopt}}));

  // Refused, then accepted; an announced child queued again is not posted.
  child_store("child-CD");
  Answer(500);
  scan();
  EXPECT_FALSE(TakeStarts().empty());
  EXPECT_EQ(pending, (std::vector<MistralVibeSubagent>{{"child-CD", std::nullopt}}));
  Answer(200);
  pending.push_back({"child-AB", "reviewer"});
  scan();
  EXPECT_EQ(TakeStarts().size(), 1u);
  EXPECT_TRUE(pending.empty());

  // A cancelled scan keeps what it did not handle.
  child_store("child-GH");
  pending = {{"child-GH", std::nullopt}};
  CancelSource cancel;
  cancel.Cancel();
  scan(cancel.Token());
  EXPECT_TRUE(TakeStarts().empty());
  EXPECT_EQ(pending, (std::vector<MistralVibeSubagent>{{"child-GH", std::nullopt}}));
}

}  // namespace
}  // namespace drav
