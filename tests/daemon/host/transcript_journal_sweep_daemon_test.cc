// Start-up sweeps the transcript journals nobody wrote for 30 days.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/child_run.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

class TranscriptJournalSweepDaemonTest : public testing_support::ScratchDirTest {};

// Only files that are both old and named .jsonl may go, so the two survivors each miss one
// condition: young.jsonl is too recent, and old.txt is as old as the deleted file but has another
// extension.
TEST_F(TranscriptJournalSweepDaemonTest, StartUpDeletesOldJournalsOnly) {
  std::filesystem::create_directories(root_ / "home");
  // The "sweep" directory carries the same name that --name passes below, which makes these the
  // journals of the daemon under test.
  const std::filesystem::path journals = root_ / "daemons" / "sweep" / "transcripts";
  std::filesystem::create_directories(journals);
  for (const char* name : {"old.jsonl", "young.jsonl", "old.txt"}) std::ofstream(journals / name) << "{}\n";
  for (const char* name : {"old.jsonl", "old.txt"}) {
    ASSERT_EQ(testing_support::RunChild({"/usr/bin/touch", "-d", "31 days ago", (journals / name).string()}).exit_code,
              0);
  }
  // 29 and 31 days lie a full day either side of the limit, so the seconds the test takes cannot
  // move a file across it.
  ASSERT_EQ(
      testing_support::RunChild({"/usr/bin/touch", "-d", "29 days ago", (journals / "young.jsonl").string()}).exit_code,
      0);
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon({.args = {"--name", "sweep"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'sweep'")) << daemon.Text();
  // Checked once without polling, so this also requires the sweep to be done by the time the
  // registration line appears.
  EXPECT_FALSE(std::filesystem::exists(journals / "old.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(journals / "young.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(journals / "old.txt"));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
