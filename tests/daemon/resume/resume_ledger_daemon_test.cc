// The built daemon loading its resume ledger at start-up.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/clock.h"
#include "core/base/sha256_hex.h"
#include "core/fs/atomic_write.h"
#include "core/fs/shared_read.h"
#include "core/harness/hosted_agent.h"
#include "core/resume/resume_ledger_entry.h"
#include "core/resume/resume_ledger_store.h"
#include "core/store/daemon_store.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;

// Reads in binary so the bytes compare exactly with what a test wrote. A file that cannot be
// opened gives an empty string rather than an error.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The files `path` was set aside as.
std::vector<fs::path> SetAside(const fs::path& path) {
  // Lists the parent directory, which must exist and be listable, or the iterator throws. The
  // order of the result is unspecified, so callers expect a single match.
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    // The stamp after ".corrupt-" is not known beforehand, so only the prefix is compared. The
    // original "<hash>.json" lacks that suffix and is never returned.
    if (entry.path().filename().string().starts_with(path.filename().string() + ".corrupt-")) {
      aside.push_back(entry.path());
    }
  }
  return aside;
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa". The tests use it to require a warning exactly once, where a plain find would miss a
// repeat.
size_t Count(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

// Gives each test a private root with the ledger directory of a daemon named "t". A test first
// puts files into resume_, then calls Start, then checks the daemon's output and what has become
// of the files.
class ResumeLedgerDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    resume_ = root_ / "daemons" / "t" / "resume";
    fs::create_directories(resume_);
    // create_directories leaves modes that depend on the umask. Replacing them gives each level
    // owner-only access whatever the environment.
    for (const fs::path& directory : {root_ / "daemons", root_ / "daemons" / "t", resume_}) {
      fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
    }
  }
  // A test may have taken every permission from resume_, so they are given back before the base
  // class tears down. The error code keeps a failure here from throwing.
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(resume_, fs::perms::owner_all, fs::perm_options::replace, ignored);
    ScratchDirTest::TearDown();
  }
  // The file name is a hash of the agent id, so it does not reveal the agent. Only the file's
  // content can.
  fs::path EntryFile(const std::string& agent_id) const { return resume_ / (Sha256Hex(agent_id) + ".json"); }
  // The ledger is loaded at start-up, so entry files have to be in place before this call. The
  // name "t" matches the directory built in SetUp.
  DaemonProcess Start(const std::map<std::string, std::optional<std::string>>& env = {}) const {
    return DaemonProcess(
        {.args = {"--name", "t"}, .env = testing_support::IsolatedDaemonEnvironment(root_, env), .new_session = true});
  }

  fs::path resume_;
};

TEST_F(ResumeLedgerDaemonTest, StartUpSetsACorruptEntryAsideAndLeavesANewerDaemonsEntryAlone) {
  std::ofstream(EntryFile("x"), std::ios::binary) << R"({"attempts":"3"})";
  // The id inside differs from the "y" that names the file, so a warning about agent-y can only
  // come from the content.
  std::ofstream(EntryFile("y"), std::ios::binary) << R"({"agent_id":"agent-y","attempts":"3"})";
  ResumeLedgerEntry newer;
  // One above the version the other test writes. This is the single entry the load message counts,
  // since x and y are set aside.
  newer.schema_version = 2;
  newer.agent_id = "n";
  newer.launch = ResumeLaunchDescriptor{};
  const std::string newer_bytes = *WriteResumeLedgerEntry(newer);
  std::ofstream(EntryFile("n"), std::ios::binary) << newer_bytes;
  // Taken before the daemon starts, so the comparison at the end shows whether the daemon rewrote
  // the file.
  const std::string newer_digest = *Sha256HexOfFile(EntryFile("n"));

  DaemonProcess daemon = Start();
  ASSERT_TRUE(daemon.WaitForLine("Resume ledger: loaded 1 entries (0 participants)", std::chrono::seconds(90)))
      << daemon.Text();
  EXPECT_TRUE(daemon.WaitForLine("startup phase: resume ledger loaded")) << daemon.Text();
  EXPECT_FALSE(fs::exists(EntryFile("x")));
  // Set aside under a stamped name, each with one warning naming its agent
  // when the file still says which, else the file.
  const std::vector<fs::path> x_aside = SetAside(EntryFile("x"));
  // Stops the test here on a mismatch, because the next line indexes the vector.
  ASSERT_EQ(x_aside.size(), 1u);
  EXPECT_EQ(Slurp(x_aside[0]), R"({"attempts":"3"})");
  const std::vector<fs::path> y_aside = SetAside(EntryFile("y"));
  ASSERT_EQ(y_aside.size(), 1u);
  EXPECT_EQ(Slurp(y_aside[0]), R"({"agent_id":"agent-y","attempts":"3"})");
  const std::string text = daemon.Text();
  EXPECT_EQ(Count(text, "Resume ledger: the unreadable entry " + EntryFile("x").string() +
                            ", which does not say its agent, was set aside as " + x_aside[0].string()),
            1u)
      << text;
  EXPECT_EQ(Count(text, "Resume ledger: the unreadable entry of agent agent-y was set aside as " + y_aside[0].string()),
            1u)
      << text;
  EXPECT_EQ(*Sha256HexOfFile(EntryFile("n")), newer_digest);
  EXPECT_TRUE(SetAside(EntryFile("n")).empty());

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0);
}

