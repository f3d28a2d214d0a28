// A Mistral Vibe session recorded by the built daemon from its unified
// session store: the terminal hook hands over the session's live transcript
// (with its ".source" file naming the store, as the command-line tool's hook
// writes it), and before each drain the daemon appends the store's completed
// entries to it, once each, the newest new assistant message stamped with
// the usage growth. The server receives those lines. A child session the
// store names gets a live transcript of its own and one subagent start.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

// Builds one store entry as the exact text the test later expects back, so key order and spacing
// matter. An empty role leaves its key out: VibeDaemonEntry("r1", "reasoning") gives
// {"id":"r1","type":"reasoning","content":"text of r1"}.
std::string VibeDaemonEntry(const std::string& id, const std::string& type, const std::string& role = "") {
  return R"({"id":")" + id + R"(","type":")" + type + "\"" + (role.empty() ? "" : R"(,"role":")" + role + "\"") +
         R"(,"content":"text of )" + id + R"("})";
}

// Wraps one or more comma-joined operations in a single journal line. The newline at the end lets
// a later delta be appended to the same file as a line of its own.
std::string VibeDaemonDelta(const std::string& ops) {
  return R"({"type":"projection_delta","payload":{"delta":[)" + ops + "]}}\n";
}

std::string VibeDaemonAppend(const std::string& entry) { return R"({"op":"append_entry","entry":)" + entry + "}"; }

// Reads a file without its line ends. A file that cannot be opened gives an empty vector, so a
// missing transcript shows up as a failed comparison.
std::vector<std::string> VibeDaemonFileLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class MistralVibeRecordingDaemonTest : public testing_support::ScratchDirTest {};

