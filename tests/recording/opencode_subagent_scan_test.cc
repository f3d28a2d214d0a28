// The OpenCode subagent scan over real files beside a parent transcript and
// a loopback server with scripted statuses: what is posted, when again, what
// the host is asked and what the log says.

#include "recording/opencode_subagent_scan.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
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

// Returns true once the scan has run through, so the caller can tell completion from a wait that
// gave up. The context and both sets are held by reference and must outlive the coroutine.
boost::asio::awaitable<bool> ScanOpenCodeToEnd(const SubagentScanContext& context, std::string parent,
                                               std::set<std::string>& known, std::set<std::string>& children,
                                               CancelToken cancel) {
  co_await OpenCodeSubagentScan::ScanOpenCodeSubagents(context, "ses_p", std::move(parent), known, children,
                                                       std::move(cancel));
  co_return true;
}

// Each test scans the folder that shares the parent transcript's name without its extension:
// S.jsonl has its subagents in S. The folder is not created here, so a test can also scan without
// one.
class OpenCodeSubagentScanTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    testing_support::ScratchDirTest::SetUp();
    clock_.park_at_least = 5s;
    parent_ = root_ / "S.jsonl";
    std::ofstream(parent_) << "{}\n";
  }

  // Creates the folder on first use and replaces a file of the same name. The first line is what a
  // scan can learn the agent type from.
  void WriteSubagent(const std::string& name, const std::string& first_line) {
    fs::create_directories(root_ / "S");
    std::ofstream(root_ / "S" / name) << first_line << "\n";
  }
  // The known files and child keys stay in the fixture between calls, so a second call behaves
  // like the next pass of a running recorder and not like a fresh start.
  void Scan(CancelToken cancel = {}) {
    const bool done =
        testing_support::AwaitInTest(io_, ScanOpenCodeToEnd(context_, parent_.string(), known_, children_, cancel))
            .value_or(false);
    EXPECT_TRUE(done) << "the scan did not finish";
  }
  // Returns the start announcements since the previous call. The position advances over other
  // requests too, so nothing is looked at twice.
  std::vector<std::string> TakeStartBodies() {
    std::vector<std::string> bodies;
    const std::vector<testing::ReceivedRequest> requests = server_.requests();
    for (size_t i = seen_; i < requests.size(); ++i) {
      if (requests[i].target == "/hooks/subagent-start") bodies.push_back(requests[i].body);
    }
    seen_ = requests.size();
    return bodies;
  }

  boost::asio::io_context io_;
  testing_support::FakeTime clock_;
  // Guards the status, which the server's handler reads while a test may change it. Both are
  // declared before the server so that they are still alive while it is being destroyed.
  std::mutex mutex_;
  int status_ = 200;
  testing::HttpTestServer server_{[this](const testing::ReceivedRequest&) {
    std::lock_guard lock(mutex_);
    return testing::TestResponse{.status = status_};
  }};
  // The transport is built on the io_context, which therefore has to be declared earlier and
  // destroyed later.
  testing_support::FixedHttpClient http_{HttpClient("test", std::make_shared<CurlTransport>(io_, TransportOptions{}))};
  testing_support::ScriptedRecorderHost host_;
  testing_support::LineLog log_;
  ConfigRoot config_{"/nowhere"};
  std::string url_ = server_.Url("");
  SubagentScanContext context_{
      .host = host_, .config = config_, .url = url_, .http = http_, .time = clock_, .log = log_};
  fs::path parent_;
  std::set<std::string> known_;
  std::set<std::string> children_;
  size_t seen_ = 0;
};

// A file becomes known only once its announcement is accepted. A refusal leaves no trace in the
// known set, the host or the log, so the following scan starts over with it.
TEST_F(OpenCodeSubagentScanTest, EachFileIsAnnouncedOnceAndARefusedOneAgain) {
  WriteSubagent("a-b-c.jsonl", R"({"info":{"id":"m","role":"user"}})");
  WriteSubagent("0F8FAD5B-D9CB-469F-A165-70867728950E.jsonl", R"({"info":{"agent":"explore"}})");
  WriteSubagent("notes.txt", "{}");
  {
    std::lock_guard lock(mutex_);
    status_ = 500;
  }
  Scan();
  const std::vector<std::string> refused = TakeStartBodies();
  // A lower bound, because a refused post may be sent more than once within a single scan.
  EXPECT_GE(refused.size(), 2u);
  EXPECT_TRUE(known_.empty());
  EXPECT_TRUE(host_.children.empty());
  EXPECT_TRUE(log_.Take().empty());

  {
    std::lock_guard lock(mutex_);
    status_ = 200;
  }
  Scan();
  const std::string guid_file = (root_ / "S" / "0F8FAD5B-D9CB-469F-A165-70867728950E.jsonl").string();
  const std::string abc_file = (root_ / "S" / "a-b-c.jsonl").string();
  // Agent ids are the file names without extension and dashes, letter case kept: a-b-c becomes
  // abc. The type comes from info.agent, and a line without it gives the default. The expected
  // order follows the file names, not the order in which the files were written, and the text file
  // is ignored.
  EXPECT_EQ(
      TakeStartBodies(),
      (std::vector<std::string>{
          R"({"hook_event_name":"subagent_start","session_id":"ses_p","agent_id":"0F8FAD5BD9CB469FA16570867728950E","agent_type":"explore","transcript_path":")" +
              guid_file + R"(","cwd":""})",
          R"({"hook_event_name":"subagent_start","session_id":"ses_p","agent_id":"abc","agent_type":"subagent","transcript_path":")" +
              abc_file + R"(","cwd":""})"}));
  ASSERT_EQ(host_.children.size(), 2u);
  EXPECT_EQ(host_.children[1].agent_id, "abc");
  EXPECT_EQ(host_.children[1].transcript_path, abc_file);
  EXPECT_EQ(host_.children[1].vendor, "opencode");
  EXPECT_EQ(children_, (std::set<std::string>{"ses_p-0F8FAD5BD9CB469FA16570867728950E", "ses_p-abc"}));
  EXPECT_EQ(known_, (std::set<std::string>{guid_file, abc_file}));
  EXPECT_EQ(log_.Take(),
            (std::vector<std::string>{
                "OpenCode subagent 0F8FAD5BD9CB469FA16570867728950E (explore) registered + child watcher spawned",
                "OpenCode subagent abc (subagent) registered + child watcher spawned"}));

  // Both paths are now known, so a further pass neither posts nor asks the host again.
  Scan();
  EXPECT_TRUE(TakeStartBodies().empty());
  EXPECT_EQ(host_.children.size(), 2u);
}

// The cancelled scan has a file it could announce, so the empty results come from the token. The
// file must not be marked known either, or a later scan would skip it.
TEST_F(OpenCodeSubagentScanTest, NothingIsPostedWithoutADirectoryOrOnceCancelled) {
  Scan();
  EXPECT_TRUE(TakeStartBodies().empty());
  WriteSubagent("a-b-c.jsonl", "{}");
  CancelSource cancelled;
  cancelled.Cancel();
  Scan(cancelled.Token());
  EXPECT_TRUE(TakeStartBodies().empty());
  EXPECT_TRUE(known_.empty());
  EXPECT_TRUE(children_.empty());
}

}  // namespace
}  // namespace drav
