// VS Code Copilot chats through the built daemon, with VS Code's workspace
// storage in a scratch XDG configuration folder.
// - A local chat whose log holds a completed request with tokens and credits
//   and a custom title: the batches carry the request's usage line at
//   1500000001 + slot and its credits line at 1700000001 + slot, neither sent
//   again once acknowledged, and the harness title post carries the title.
// - A Copilot CLI session moved from a local chat whose log holds its first
//   prompt at the same millisecond: the marker line, numbered 1500000000,
//   follows the resume line in the batch.
// - A Copilot CLI session whose workspace.yaml name first only repeats the
//   start of its first prompt, then is one the person gave: only the given
//   name reaches the server as the session's title.

#include <signal.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/clock.h"
#include "core/base/round_trip_time.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/terminal_recording_session.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"
#include "tools/test_server/test_session_links.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::IsolatedDaemonEnvironment;
using testing_support::TerminalRecordingSession;
using testing_support::TerminalTranscript;

constexpr char kVsCodeChatSession[] = "5a6b7c8d9e0f41a2b3c4d5e6f7a8b9c0";
// The same id as kVsCodeChatSession, with dashes after 8, 12, 16 and 20 digits. VS Code's files
// use this form, while the daemon and the server use the one without.
constexpr char kVsCodeChatFile[] = "5a6b7c8d-9e0f-41a2-b3c4-d5e6f7a8b9c0";
constexpr char kMovedCliSession[] = "7d8e9f0a1b2c43d4e5f60718293a4b5c";
constexpr char kNamedCliSession[] = "0c1d2e3f4a5b46c7d8e9f0a1b2c3d4e5";

// Works out the slot apart from the daemon, so a change to the daemon's numbering shows up as a
// missing line. The first four bytes of the canonical digest are read lowest byte first, the same
// on any machine: bytes 00 00 00 ff give 4278190080, and the remainder by 200000000 is 78190080.
// Slots run from 0 to 199999999, so usage numbers end at 1700000000, just below the first credits
// number, and both ranges fit an int32_t.
int32_t VsCodeUsageSlot(std::string_view request_id) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(request_id.data(), request_id.size()));
  const uint32_t value = uint32_t{canonical.digest[0]} | uint32_t{canonical.digest[1]} << 8 |
                         uint32_t{canonical.digest[2]} << 16 | uint32_t{canonical.digest[3]} << 24;
  return static_cast<int32_t>(value % 200000000);
}

// Puts `data` in as it stands, so it must already be valid JSON. The line carries no newline; a
// test that appends to a transcript adds its own.
std::string VsCodeChatLine(std::string_view type, std::string_view data) {
  return R"({"type":")" + std::string(type) + R"(","timestamp":")" + FormatRoundTripUtc(SystemClock().UtcNow()) +
         R"(","data":)" + std::string(data) + "}";
}

class CopilotVsCodeChatsDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // Both folders are redirected into the scratch directory, so the daemon reads the chats laid out
  // by the test and not those of the person running it. Workspace() has to stay below the same
  // "xdg" folder.
  DaemonProcessOptions Options(const test_server::TestHubServer& server) const {
    return testing_support::RecordingDaemonOptions(
        root_, server.base_url(), "rec",
        {{"XDG_CONFIG_HOME", (root_ / "xdg").string()}, {"COPILOT_HOME", (root_ / "home" / ".copilot").string()}});
  }
  fs::path Workspace() const { return root_ / "xdg" / "Code" / "User" / "workspaceStorage" / "ws-1"; }
  // Hands the session over and waits for the daemon to record it.
  void Record(DaemonProcess& daemon, const TerminalRecordingSession& session, const std::string& server_url) {
    // A failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to end the test as well. Registration is awaited first because the request goes to the
    // daemon's socket.
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'rec'", testing_support::kDaemonConnectLimit))
        << daemon.Text();
    const RecordTerminalSourceDto request = session.Request(server_url);
    ASSERT_EQ(TerminalRecordingSession::AskOnceDecided((root_ / "daemons" / "rec.sock").string(), request), "recording")
        << daemon.Text();
  }
  static void Stop(DaemonProcess& daemon) {
    // An orderly exit is part of each test: anything but status 0 within 60 seconds fails it and
    // prints the daemon's output.
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  }
};

