// The built daemon loading its resume ledger at start-up.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/base/sha256_hex.h"
#include "core/fs/shared_read.h"
#include "core/resume/resume_ledger_entry.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ResumeLedgerDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    resume_ = root_ / "daemons" / "t" / "resume";
    fs::create_directories(resume_);
    for (const fs::path& directory : {root_ / "daemons", root_ / "daemons" / "t", resume_}) {
      fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
    }
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(resume_, fs::perms::owner_all, fs::perm_options::replace, ignored);
    ScratchDirTest::TearDown();
  }
  fs::path EntryFile(const std::string& agent_id) const { return resume_ / (Sha256Hex(agent_id) + ".json"); }
  DaemonProcess Start() const {
    return DaemonProcess(
        {.args = {"--name", "t"}, .env = testing_support::IsolatedDaemonEnvironment(root_), .new_session = true});
  }

  fs::path resume_;
};

TEST_F(ResumeLedgerDaemonTest, StartUpSetsACorruptEntryAsideAndLeavesANewerDaemonsEntryAlone) {
  std::ofstream(EntryFile("x"), std::ios::binary) << R"({"attempts":"3"})";
  ResumeLedgerEntry newer;
  newer.schema_version = 2;
  newer.agent_id = "n";
  newer.launch = ResumeLaunchDescriptor{};
  const std::string newer_bytes = *WriteResumeLedgerEntry(newer);
  std::ofstream(EntryFile("n"), std::ios::binary) << newer_bytes;
  const std::string newer_digest = *Sha256HexOfFile(EntryFile("n"));

  DaemonProcess daemon = Start();
  ASSERT_TRUE(daemon.WaitForLine("Resume ledger: loaded 1 entries (0 participants)", std::chrono::seconds(90)))
      << daemon.Text();
  EXPECT_TRUE(daemon.WaitForLine("startup phase: resume ledger loaded")) << daemon.Text();
  EXPECT_FALSE(fs::exists(EntryFile("x")));
  EXPECT_EQ(Slurp(EntryFile("x").string() + ".corrupt"), R"({"attempts":"3"})");
  EXPECT_EQ(*Sha256HexOfFile(EntryFile("n")), newer_digest);
  EXPECT_FALSE(fs::exists(EntryFile("n").string() + ".corrupt"));

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0);
}

TEST_F(ResumeLedgerDaemonTest, AnUnreadableLedgerDirectoryFailsTheStep) {
  if (::geteuid() != 0) {
    fs::permissions(resume_, fs::perms::none, fs::perm_options::replace);
  } else {
    // Permissions do not bind root: a file where the directory should be
    // cannot be listed either.
    fs::remove(resume_);
    std::ofstream(resume_) << "not a directory";
  }

  DaemonProcess daemon = Start();
  ASSERT_TRUE(daemon.WaitForLine("Resume ledger: the ledger could not be read; nothing resumes",
                                 std::chrono::seconds(90)))
      << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(daemon.Text().find("startup phase: resume ledger loaded"), std::string::npos);
}

}  // namespace
}  // namespace drav