// An entry file that cannot be opened or is no regular file is that
// entry's damage alone: it is set aside with one warning naming the file
// (which does not say its agent), and the agent the previous daemon stopped
// to be resumed beside it comes back.
TEST_F(ResumeLedgerDaemonTest, AnEntryThatCannotBeOpenedIsSetAsideAndTheOtherAgentsResume) {
  testing_support::GitSandbox sandbox;
  const fs::path work = sandbox.InitRepo("work");
  // A stand-in Claude Code that resumes any session and waits, for a
  // server that takes the agents registered again.
  testing_support::FakeClaudeScript().AnswersVersion().UntilExit().WriteAs(root_ / "claude");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.auth().AcceptClientCredentials("machine-t", "secret-t");
  server.AnswerInvocations("AgentRegisteredAcked", [](const signalr::HubMessage&) {
    return std::optional(test_server::InvocationAnswer{R"({"registered":true})", {}});
  });
  // The instance of the daemon that ran before.
  std::ofstream(DaemonStore((root_ / "daemons").string()).File("t", DaemonFileKind::kLock))
      << std::string(32, '0') << "\n";
  // Builds the entry of an agent that was stopped in order to be resumed: state kResuming with
  // resuming_at set. The clock is read on each call, so every case gets fresh times.
  const auto entry_of = [&](std::string agent_id) {
    ResumeLedgerEntry entry;
    entry.schema_version = 1;
    entry.agent_id = std::move(agent_id);
    entry.created_at = json::DateTimeOffset::FromSystemTime(SystemClock().UtcNow());
    entry.updated_at = entry.created_at;
    entry.resuming_at = entry.created_at;
    entry.vendor = "claude";
    entry.transport = "pty";
    entry.daemon_id = HostedAgent::DaemonId("t");
    entry.vendor_session = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    entry.state = ResumeState::kResuming;
    entry.launch =
        ResumeLaunchDescriptor{.repo_path = work.string(), .worktree_path = work.string(), .origin = "local"};
    return entry;
  };
  struct Case {
    const char* name;
    // Creates the damage at the given path, where nothing exists yet.
    std::function<void(const fs::path&)> make;
    // Permissions do not bind root.
    bool binds_root = true;
  };
  const Case cases[] = {
      {"a directory", [](const fs::path& path) { fs::create_directory(path); }},
      {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a file of mode 000",
       [&](const fs::path& path) {
         // The content is a valid entry that names its agent, so the mode alone makes it
         // unreadable. The warning is still expected to say that the agent is unknown.
         std::ofstream(path) << *WriteResumeLedgerEntry(entry_of("unopenable"));
         fs::permissions(path, fs::perms::none, fs::perm_options::replace);
       },
       false},
  };
  const ResumeLedgerStore store(resume_.string(), SystemClock(), SystemAtomicWriteCalls());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.binds_root && ::geteuid() == 0) continue;
    // The previous case leaves the kept agent's entry and a set-aside file or directory behind.
    // remove_all also deletes directories.
    for (const auto& file : fs::directory_iterator(resume_)) fs::remove_all(file.path());
    const std::string kept(32, 'a');
    ASSERT_TRUE(store.Write(entry_of(kept)));
    const fs::path damaged = EntryFile("damaged");
    c.make(damaged);

    // The credentials are the ones the test server was told to accept above.
    DaemonProcess daemon = Start({{"DRAV_URL", server.base_url()},
                                  {"DRAV_CLIENT_ID", "machine-t"},
                                  {"DRAV_CLIENT_SECRET", "secret-t"},
                                  {"DRAV_CLAUDE_PATH", (root_ / "claude").string()},
                                  {"DRAV_RESUME_READINESS_SECONDS", "0"}});
    ASSERT_TRUE(daemon.WaitForLine("Resume: agent " + kept + " resumed its own session", std::chrono::seconds(90)))
        << daemon.Text();
    const std::string text = daemon.Text();
    // This message belongs to a failure of the whole ledger, as in the next test, and must not
    // appear for one bad entry.
    EXPECT_EQ(text.find("the ledger could not be read"), std::string::npos) << text;
    // The fragment stops before the stamp, which differs from run to run.
    EXPECT_EQ(Count(text, "Resume ledger: the unreadable entry " + damaged.string() +
                              ", which does not say its agent, was set aside as " + damaged.string() + ".corrupt-"),
              1u)
        << text;
    // symlink_status looks at the path itself without following a link, so nothing of any kind may
    // remain there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(damaged)));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  }
}

TEST_F(ResumeLedgerDaemonTest, AnUnreadableLedgerDirectoryFailsTheStep) {
  if (::geteuid() != 0) {
    fs::permissions(resume_, fs::perms::none, fs::perm_options::replace);
  } else {
    // Permissions do not bind root: a file where the directory should be
    // cannot be listed either.
    fs::remove(resume_);
    // The removal before this works because SetUp left the directory empty.
    std::ofstream(resume_) << "not a directory";
  }

  DaemonProcess daemon = Start();
  ASSERT_TRUE(daemon.WaitForLine("Resume ledger: the ledger could not be read; nothing resumes",
                                 std::chrono::seconds(90)))
      << daemon.Text();
  // The daemon keeps running without its ledger, so it still has to be stopped and is expected to
  // exit with 0.
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0);
  // Checked only after the exit, when no more output can come. Earlier, the line could merely have
  // been late.
  EXPECT_EQ(daemon.Text().find("startup phase: resume ledger loaded"), std::string::npos);
}

}  // namespace
}  // namespace drav
