// The built daemon downloading a launch's attachments from the loopback test
// server: the files land under the worktree's ".attached" (ignored by git),
// the launch prompt names them, every download carries the daemon's bearer,
// and an attachment the server does not have refuses the launch with the
// failing id and leaves nothing behind.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/processed_ack.h"
#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/hooked_claude_daemon_test.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::WaitUntil;

constexpr const char* kReport = "0123456789abcdef0123456789abcdef";
// Served without a file name below, so its first eight characters show up in the fallback name
// attachment-fedcba98.
constexpr const char* kNotes = "fedcba9876543210fedcba9876543210";
constexpr const char* kMissing = "00000000000000000000000000000000";

using testing_support::ReadText;

using testing_support::ProcessedAck;

// Launches are sent as numbered hub commands, and their outcome is read from what the server
// recorded: the processed acknowledgement for that seq, plus a LaunchFailed message when the
// launch was refused.
class AttachmentsDaemonTest : public testing_support::HookedClaudeDaemonTest {
 protected:
  AttachmentsDaemonTest() : HookedClaudeDaemonTest("machine-attach", "secret-attach") {}

  // A numbered launch in a worktree the daemon owns, with attachments.
  void Launch(int64_t seq, const std::string& agent_id, const std::vector<std::string>& attachments) {
    // Starts from the borrowed-launch command and edits its JSON, so the shared fields stay the
    // same as in other tests. Both the flag and borrow_cwd have to change for the daemon to use
    // its own worktree.
    boost::json::object command =
        boost::json::parse(test_server::BorrowedLaunchCommand({.agent_id = agent_id,
                                                               .epoch = registered_->Epoch(),
                                                               .seq = seq,
                                                               .command_id = "cmd-" + std::to_string(seq),
                                                               .prompt = "read these",
                                                               .vendor = "claude",
                                                               .repo = repo_.string()}))
            .as_object();
    command["borrowed"] = false;
    command.erase("borrow_cwd");
    boost::json::array ids;
    for (const std::string& id : attachments) ids.emplace_back(id);
    command["attachment_ids"] = std::move(ids);
    server_.InvokeClient("LaunchAgent", {boost::json::serialize(command)});
  }

  // The predicate stores the acknowledgement as it tests for it, so the match survives the wait.
  // On timeout the result is an empty object, and a caller's at("outcome_kind") then throws and
  // fails the test.
  boost::json::object AckOf(int64_t seq) {
    std::optional<boost::json::object> ack;
    server_.WaitFor([&](const ServerRecords& r) { return (ack = ProcessedAck(r, seq)).has_value(); },
                    testing_support::kDaemonEventLimit);
    return ack.value_or(boost::json::object{});
  }

  // Whether the server heard a LaunchFailed naming `reason`.
  bool LaunchFailedWith(const std::string& reason) {
    return server_.WaitFor(
        [&](const ServerRecords& r) {
          for (const auto& m : r.messages) {
            // Searches the raw record for a substring, so reason must contain nothing that JSON
            // would escape.
            if (m.message.target == "LaunchFailed" && m.record.find(reason) != std::string::npos) return true;
          }
          return false;
        },
        testing_support::kDaemonEventLimit);
  }
};

