// The title Cursor keeps for a chat, recorded by the built daemon: the
// chat's meta.json in Cursor's chats folder is read as the session is
// drained, and its title, once a person gives one, reaches the server as
// the session's harness title; Cursor's placeholder and other chats' titles
// never do.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon_process.h"
#include "tests/support/recording_daemon_test.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/terminal_recording_session.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::TerminalRecordingSession;
using testing_support::TerminalTranscript;

std::string CursorTitleLine(std::string_view role, std::string_view text) {
  return R"({"role":")" + std::string(role) + R"(","message":{"content":[{"type":"text","text":")" + std::string(text) +
         R"("}]}})";
}

class CursorTitleDaemonTest : public testing_support::RecordingDaemonTest {
 protected:
  fs::path TranscriptOf(const std::string& session) const {
    return root_ / "home" / ".cursor" / "projects" / "work-repo" / "agent-transcripts" / (session + ".jsonl");
  }
  // Cursor's meta.json of chat `chat` in workspace folder `workspace`,
  // written whole as Cursor replaces it.
  void WriteChatMeta(const std::string& workspace, const std::string& chat, const std::string& title) const {
    const fs::path folder = root_ / "home" / ".cursor" / "chats" / workspace / chat;
    fs::create_directories(folder);
    std::ofstream(folder / "meta.json.new")
        << R"({"agentId":")" << chat << R"(","title":")" << title << R"(","createdAt":1767225600000})";
    fs::rename(folder / "meta.json.new", folder / "meta.json");
  }
};

TEST_F(CursorTitleDaemonTest, TheChatsTitleIsPostedOnceAPersonGivesOne) {
  const std::string session = "f1a2b3c4d5e6477889900aabbccddeef";
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  test_server::TestRecordingHub hub(server);
  hub.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  // At first the chat has Cursor's placeholder; another workspace holds
  // another chat with a title of its own.
  WriteChatMeta("0a1b2c3d4e5f", session, "New Agent");
  WriteChatMeta("9f8e7d6c5b4a", "a0000000000000000000000000000000", "Another chat");
  const std::vector<std::string> lines = {CursorTitleLine("user", "tidy the parser"),
                                          CursorTitleLine("assistant", "Tidied.")};
  TerminalRecordingSession terminal(root_, session, TerminalTranscript("cursor", TranscriptOf(session), lines));
  auto daemon = StartRecordingDaemon(server.base_url());
  Record(*daemon, terminal, server.base_url());
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return hub.Lines(session).size() == 2; }, testing_support::kDaemonEventLimit))
      << daemon->Text();

  // The person renames the chat; the next turn's drain reads it.
  WriteChatMeta("0a1b2c3d4e5f", session, "  Tidy the parser  ");
  std::ofstream(TranscriptOf(session), std::ios::app) << CursorTitleLine("user", "now the tests") << "\n";
  const std::string expected = R"({"session_id":")" + session + R"(","title":"Tidy the parser","kind":"rename"})";
  const auto posted = [&] {
    size_t count = 0;
    for (const test_server::SideWorkRequest& post : server.session_links().HarnessTitles())
      count += post.body == expected;
    return count;
  };
  ASSERT_TRUE(testing_support::WaitUntil([&] { return posted() == 1; }, testing_support::kDaemonEventLimit))
      << daemon->Text();
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return hub.Lines(session).size() == 3; }, testing_support::kDaemonEventLimit))
      << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();

  // Taken once, by the drains after it and the final one alike.
  EXPECT_EQ(posted(), 1u);
  for (const test_server::SideWorkRequest& post : server.session_links().HarnessTitles()) {
    EXPECT_EQ(post.body.find("New Agent"), std::string::npos) << post.body;
    EXPECT_EQ(post.body.find("Another chat"), std::string::npos) << post.body;
  }
}

}  // namespace
}  // namespace drav