// Follows one chat from VS Code's own log to the server. The log is written before the daemon
// starts, and the transcript's three lines take the numbers 0 to 2, far below the derived ones.
TEST_F(CopilotVsCodeChatsDaemonTest, ALocalChatsUsageAndTitleReachTheServer) {
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  const fs::path workspace = Workspace();
  const fs::path transcript =
      workspace / "GitHub.copilot-chat" / "transcripts" / (std::string(kVsCodeChatFile) + ".jsonl");
  fs::create_directories(workspace / "chatSessions");
  std::ofstream(workspace / "chatSessions" / (std::string(kVsCodeChatFile) + ".jsonl"))
      << R"({"kind":0,"v":{"sessionId":")" << kVsCodeChatFile << R"(","customTitle":"Tidy the parser","requests":[)"
      << R"({"requestId":"req-1","modelState":{"value":1},"completionTokens":42,"copilotCredits":0.5,)"
      << R"("result":{"metadata":{"resolvedModel":"gpt-5"}}}]}})" << "\n";
  TerminalRecordingSession session(
      root_, kVsCodeChatSession,
      TerminalTranscript("copilot", transcript,
                         {VsCodeChatLine("session.start", "{}"),
                          VsCodeChatLine("user.message", R"({"content":"tidy the parser"})"),
                          VsCodeChatLine("assistant.message", R"({"content":"Done."})")}));
  DaemonProcess daemon(Options(server));
  ASSERT_NO_FATAL_FAILURE(Record(daemon, session, server.base_url()));

  const int32_t usage_number = 1500000001 + VsCodeUsageSlot("req-1");
  const int32_t credits_number = 1700000001 + VsCodeUsageSlot("req-1");
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        // One copy of the lines per poll, so both numbers are looked up in the same state.
        const auto lines = hub.Lines(kVsCodeChatSession);
        return lines.contains(usage_number) && lines.contains(credits_number);
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  auto lines = hub.Lines(kVsCodeChatSession);
  EXPECT_NE(lines[usage_number].find(R"("type":"session.usage_record")"), std::string::npos) << lines[usage_number];
  EXPECT_NE(lines[usage_number].find(R"("usage":{"model":"gpt-5","outputTokens":42})"), std::string::npos)
      << lines[usage_number];
  // The log's 0.5 credits come out in billionths: 0.5 * 1000000000 = 500000000.
  EXPECT_NE(lines[credits_number].find(R"("data":{"requestId":"req-1","totalNanoAiu":500000000})"), std::string::npos)
      << lines[credits_number];

  // Another turn: its lines go out, the acknowledged usage lines do not.
  std::ofstream(transcript, std::ios::app) << VsCodeChatLine("user.message", R"({"content":"and the tests"})") << "\n";
  // Lines count from 0, so number 3 is the one just appended. Its arrival shows that the daemon
  // sent again after the usage lines, which is when a repeat of them would turn up as a duplicate.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(kVsCodeChatSession).contains(3); },
                                         testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_EQ(hub.Report(kVsCodeChatSession).duplicates, std::vector<int32_t>{}) << daemon.Text();
  // Four transcript lines plus the usage line and the credits line.
  EXPECT_EQ(hub.Lines(kVsCodeChatSession).size(), 6u);

  // Titles are posted apart from the line batches, so having the lines does not mean the title has
  // arrived; it needs its own wait.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        for (const test_server::SideWorkRequest& post : server.session_links().HarnessTitles()) {
          if (post.body.find("Tidy the parser") != std::string::npos) return true;
        }
        return false;
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  Stop(daemon);
}

