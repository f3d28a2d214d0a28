// The recorder through the built daemon against the loopback test server,
// with DRAV_DAEMON_RECORDING=1 and a scratch home: the control connection
// asks whether the server records, and opens no recording connection of its
// own; a terminal session handed over on the control socket is recorded over
// a second WebSocket, and when its process dies the daemon posts the
// session's end to the server's hook once, spooling it when the server
// cannot take it.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/control/recording_messages.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/terminal_recording_session.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;
namespace fs = std::filesystem;

constexpr char kTerminalSessionId[] = "0d7e5c1a9b3f4e2d8c6a1b2c3d4e5f60";

class RecordingDaemonTest : public testing_support::ScratchDirTest {
 protected:
  fs::path ClaudeHome() const { return root_ / "home" / ".claude"; }
  std::string Socket() const { return (root_ / "daemons" / "rec.sock").string(); }
};

// The "WatcherDetach" calls of the connection `connection_id`.
std::vector<signalr::HubMessage> DetachesOn(const test_server::ServerRecords& records,
                                            const std::string& connection_id) {
  std::vector<signalr::HubMessage> detaches;
  for (const test_server::ReceivedMessage& received : records.messages) {
    if (received.connection_id == connection_id && received.message.target == "WatcherDetach") {
      detaches.push_back(received.message);
    }
  }
  return detaches;
}

TEST_F(RecordingDaemonTest, ATerminalSessionWhoseProcessDiesHasItsEndPostedAndSpooledOn503) {
  fs::create_directories(ClaudeHome());
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  const std::string end_path = "/hooks/session-end/claude";
  server.transcript_ingest().SetHookReply(end_path, 503);
  DaemonProcess daemon({.args = {"--name", "rec"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()},
                                                                 {"DRAV_DAEMON_RECORDING", "1"},
                                                                 {"CLAUDE_CONFIG_DIR", ClaudeHome().string()},
                                                                 {"DRAV_WATCHER_DIR", std::nullopt}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'rec'", std::chrono::seconds(60))) << daemon.Text();

  // The control connection asks whether the server records with a detach
  // of a random session: ["<32 lower-case hex>", null]. Until a recorder
  // connects, it is the daemon's only WebSocket.
  ASSERT_TRUE(server.WaitFor([](const test_server::ServerRecords& records) { return !records.messages.empty(); },
                             std::chrono::seconds(10)));
  const std::string control = server.Records().messages.front().connection_id;
  ASSERT_TRUE(server.WaitFor(
      [&](const test_server::ServerRecords& records) { return !DetachesOn(records, control).empty(); },
      std::chrono::seconds(30)))
      << daemon.Text();
  const signalr::HubMessage probe = DetachesOn(server.Records(), control).front();
  ASSERT_EQ(probe.arguments.size(), 2u);
  const std::string& id = probe.arguments[0];
  EXPECT_TRUE(id.size() == 34 && id.front() == '"' && id.back() == '"' &&
              id.find_first_not_of("0123456789abcdef", 1) == 33)
      << id;
  EXPECT_EQ(probe.arguments[1], "null");
  EXPECT_EQ(server.Records().upgrades.size(), 1u);
  testing_support::TerminalRecordingSession session(root_, kTerminalSessionId,
                                                    {R"({"type":"user","message":{"role":"user","content":"hello"}})"});
  const RecordTerminalSourceDto request = session.Request(server.base_url());
  // "not_yet" until the server has said that it records.
  std::string answer;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    answer = testing_support::TerminalRecordingSession::Ask(Socket(), request);
    return answer != "not_yet";
  })) << daemon.Text();
  ASSERT_EQ(answer, "recording") << daemon.Text();
  const fs::path claim = root_ / "config" / "watchers" / (std::string(kTerminalSessionId) + ".claim");
  std::ifstream claimed(claim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(claimed), {}), "terminal\nrec");
  // The recorder sent the transcript's line over the recording hub.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !hub.Lines(kTerminalSessionId).empty(); })) << daemon.Text();
  // ... over a second WebSocket of its own, which announced the source.
  const test_server::ServerRecords records = server.Records();
  EXPECT_EQ(records.upgrades.size(), 2u);
  bool announced = false;
  for (const test_server::ReceivedMessage& received : records.messages) {
    if (received.message.target != "WatcherConnect") continue;
    announced = true;
    EXPECT_NE(received.connection_id, control);
  }
  EXPECT_TRUE(announced);

  // Real time: the built daemon's fifteen seconds between the exit and the end's post are the subject.
  session.EndProgram();
  ASSERT_TRUE(daemon.WaitForLine("has exited; finishing its recording", std::chrono::seconds(30))) << daemon.Text();
  const auto exit_seen = SystemClock().SteadyNow();
  ASSERT_TRUE(daemon.WaitForLine("session-end POST returned HTTP 503; spooled for the next drain",
                                 std::chrono::seconds(90)))
      << daemon.Text();
  EXPECT_GE(SystemClock().SteadyNow() - exit_seen, std::chrono::seconds(14));
  bool posted = false;
  for (const test_server::IngestRequest& received : server.transcript_ingest().Requests()) {
    if (received.path != end_path) continue;
    posted = true;
    EXPECT_NE(received.body.find(std::string("\"session_id\":\"") + kTerminalSessionId + "\""), std::string::npos);
    EXPECT_NE(received.body.find("\"reason\":\"parent_exited\""), std::string::npos) << received.body;
    EXPECT_NE(received.body.find("\"hook_event_name\":\"session_end\""), std::string::npos);
  }
  EXPECT_TRUE(posted);
  // The spooled end waits in the hook spool; the claim and list are gone.
  bool spooled = false;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "config" / "spool")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    const std::string text(std::istreambuf_iterator<char>(in), {});
    if (text.find("session-end/claude") != std::string::npos) spooled = true;
  }
  EXPECT_TRUE(spooled);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !fs::exists(claim); })) << daemon.Text();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