TEST_F(MistralVibeRecordingDaemonTest, TheStoresCompletedEntriesReachTheServerOnceEachWithTheUsageStamp) {
  const std::string session = "e1a2b3c4d5e6477889900aabbccddeef";
  // The child session's store is later made beside this directory, through store.parent_path().
  const fs::path store = root_ / "home" / ".vibe" / "logs" / "session" / "unified" / session;
  const fs::path live = root_ / "config" / "mistral-vibe" / (session + ".jsonl");
  fs::create_directories(store / "journal");
  // No usage comes before this, so the growth the daemon stamps equals these totals: 120, 30 and
  // 8.
  const std::string usage =
      R"({"op":"set_envelope","state":{"session":{"tokenUsage":{"inputTokens":120,"outputTokens":30,"cachedInputTokens":8}}}})";
  // One delta carries four entries and the usage. The temporary stream closes at the end of the
  // statement, so the journal is complete on disk before the daemon starts.
  std::ofstream(store / "journal" / "1.jsonl")
      << VibeDaemonDelta(VibeDaemonAppend(VibeDaemonEntry("u1", "message", "user")) + "," +
                         VibeDaemonAppend(VibeDaemonEntry("r1", "reasoning")) + "," +
                         VibeDaemonAppend(VibeDaemonEntry("a1", "message", "assistant")) + "," +
                         VibeDaemonAppend(VibeDaemonEntry("n1", "notice")) + "," + usage);
  fs::create_directories(live.parent_path());
  // The first line names the store and the second the model, which comes back as "model" in the
  // usage stamp.
  std::ofstream(live.string() + ".source") << store.string() << "\ndevstral-2\n";

  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  // The answer for the child's announcement is set before the daemon runs, so the first post is
  // already accepted.
  server.subagent_start().Script({.status = 200, .body = "{}"});
  test_server::TestRecordingHub hub(server);
  // With raw batches the hub holds each line as text, which can be compared directly with the live
  // transcript.
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  // The transcript is given no lines of its own: the entries expected in it below come from the
  // store.
  TerminalRecordingSession terminal(root_, session, TerminalTranscript("mistral-vibe", live, {}));
  DaemonProcess daemon(testing_support::RecordingDaemonOptions(root_, server.base_url(), "rec"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'rec'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  const RecordTerminalSourceDto request = terminal.Request(server.base_url());
  ASSERT_EQ(TerminalRecordingSession::AskOnceDecided((root_ / "daemons" / "rec.sock").string(), request), "recording")
      << daemon.Text();

  // Of the four entries u1, r1 and a1 arrive, and the notice n1 does not. The wait asks for
  // exactly three, so a fourth line that stayed would make it time out.
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return hub.Lines(session).size() == 3; }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  // Starts with a comma because it continues an entry whose last brace was cut off. Its three
  // closing braces end "cumulative", "dravUsage" and the entry itself.
  const std::string stamp =
      R"(,"dravUsage":{"inputTokens":120,"outputTokens":30,"cachedInputTokens":8,"model":"devstral-2","cumulative":{"inputTokens":120,"outputTokens":30,"cachedInputTokens":8}}})";
  std::vector<std::string> received;
  for (const auto& [number, line] : hub.Lines(session)) received.push_back(line);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], VibeDaemonEntry("u1", "message", "user"));
  EXPECT_EQ(received[1], VibeDaemonEntry("r1", "reasoning"));
  const std::string assistant = VibeDaemonEntry("a1", "message", "assistant");
  EXPECT_EQ(received[2], assistant.substr(0, assistant.size() - 1) + stamp);
  // The live file must hold the same three lines, so the stamp is part of what is written to it
  // and not added only on the way to the server.
  EXPECT_EQ(VibeDaemonFileLines(live), received);

  // The vendor rewrites a written entry and adds an effect that spawns a
  // child session: only the new entry is appended and sent, and the child,
  // whose store lies beside the parent's, is announced once.
  const fs::path child_store = store.parent_path() / "child-AB12";
  fs::create_directories(child_store / "journal");
  // The child's journal is written before the parent's effect names the child, so the store is
  // there to read when the daemon meets the effect.
  std::ofstream(child_store / "journal" / "1.jsonl")
      << VibeDaemonDelta(VibeDaemonAppend(VibeDaemonEntry("c1", "message", "user")));
  const std::string effect =
      R"({"id":"e1","type":"effect","detail":{"toolName":"task","childSessionId":"child-AB12","input":{"agent":"explorer"}}})";
  // Opened for appending, so the first delta stays in place. The replacement of u1 must add no
  // line, and the effect alone takes the count from three to four.
  std::ofstream(store / "journal" / "1.jsonl", std::ios::app)
      << VibeDaemonDelta(R"({"op":"replace_entry","id":"u1","entry":)" + VibeDaemonEntry("u1", "message", "user") +
                         R"(},)" + VibeDaemonAppend(effect));
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return hub.Lines(session).size() == 4; }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  // The last key is the highest line number. The effect arrives as written, without a usage stamp.
  EXPECT_EQ(hub.Lines(session).rbegin()->second, effect);
  EXPECT_EQ(VibeDaemonFileLines(live).size(), 4u);
  // The child session "child-AB12" appears as "ab12", without its prefix and in lower case. The
  // same form is used in its file name and in the hook's agent_id.
  ASSERT_TRUE(daemon.WaitForLine("Mistral Vibe subagent ab12 registered + child watcher spawned",
                                 testing_support::kDaemonEventLimit))
      << daemon.Text();
  const fs::path child_live = live.parent_path() / (session + "-ab12.jsonl");
  EXPECT_EQ(VibeDaemonFileLines(child_live), std::vector<std::string>{VibeDaemonEntry("c1", "message", "user")});
  const auto starts = server.subagent_start().Requests();
  ASSERT_EQ(starts.size(), 1u);
  // The agent type "explorer" comes from the "agent" in the effect's input. The body is compared
  // as text, so the order of its keys counts too.
  EXPECT_EQ(starts[0].body, R"({"hook_event_name":"subagent_start","session_id":")" + session +
                                R"(","agent_id":"ab12","agent_type":"explorer","transcript_path":")" +
                                child_live.string() + R"(","cwd":""})");
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  // Both counts are taken again after the exit, so a line or an announcement repeated during
  // shutdown would be seen.
  EXPECT_EQ(hub.Lines(session).size(), 4u);
  EXPECT_EQ(server.subagent_start().Requests().size(), 1u);
}

}  // namespace
}  // namespace drav
