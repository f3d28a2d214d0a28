// Copilot CLI session ends through the built daemon: a recording whose
// transcript stays on a trailing "session.shutdown" for 30 s ends and posts
// its end; an end parked in the watcher directory goes out through the spool
// drain (ticking every two seconds here) once its transcript ended on a
// shutdown, its span-close marker turns delivered and is consumed, an
// unreadable record is dropped with its reason, and a body naming another
// session than its file (here one that is no plain file name) is dropped
// with its reason, takes its waiting span-close marker with it and touches
// nothing outside the directory; a handled end leaves no lock file. A CLI
// session quiet past its idle window after a finished turn ends for
// idleness, while one with a tool call in flight stays recorded.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/clock.h"
#include "core/base/round_trip_time.h"
#include "tests/support/daemon_process.h"
#include "tests/support/debug_ticks.h"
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

constexpr char kCopilotEndsSession[] = "4f1e2d3c5b6a49788695a4b3c2d1e0f9";
constexpr std::string_view kCopilotEndRoute = "/hooks/session-end/copilot";

std::string CopilotEndsText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string CopilotEventLine(std::string_view type, std::string_view id, std::string_view data = "{}") {
  return R"({"type":")" + std::string(type) + R"(","id":")" + std::string(id) + R"(","timestamp":")" +
         FormatRoundTripUtc(SystemClock().UtcNow()) + R"(","data":)" + std::string(data) + "}";
}

std::vector<test_server::IngestRequest> CopilotEndPosts(test_server::TestHubServer& server) {
  std::vector<test_server::IngestRequest> posts;
  for (const test_server::IngestRequest& request : server.transcript_ingest().Requests()) {
    if (request.method == "POST" && request.path == kCopilotEndRoute) posts.push_back(request);
  }
  return posts;
}

class CopilotEndsDaemonTest : public testing_support::ScratchDirTest {
 protected:
  static void Stop(DaemonProcess& daemon) {
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  }
};

// A shutdown written after the recorder connected and left as the last line
// ends the recording 30 s later, and its end goes to the server. The end
// goes out at once: no other process will take the session on here, so the
// 15 s the recorder otherwise waits for one is cut to a tenth of a second
// (in a debug build; a release build waits it out within the patience below).
TEST_F(CopilotEndsDaemonTest, ATrailingShutdownEndsTheRecordingAndPostsItsEnd) {
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  const fs::path transcript = root_ / "home" / ".copilot" / "session-state" / kCopilotEndsSession / "events.jsonl";
  TerminalRecordingSession session(
      root_, kCopilotEndsSession,
      TerminalTranscript("copilot", transcript,
                         {CopilotEventLine("session.start", "run-1"),
                          CopilotEventLine("user.message", "u-1", R"({"content":"list the files"})"),
                          CopilotEventLine("assistant.message", "a-1", R"({"content":"Here they are."})")}));
  DaemonProcess daemon(testing_support::RecordingDaemonOptions(
      root_, server.base_url(), "rec",
      {{"COPILOT_HOME", (root_ / "home" / ".copilot").string()}, {"DRAV_DEBUG_SESSION_END_CLAIMANT_WAIT_MS", "100"}}));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'rec'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  const RecordTerminalSourceDto request = session.Request(server.base_url());
  ASSERT_EQ(TerminalRecordingSession::AskOnceDecided((root_ / "daemons" / "rec.sock").string(), request), "recording")
      << daemon.Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(kCopilotEndsSession).size() == 3; },
                                         testing_support::kDaemonEventLimit))
      << daemon.Text();

  std::ofstream(transcript, std::ios::app) << CopilotEventLine("session.shutdown", "end-1") << "\n";
  // The line gives the seconds the shutdown stood, 30 or a little more on a
  // loaded machine.
  constexpr std::string_view kStood = "session.shutdown still the transcript's last line after ";
  ASSERT_TRUE(daemon.WaitForLine("s; ending session (session_shutdown)", std::chrono::seconds(120))) << daemon.Text();
  {
    const std::string text = daemon.Text();
    const size_t at = text.find(kStood);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_GE(std::stoi(text.substr(at + kStood.size())), 30) << text;
  }
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !CopilotEndPosts(server).empty(); }, std::chrono::seconds(90)))
      << daemon.Text();
  const test_server::IngestRequest end = CopilotEndPosts(server).front();
  EXPECT_NE(end.body.find(std::string("\"session_id\":\"") + kCopilotEndsSession + "\""), std::string::npos)
      << end.body;
  EXPECT_NE(end.body.find("\"reason\":\"session_shutdown\""), std::string::npos) << end.body;
  EXPECT_EQ(hub.Lines(kCopilotEndsSession).size(), 4u);
  Stop(daemon);
}