// The link between the two sessions rests on the project folder, the prompt text and the prompt's
// time. The test makes all three agree, with differences in spelling only for the folder.
TEST_F(CopilotVsCodeChatsDaemonTest, AMovedChatsMarkerFollowsItsResumeLine) {
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  const fs::path project = root_ / "work" / "Proj";
  fs::create_directories(project);
  // The local chat, in a workspace open on the project (named with other
  // letter case), whose first prompt went out at 09:30:05.120.
  fs::create_directories(Workspace() / "chatSessions");
  // Besides the letter case, this folder ends in a slash that the transcript's cwd lacks, so the
  // two must still count as the same project.
  std::ofstream(Workspace() / "workspace.json") << R"({"folder":"file://)" << (root_ / "work" / "proj/").string()
                                                << R"("})";
  // The timestamp is in milliseconds: 1740787200 s is midnight UTC on 2025-03-01, and 34205.120 s
  // later is 09:30:05.120, the time of the user.message in the transcript below.
  std::ofstream(Workspace() / "chatSessions" / (std::string(kVsCodeChatFile) + ".jsonl"))
      << R"({"kind":0,"v":{"sessionId":")" << kVsCodeChatFile << R"(","requests":[)"
      << R"({"requestId":"r1","timestamp":1740821405120,"message":{"text":"port the parser"}}]}})" << "\n";
  const std::string resume =
      R"({"type":"session.resume","id":"resume-1","timestamp":"2025-03-01T09:31:00.000Z","data":{}})";
  const fs::path transcript =
      root_ / "home" / ".copilot" / "session-state" / kMovedCliSession / "events.jsonl";
  // The resume line is fourth and so has number 3. The prompt and answer before it keep times
  // earlier than the session's start at 09:31:00, as they were said in the local chat.
  TerminalRecordingSession session(
      root_, kMovedCliSession,
      TerminalTranscript(
          "copilot", transcript,
          {R"({"type":"session.start","timestamp":"2025-03-01T09:31:00.000Z","data":{"producer":"vscode-copilot-migration","startTime":"2025-03-01T09:31:00.000Z","context":{"cwd":")" +
               project.string() + R"("}}})",
           R"({"type":"user.message","timestamp":"2025-03-01T09:30:05.120Z","data":{"content":"port the parser"}})",
           R"({"type":"assistant.message","timestamp":"2025-03-01T09:30:09.000Z","data":{"content":"Ported."}})",
           resume,
           VsCodeChatLine("user.message", R"({"content":"now the tests"})"),
           VsCodeChatLine("assistant.message", R"({"content":"Done."})")}));
  DaemonProcess daemon(Options(server));
  ASSERT_NO_FATAL_FAILURE(Record(daemon, session, server.base_url()));

  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(kMovedCliSession).contains(1500000000); },
                                         testing_support::kDaemonEventLimit))
      << daemon.Text();
  std::optional<std::vector<int32_t>> carrying;
  for (const std::vector<int32_t>& numbers : hub.BatchLineNumbers(kMovedCliSession)) {
    if (std::find(numbers.begin(), numbers.end(), 1500000000) != numbers.end()) carrying = numbers;
  }
  ASSERT_TRUE(carrying);
  const auto marker = std::find(carrying->begin(), carrying->end(), 1500000000);
  // Without this check, a marker at the head of its batch would make the next line read before the
  // start of the vector.
  ASSERT_NE(marker, carrying->begin());
  EXPECT_EQ(*(marker - 1), 3) << "the marker follows the resume line";
  const std::string line = hub.Lines(kMovedCliSession)[1500000000];
  EXPECT_NE(line.find(R"("type":"drav.vscode_moved_from")"), std::string::npos) << line;
  // The marker takes the resume line's time and not the time of its own sending, so it also sorts
  // beside that line by timestamp.
  EXPECT_NE(line.find(R"("timestamp":"2025-03-01T09:31:00.000Z")"), std::string::npos) << line;
  EXPECT_NE(line.find(std::string(R"("data":{"sessionId":")") + kVsCodeChatFile + "\"}"), std::string::npos) << line;
  EXPECT_EQ(hub.Report(kMovedCliSession).duplicates, std::vector<int32_t>{});
  Stop(daemon);
}

// The first name has extra spaces and ends in an ellipsis, while the prompt has single spaces and
// goes on. It counts as an echo only if spacing is evened out and the ellipsis ignored before it
// is compared with the prompt's start.
TEST_F(CopilotVsCodeChatsDaemonTest, ACliSessionsGivenNameReachesTheServerAndAPromptEchoDoesNot) {
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  const fs::path folder = root_ / "home" / ".copilot" / "session-state" / kNamedCliSession;
  fs::create_directories(folder);
  // The CLI's own name at first: the prompt's start, cut with an ellipsis.
  std::ofstream(folder / "workspace.yaml") << "cwd: " << root_.string() << "\n"
                                           << "name: \"Port the   parser to\xE2\x80\xA6\"\n";
  TerminalRecordingSession session(
      root_, kNamedCliSession,
      TerminalTranscript("copilot", folder / "events.jsonl",
                         {VsCodeChatLine("session.start", "{}"),
                          VsCodeChatLine("user.message", R"({"content":"Port the parser to Rust, keep the tests"})"),
                          VsCodeChatLine("assistant.message", R"({"content":"Ported."})")}));
  DaemonProcess daemon(Options(server));
  ASSERT_NO_FATAL_FAILURE(Record(daemon, session, server.base_url()));
  // Waits until the first turn is through while the echoed name is still in the file. Renaming
  // sooner could let the daemon miss that name, and the last check would then prove nothing.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return hub.Lines(kNamedCliSession).size() == 3; },
                                         testing_support::kDaemonEventLimit))
      << daemon.Text();

  // The person names the session; the next turn's drain reads it.
  const fs::path renamed = folder / "workspace.yaml.new";
  // Written under another name and then moved into place, so the daemon reads either the old file
  // or the whole new one. The temporary stream is closed at the end of this statement, before the
  // rename.
  std::ofstream(renamed) << "cwd: " << root_.string() << "\nname: Parser port\nuser_named: true\n";
  fs::rename(renamed, folder / "workspace.yaml");
  std::ofstream(folder / "events.jsonl", std::ios::app)
      << VsCodeChatLine("user.message", R"({"content":"now the docs"})") << "\n";
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        for (const test_server::SideWorkRequest& post : server.session_links().HarnessTitles()) {
          if (post.body.find("Parser port") != std::string::npos) return true;
        }
        return false;
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  // Checked after the given name has arrived, so it covers the titles posted up to then. The
  // search minds letter case, and "Parser port" does not contain "Port the", so the right title
  // cannot trip it.
  for (const test_server::SideWorkRequest& post : server.session_links().HarnessTitles()) {
    EXPECT_EQ(post.body.find("Port the"), std::string::npos) << post.body;
  }
  Stop(daemon);
}

}  // namespace
}  // namespace drav