// With recording off, each handed session is refused, and the log says why
// once for each of them, however often its hook asks again.
TEST_F(RecordingDaemonTest, WithRecordingOffEachRefusedSessionIsLoggedOnceWithTheReason) {
  fs::create_directories(ClaudeHome());
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon({.args = {"--name", "rec"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()},
                                                                 {"DRAV_DAEMON_RECORDING", std::nullopt},
                                                                 {"CLAUDE_CONFIG_DIR", ClaudeHome().string()},
                                                                 {"DRAV_WATCHER_DIR", std::nullopt}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'rec'", std::chrono::seconds(60))) << daemon.Text();
  constexpr char kOther[] = "5b1f0e2a3c4d4e5f8a9b0c1d2e3f4a5b";
  testing_support::TerminalRecordingSession first(root_, kTerminalSessionId, {R"({"type":"user"})"});
  testing_support::TerminalRecordingSession second(root_, kOther, {R"({"type":"user"})"});
  const std::string why = ", which this daemon won't record: recording is off (DRAV_DAEMON_RECORDING is not set)";
  for (int ask = 0; ask < 3; ++ask) {
    EXPECT_EQ(testing_support::TerminalRecordingSession::Ask(Socket(), first.Request(server.base_url())), "refused");
  }
  EXPECT_EQ(testing_support::TerminalRecordingSession::Ask(Socket(), second.Request(server.base_url())), "refused");
  ASSERT_TRUE(daemon.WaitForLine(std::string(kOther) + why)) << daemon.Text();
  size_t first_lines = 0;
  for (const std::string& line : daemon.Lines()) {
    if (line.find(std::string(kTerminalSessionId) + why) != std::string::npos) ++first_lines;
  }
  EXPECT_EQ(first_lines, 1u) << daemon.Text();
}

}  // namespace
}  // namespace drav
