// A Muse session recorded by the built daemon from its log, handed over by
// the terminal hook: a subagent whose log lies beside the parent's is
// announced to the server once, and the daemon, which starts no recorder for
// a scan's child, is asked for one once: its answer stands at later drains.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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

class MuseRecordingDaemonTest : public testing_support::ScratchDirTest {};

// Counts matches that do not overlap, as each search starts after the last match: "aa" is found
// twice in "aaaa". The part must not be empty, or the search would stay at one position and never
// end.
size_t Occurrences(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST_F(MuseRecordingDaemonTest, AChildLogBesideTheParentsIsAnnouncedOnceAndItsRecorderAskedForOnce) {
  const std::string session = "5d0c4e2a9b8f4c1d8e7f6a5b4c3d2e1f";
  // The directory and the log's record use the child's id as written here, with dashes and
  // capitals. The daemon reports it as the 32 lower-case digits of child_digits, so the test needs
  // both forms.
  const std::string child = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  const std::string child_digits = "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d";
  const fs::path data = root_ / "home" / ".local" / "share";
  const fs::path parent = data / "muse" / "sessions" / "2026" / "12" / "31" / session / "session.jsonl";
  // The child's log lies under the parent's own directory, in "subagent" and then the child's id.
  // That is where the daemon finds it from the id alone, since no record holds the path.
  const fs::path child_log = parent.parent_path() / "subagent" / child / "session.jsonl";
  fs::create_directories(child_log.parent_path());
  // Written before the daemon starts, so the child can be announced as soon as the parent's
  // records name it.
  std::ofstream(child_log) << R"({"payload":{"record":{"kind":"turn_started"}}})"
                           << "\n";
  // The two records are joined by subagent_id "s1": the first gives the role "reviewer", the
  // second the child's session id. The announcement needs both.
  const std::vector<std::string> lines = {
      R"({"payload":{"record":{"kind":"spawn_accepted","subagent_id":"s1","role":"reviewer"}}})",
      R"({"payload":{"record":{"kind":"child_session_bound","subagent_id":"s1","child_session_id":")" + child +
          R"("}}})"};

  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.subagent_start().Script({.status = 200, .body = "{}"});
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  TerminalRecordingSession terminal(root_, session, TerminalTranscript("muse", parent, lines));
  // XDG_DATA_HOME points at the directory that holds the parent's log. The daemon looks for Muse
  // sessions there and would refuse a log outside it, as the next test shows.
  DaemonProcess daemon(testing_support::RecordingDaemonOptions(
      root_, server.base_url(), "rec",
      {{"XDG_DATA_HOME", data.string()}, {"XDG_CONFIG_HOME", (root_ / "home" / ".config").string()}}));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'rec'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  const RecordTerminalSourceDto request = terminal.Request(server.base_url());
  ASSERT_EQ(TerminalRecordingSession::AskOnceDecided((root_ / "daemons" / "rec.sock").string(), request), "recording")
      << daemon.Text();

  const std::string registered = "Muse subagent " + child_digits + " (reviewer) registered + child watcher spawned";
  ASSERT_TRUE(daemon.WaitForLine(registered, testing_support::kDaemonEventLimit)) << daemon.Text();
  const auto starts = server.subagent_start().Requests();
  // The line waited for above says the child is registered, so its post has already been answered
  // by now.
  ASSERT_EQ(starts.size(), 1u);
  // The hook names the child's log by its canonical path, so the expected text resolves it as
  // well. Otherwise a scratch directory reached through a symbolic link would not match.
  EXPECT_EQ(starts[0].body, R"({"hook_event_name":"subagent_start","session_id":")" + session + R"(","agent_id":")" +
                                child_digits + R"(","agent_type":"reviewer","transcript_path":")" +
                                fs::canonical(child_log).string() + R"(","cwd":""})");
  // The parent's own two lines are recorded as well as scanned for subagents.
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return hub.Lines(session).size() == 2; }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  // A later drain neither posts the hook again nor asks the host again.
  std::ofstream(parent, std::ios::app) << R"({"payload":{"record":{"kind":"turn_started"}}})"
                                       << "\n";
  // The third line reaching the server shows that a later drain has run. Without this wait the
  // counts below could be taken before there was a chance to repeat anything.
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return hub.Lines(session).size() == 3; }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_EQ(server.subagent_start().Requests().size(), 1u);
  // The recorder's name is the session id, a dash and the child's digits. The request is counted
  // in the daemon's whole output so far, so one made again at the later drain would give two.
  EXPECT_EQ(Occurrences(daemon.Text(), "A scan asked for a recorder for " + session + "-" + child_digits), 1u)
      << daemon.Text();
  EXPECT_EQ(Occurrences(daemon.Text(), registered), 1u);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  // Checked once more after the exit, to cover the drains up to the daemon's end.
  EXPECT_EQ(server.subagent_start().Requests().size(), 1u);
}

// A Muse log outside this daemon's Muse sessions is refused at the
// hand-over.
TEST_F(MuseRecordingDaemonTest, ALogOutsideTheMuseSessionsIsRefused) {
  const std::string session = "5d0c4e2a9b8f4c1d8e7f6a5b4c3d2e1f";
  // The file name and the session directory fit the session. Only the place is wrong, as it is not
  // under the XDG_DATA_HOME given to the daemon below.
  const fs::path elsewhere = root_ / "elsewhere" / session / "session.jsonl";
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  TerminalRecordingSession terminal(root_, session, TerminalTranscript("muse", elsewhere, {"{}"}));
  DaemonProcess daemon(testing_support::RecordingDaemonOptions(
      root_, server.base_url(), "rec", {{"XDG_DATA_HOME", (root_ / "home" / ".local" / "share").string()}}));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'rec'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  std::string answer;
  // Asks again while the daemon answers "not_yet". The answer is kept outside the lambda, so the
  // check below sees the one that ended the wait.
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    answer =
        TerminalRecordingSession::Ask((root_ / "daemons" / "rec.sock").string(), terminal.Request(server.base_url()));
    return answer != "not_yet";
  })) << daemon.Text();
  EXPECT_EQ(answer, "refused") << daemon.Text();
  // The logged reason tells this refusal apart from one made on other grounds.
  EXPECT_TRUE(daemon.WaitForLine("it is not the log of that session under this daemon's Muse sessions",
                                 testing_support::kDaemonEventLimit))
      << daemon.Text();
}

}  // namespace
}  // namespace drav