// Whether the daemon told the server it finished draining `session`'s
// recording.
bool DrainCompleted(const test_server::TestHubServer& server, const std::string& session) {
  for (const test_server::ReceivedMessage& m : server.Records().messages) {
    if (m.message.type == signalr::MessageType::kInvocation && m.message.target == "WatcherDrainComplete" &&
        !m.message.arguments.empty() && m.message.arguments[0] == "\"" + session + "\"") {
      return true;
    }
  }
  return false;
}

// Two CLI sessions quiet for longer than the one-minute window: the one
// whose turn finished ends for idleness; the other, whose tool call is still
// running, stays recorded. A recorder reads its transcript once a second, so
// the three lines the finished session gets one after another put its last
// activity at least two seconds after the other's: by the time it ends, the
// other has been checked past its window.
TEST_F(CopilotEndsDaemonTest, AQuietSessionEndsForIdlenessUnlessItsToolCallIsInFlight) {
  const std::string held = "6b7c8d9e0f1a42b3a4c5d6e7f8091a2b";
  const std::string finished = "7c8d9e0f1a2b43c4b5d6e7f8091a2b3c";
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  const fs::path state = root_ / "home" / ".copilot" / "session-state";
  const std::vector<std::string> turn = {CopilotEventLine("session.start", "run-1"),
                                         CopilotEventLine("user.message", "u-1", R"({"content":"list the files"})"),
                                         CopilotEventLine("assistant.message", "a-1", R"({"content":"Looking."})")};
  std::vector<std::string> running = turn;
  running.push_back(CopilotEventLine("tool.execution_start", "t-1", R"({"toolCallId":"call-1","toolName":"bash"})"));
  TerminalRecordingSession held_session(root_, held,
                                        TerminalTranscript("copilot", state / held / "events.jsonl", running));
  TerminalRecordingSession finished_session(root_, finished,
                                            TerminalTranscript("copilot", state / finished / "events.jsonl", turn));
  DaemonProcess daemon(testing_support::RecordingDaemonOptions(
      root_, server.base_url(), "rec",
      {{"COPILOT_HOME", (root_ / "home" / ".copilot").string()}, {"DRAV_COPILOT_IDLE_MINUTES", "1"}}));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'rec'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  const std::string socket = (root_ / "daemons" / "rec.sock").string();
  ASSERT_EQ(TerminalRecordingSession::AskOnceDecided(socket, held_session.Request(server.base_url())), "recording")
      << daemon.Text();
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return hub.Lines(held).size() == 4; }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  ASSERT_EQ(TerminalRecordingSession::AskOnceDecided(socket, finished_session.Request(server.base_url())), "recording")
      << daemon.Text();
  for (size_t sent = 3; sent <= 6; ++sent) {
    if (sent > 3) {
      std::ofstream(finished_session.transcript(), std::ios::app)
          << CopilotEventLine("assistant.message", "a-" + std::to_string(sent), R"({"content":"Still here."})") << "\n";
    }
    ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(finished).size() == sent; },
                                           testing_support::kDaemonEventLimit))
        << daemon.Text();
  }

  ASSERT_TRUE(
      daemon.WaitForLine("Recording " + finished + ": copilot transcript idle for >1m; ending session (idle_timeout)",
                         std::chrono::seconds(240)))
      << daemon.Text();
  EXPECT_TRUE(
      testing_support::WaitUntil([&] { return DrainCompleted(server, finished); }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_FALSE(DrainCompleted(server, held)) << daemon.Text();
  EXPECT_EQ(daemon.Text().find("Recording " + held + ": copilot transcript idle"), std::string::npos) << daemon.Text();
  // The held session is still recorded: the result of its call goes out.
  std::ofstream(held_session.transcript(), std::ios::app)
      << CopilotEventLine("tool.execution_complete", "t-2", R"({"toolCallId":"call-1","success":true})") << "\n";
  EXPECT_TRUE(
      testing_support::WaitUntil([&] { return hub.Lines(held).size() == 5; }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_FALSE(DrainCompleted(server, held)) << daemon.Text();
  Stop(daemon);
}

// Parked ends in the watcher directory that DRAV_WATCHER_DIR names.
TEST_F(CopilotEndsDaemonTest, AParkedEndGoesOutOnceItsTranscriptEndedOnAShutdown) {
  if (std::string unavailable = testing_support::DebugTicksUnavailable(); !unavailable.empty()) {
    GTEST_SKIP() << unavailable;
  }
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.auth().AcceptClientCredentials("machine-ends", "secret-ends");
  const fs::path watchers = root_ / "watch" / "dir";
  fs::create_directories(watchers);
  const fs::path transcript = root_ / "home" / ".copilot" / "session-state" / "s" / "events.jsonl";
  fs::create_directories(transcript.parent_path());
  std::ofstream(transcript) << CopilotEventLine("session.start", "run-1") << "\n"
                            << CopilotEventLine("session.shutdown", "end-1") << "\n";
  const std::string now = FormatRoundTripUtc(SystemClock().UtcNow());
  auto park = [&](const std::string& session, const std::string& body_session) {
    const std::string body = R"({"session_id":")" + body_session + R"(","hook_event_name":"session_end"})";
    std::string quoted;
    for (char c : body) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    std::ofstream(watchers / (session + ".copilot-pending-end.json"))
        << R"({"server":")" << server.base_url() << R"(","written_at":")" << now << R"(","transcript_path":")"
        << transcript.string() << R"(","run_id":"run-1","body":")" << quoted << R"(","nonce":"n-)" << session
        << R"("})";
    return body;
  };
  const std::string good_body = park(kCopilotEndsSession, kCopilotEndsSession);
  const std::string outside_body = park("sess-outside", "../x");
  std::ofstream(watchers / "sess-bad.copilot-pending-end.json") << "not json";
  // An earlier daemon recorded the span close of the outside end.
  std::string quoted_outside;
  for (char c : outside_body) quoted_outside += c == '"' ? std::string("\\\"") : std::string(1, c);
  std::ofstream(watchers / "sess-outside.span-close-pending")
      << R"({"server":")" << server.base_url() << R"(","end":")" << quoted_outside
      << R"(","delivered":false,"recorded_at":")" << now << R"(","run_id":"run-1"})";
  const std::set<fs::path> around_before = {fs::directory_iterator(root_ / "watch"), fs::directory_iterator()};

  DaemonProcessOptions options = testing_support::DrainingDaemonOptions(root_, server.base_url(), "ends");
  options.env["DRAV_WATCHER_DIR"] = watchers.string();
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.WaitForLine("[drav] dropping pending Copilot end for sess-bad: the record is unreadable",
                                 testing_support::kDaemonEventLimit))
      << daemon.Text();
  ASSERT_TRUE(
      daemon.WaitForLine("[drav] dropping pending Copilot end for sess-outside: its body names another session, ../x",
                         testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !fs::exists(watchers / "sess-bad.copilot-pending-end.json"); }))
      << daemon.Text();

  const fs::path marker = watchers / (std::string(kCopilotEndsSession) + ".span-close-pending");
  bool saw_delivered = false;
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        if (CopilotEndsText(marker).find("\"delivered\":true") != std::string::npos) saw_delivered = true;
        return saw_delivered && !fs::exists(marker);
      },
      std::chrono::seconds(90)))
      << daemon.Text();
  std::set<std::string> bodies;
  for (const test_server::IngestRequest& post : CopilotEndPosts(server)) bodies.insert(post.body);
  EXPECT_EQ(bodies, (std::set<std::string>{good_body}));
  EXPECT_FALSE(fs::exists(watchers / (std::string(kCopilotEndsSession) + ".copilot-pending-end.json")));
  EXPECT_FALSE(fs::exists(watchers / "sess-outside.copilot-pending-end.json"));
  EXPECT_FALSE(fs::exists(watchers / "sess-outside.span-close-pending"));
  // No lock file is left; nothing was made beside the directory.
  EXPECT_FALSE(fs::exists(watchers / (std::string(kCopilotEndsSession) + ".copilot-pending-end.lock")));
  EXPECT_FALSE(fs::exists(watchers / "sess-outside.copilot-pending-end.lock"));
  EXPECT_FALSE(fs::exists(watchers / "sess-bad.copilot-pending-end.lock"));
  const std::set<fs::path> around_after = {fs::directory_iterator(root_ / "watch"), fs::directory_iterator()};
  EXPECT_EQ(around_after, around_before);
  EXPECT_FALSE(fs::exists(root_ / "watch" / "x.span-close-pending"));
  Stop(daemon);
}

}  // namespace
}  // namespace drav