// Over 2 s: a real daemon launching two agents.
TEST_F(AttachmentsDaemonTest, ALaunchGetsItsAttachmentsAndOneMissingRefusesIt) {
  // The offered name tries to climb out of the directory; the file is expected below as plain
  // report.txt inside the batch.
  server_.attachments().Put(kReport, {.content = "quarterly numbers\n",
                                      .disposition = "attachment; filename=\"../report.txt\""});
  // Covers two cases at once: no name offered, and a body whose length is not announced
  // beforehand.
  server_.attachments().Put(kNotes, {.content = "notes\n", .disposition = std::nullopt, .announce_length = false});
  DaemonProcess daemon(Options("attach-run"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'attach-run'", testing_support::kDaemonConnectLimit))
      << daemon.Text();

  Launch(1, "agent-1", {kReport, kNotes});
  const boost::json::object ack = AckOf(1);
  // Serializing a JSON string keeps its quotes, which is why the expected value contains them.
  ASSERT_EQ(boost::json::serialize(ack.at("outcome_kind")), "\"launch_executed\"") << daemon.Text();
  // The test cannot know the worktree path in advance; it learns it from this file, which appears
  // once the agent runs.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_ / "agent-1.cwd"); }, testing_support::kDaemonEventLimit));
  const fs::path worktree = ReadText(root_ / "agent-1.cwd");
  const fs::path attached = worktree / ".attached";
  // The pattern matches everything in the directory, including the .gitignore itself, so the git
  // status below can be empty.
  EXPECT_EQ(ReadText(attached / ".gitignore"), "*\n");
  std::vector<fs::path> batches;
  for (const auto& entry : fs::directory_iterator(attached)) {
    // Skips the .gitignore, leaving the one subdirectory that holds this launch's files. Its name
    // is not fixed, so it is read here and reused in the expected prompt.
    if (entry.is_directory()) batches.push_back(entry.path());
  }
  ASSERT_EQ(batches.size(), 1u);
  const std::string batch = batches[0].filename().string();
  EXPECT_EQ(ReadText(batches[0] / "report.txt"), "quarterly numbers\n");
  EXPECT_EQ(ReadText(batches[0] / "attachment-fedcba98"), "notes\n");
  EXPECT_EQ(sandbox_.Git(worktree, {"status", "--porcelain"}), "");

  // The prompt names the files, relative to the checkout.
  const std::string expected = "read these\n\n[Attached files: .attached/" + batch + "/report.txt, .attached/" +
                               batch + "/attachment-fedcba98]";
  // Polled, because the prompt may arrive after the working-directory file exists. The names must
  // follow the order of the ids in the launch.
  EXPECT_TRUE(WaitUntil([&] { return ReadText(root_ / "agent-1.stdin").find(expected) != std::string::npos; },
                        testing_support::kDaemonEventLimit))
      << ReadText(root_ / "agent-1.stdin");
  for (const test_server::AttachmentRequest& request : server_.attachments().Requests()) {
    EXPECT_TRUE(request.authorization.starts_with("Bearer ")) << request.id;
  }

  // One obtainable id beside one that was never put on the server: a single failure must refuse
  // the whole launch.
  Launch(2, "agent-2", {kReport, kMissing});
  const boost::json::object refused = AckOf(2);
  EXPECT_EQ(boost::json::serialize(refused.at("outcome_kind")), "\"launch_failed_cleaned\"") << daemon.Text();
  const std::string reason = std::string("attachment_unavailable: ") + kMissing + ": server answered 404";
  EXPECT_TRUE(LaunchFailedWith(reason)) << daemon.Text();
  // Checked only after the acknowledgement and the failure message have arrived, so a missing file
  // means the agent did not start, not that it is late.
  EXPECT_FALSE(fs::exists(root_ / "agent-2.cwd"));
}

// Over 2 s: a real daemon refusing launches.
TEST_F(AttachmentsDaemonTest, ANameWithAControlCharacterRefusesTheLaunchAndReachesNoPrompt) {
  DaemonProcess daemon(Options("attach-names"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'attach-names'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  server_.attachments().Put(kReport, {.content = "fine\n", .disposition = "attachment; filename=\"ok.txt\""});
  // A TAB, an escape sequence that would clear a terminal, a C1 line break.
  const std::vector<std::string> names = {"notes%09.txt", "a%1B%5B2J.txt", "a%C2%85b.txt"};
  // All names go through the same daemon, so each round also shows that an earlier refusal does
  // not block later launches.
  for (size_t n = 0; n < names.size(); ++n) {
    SCOPED_TRACE(names[n]);
    // Gives each round its own id: 32 times 'a' for n = 0, then 'b', then 'c'. The reason checked
    // below contains the id, so an earlier round's LaunchFailed cannot satisfy a later one.
    const std::string id = std::string(32, static_cast<char>('a' + n));
    // The filename* form carries percent-encoded UTF-8, so the control characters appear only
    // after decoding: %09 becomes a TAB and %C2%85 becomes U+0085.
    server_.attachments().Put(id, {.content = "x\n", .disposition = "attachment; filename*=UTF-8''" + names[n]});
    const int64_t seq = static_cast<int64_t>(n) + 1;
    const std::string agent = "agent-" + std::to_string(seq);
    // The usable attachment comes first, so the refusal must come from the second one's name.
    Launch(seq, agent, {kReport, id});
    const boost::json::object ack = AckOf(seq);
    EXPECT_EQ(boost::json::serialize(ack.at("outcome_kind")), "\"launch_failed_cleaned\"") << daemon.Text();
    const std::string reason = "attachment_unavailable: " + id + ": attachment has no usable file name";
    EXPECT_TRUE(LaunchFailedWith(reason)) << daemon.Text();
    EXPECT_FALSE(fs::exists(root_ / (agent + ".cwd")));
    // Without a stdin file no prompt text was delivered, so the name cannot have reached the
    // agent.
    EXPECT_FALSE(fs::exists(root_ / (agent + ".stdin")));
  }
}

}  // namespace
}  // namespace drav
