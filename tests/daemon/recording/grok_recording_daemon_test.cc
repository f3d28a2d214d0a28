// A Grok CLI session handed over from a terminal to the built daemon: its
// session log under Grok's sessions folder is recorded, and a child session
// that the log announces is reported to the server as a subagent once its
// own log exists; a start the server refused is posted again by a later
// drain, and one that was taken is not. A hand-over that names a file
// elsewhere is refused.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/terminal_recording_session.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::IsolatedDaemonEnvironment;
using testing_support::TerminalRecordingSession;
using testing_support::TerminalTranscript;

constexpr char kGrokParent[] = "5f0c2d1e-7a3b-4c9d-8e1f-2a3b4c5d6e7f";
constexpr char kGrokParentKey[] = "5f0c2d1e7a3b4c9d8e1f2a3b4c5d6e7f";
constexpr char kGrokChild[] = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";
constexpr char kGrokChildAgent[] = "0b1c2d3e4f5046178293a4b5c6d7e8f9";

std::string GrokUserChunk(const std::string& text) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + std::string(kGrokParent) +
         R"(","update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":")" + text + R"("}}}})";
}

std::string GrokSpawned(const std::string& child, const std::string& type) {
  return R"({"jsonrpc":"2.0","method":"_x.ai/session/update","params":{"update":{"sessionUpdate":"subagent_spawned",)"
         R"("child_session_id":")" +
         child + R"(","subagent_type":")" + type + R"("}}})";
}

class GrokRecordingDaemonTest : public testing_support::ScratchDirTest {
 protected:
  fs::path Sessions() const { return root_ / "home" / ".grok" / "sessions" / "%2Fwork%2Frepo"; }
  fs::path LogOf(const std::string& session) const { return Sessions() / session / "updates.jsonl"; }
  std::string Ask(const TerminalRecordingSession& session, test_server::TestHubServer& server) const {
    return TerminalRecordingSession::Ask((root_ / "daemons" / "rec.sock").string(), session.Request(server.base_url()));
  }
};

TEST_F(GrokRecordingDaemonTest, AnAnnouncedChildIsStartedOnceItsLogExistsAndAgainAfterARefusal) {
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  server.subagent_start().Script({.status = 500, .body = "{}"});
  fs::create_directories(LogOf(kGrokChild).parent_path());
  std::ofstream(LogOf(kGrokChild)) << GrokUserChunk("look around") << "\n";
  TerminalRecordingSession terminal(
      root_, kGrokParent,
      TerminalTranscript("grok", LogOf(kGrokParent),
                         {GrokUserChunk("split the work"), GrokSpawned(kGrokChild, "explore")}));
  DaemonProcess daemon(
      testing_support::RecordingDaemonOptions(root_, server.base_url(), "rec", {{"GROK_HOME", std::nullopt}}));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'rec'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  ASSERT_EQ(TerminalRecordingSession::AskOnceDecided((root_ / "daemons" / "rec.sock").string(),
                                                     terminal.Request(server.base_url())),
            "recording")
      << daemon.Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(kGrokParentKey).size() == 2; },
                                         testing_support::kDaemonEventLimit))
      << daemon.Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !server.subagent_start().Requests().empty(); },
                                         testing_support::kDaemonEventLimit))
      << daemon.Text();
  const std::string registered = std::string("Grok subagent ") + kGrokChildAgent + " (explore) registered";
  EXPECT_EQ(daemon.Text().find(registered), std::string::npos) << daemon.Text();

  // Taken now: a later drain posts the start again, and the child is
  // registered once.
  server.subagent_start().Script({.status = 200, .body = "{}"});
  std::ofstream(LogOf(kGrokParent), std::ios::app) << GrokUserChunk("carry on") << "\n";
  ASSERT_TRUE(daemon.WaitForLine(registered, testing_support::kDaemonEventLimit)) << daemon.Text();
  const size_t posts = server.subagent_start().Requests().size();
  std::ofstream(LogOf(kGrokParent), std::ios::app) << GrokUserChunk("and finish") << "\n";
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(kGrokParentKey).size() == 4; },
                                         testing_support::kDaemonEventLimit))
      << daemon.Text();

  // Files that are not a session's log in Grok's sessions folder.
  const std::string other = "6a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9";
  const std::vector<fs::path> refused = {root_ / "home" / "elsewhere" / other / "updates.jsonl",
                                         Sessions() / other / "notes.jsonl",
                                         root_ / "home" / ".grok" / "sessions" / other / "updates.jsonl"};
  for (const fs::path& path : refused) {
    TerminalRecordingSession outside(root_, other, TerminalTranscript("grok", path, {GrokUserChunk("hi")}));
    EXPECT_EQ(Ask(outside, server), "refused") << path;
  }
  EXPECT_TRUE(daemon.WaitForLine("it is not the session log of that session under this daemon's Grok home"))
      << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();

  const std::vector<test_server::ScriptedPostRequest> starts = server.subagent_start().Requests();
  EXPECT_EQ(starts.size(), posts) << "nothing is posted after the start was taken";
  ASSERT_GE(starts.size(), 2u);
  EXPECT_EQ(starts.front().status, 500);
  EXPECT_EQ(starts.back().status, 200);
  for (const test_server::ScriptedPostRequest& start : starts) {
    EXPECT_NE(start.body.find(std::string(R"("session_id":")") + kGrokParentKey + "\""), std::string::npos)
        << start.body;
    EXPECT_NE(start.body.find(std::string(R"("agent_id":")") + kGrokChildAgent + "\""), std::string::npos)
        << start.body;
    EXPECT_NE(start.body.find(R"("agent_type":"explore")"), std::string::npos) << start.body;
  }
  EXPECT_EQ(daemon.Text().find("Grok subagent " + std::string(kGrokChildAgent) + " (explore) registered"),
            daemon.Text().rfind("Grok subagent " + std::string(kGrokChildAgent) + " (explore) registered"))
      << "registered once";
}

}  // namespace
}  // namespace drav
