// The built daemon meeting damaged state files: each is set aside with one
// warning that names it and where it went, and the daemon goes on with a
// fresh one instead of failing or rewriting it silently.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/terminal_recording_session.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::WaitUntil;

class DamagedStateFilesTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
    repo_ = sandbox_.InitRepo("repo");
    ASSERT_TRUE(server_.Start());
    hub_.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
    server_.auth().AcceptClientCredentials("machine-damaged", "secret-damaged");
    registered_.emplace(server_);
  }

  // A `claude` that answers its version and otherwise waits for input.
  fs::path FakeClaude() {
    return testing_support::FakeClaudeScript()
        .AnswersVersion()
        .Line("while IFS= read -r line; do :; done\n")
        .Install(root_ / "bin");
  }

  // `extra` is added to (or replaces in) the daemon's environment.
  DaemonProcessOptions Options(const std::string& name,
                               std::map<std::string, std::optional<std::string>> extra = {}) {
    const fs::path bin = FakeClaude();
    const char* path = std::getenv("PATH");
    std::map<std::string, std::optional<std::string>> env{{"DRAV_URL", server_.base_url()},
                                                          {"DRAV_CLIENT_ID", "machine-damaged"},
                                                          {"DRAV_CLIENT_SECRET", "secret-damaged"},
                                                          {"DRAV_CLAUDE_PATH", (bin / "claude").string()},
                                                          {"TMPDIR", (root_ / "tmp").string()},
                                                          {"PATH", bin.string() + ":" + (path ? path : "")}};
    for (auto& [key, value] : extra) env.insert_or_assign(key, std::move(value));
    return {.args = {"--name", name},
            .env = testing_support::IsolatedDaemonEnvironment(root_, env),
            .new_session = true};
  }

  // The options of a daemon that records terminal sessions kept in `claude_home`.
  DaemonProcessOptions RecordingOptions(const std::string& name, const fs::path& claude_home) {
    return Options(name, {{"DRAV_DAEMON_RECORDING", "1"},
                          {"CLAUDE_CONFIG_DIR", claude_home.string()},
                          {"DRAV_WATCHER_DIR", std::nullopt}});
  }

  // The daemon's answer to recording `session`, once it is past "not_yet".
  std::string AskToRecord(const std::string& name, const testing_support::TerminalRecordingSession& session) {
    const RecordTerminalSourceDto request = session.Request(server_.base_url());
    std::string answer;
    WaitUntil([&] {
      answer = testing_support::TerminalRecordingSession::Ask((root_ / "daemons" / (name + ".sock")).string(),
                                                              request);
      return answer != "not_yet";
    });
    return answer;
  }

  void Launch(const std::string& agent_id) {
    server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = agent_id,
                                                                             .epoch = registered_->Epoch(),
                                                                             .seq = 1,
                                                                             .command_id = "cmd-1",
                                                                             .prompt = "hi",
                                                                             .vendor = "claude",
                                                                             .repo = repo_.string()})});
  }

  // The entries of `directory` named "<file>.corrupt-...".
  static std::vector<fs::path> SetAside(const fs::path& directory, const std::string& file) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(directory)) {
      if (entry.path().filename().string().starts_with(file + ".corrupt-")) found.push_back(entry.path());
    }
    return found;
  }

  // The texts of the daemon's warnings that name `path` (each warning is a
  // "warn: <category>" line and its text on the next).
  static std::vector<std::string> WarningsNaming(const DaemonProcess& daemon, const fs::path& path) {
    const std::vector<std::string> lines = daemon.Lines();
    std::vector<std::string> found;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].find(" warn: ") != std::string::npos && lines[i + 1].find(path.string()) != std::string::npos) {
        found.push_back(lines[i + 1]);
      }
    }
    return found;
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  test_server::TestHubServer server_;
  test_server::TestRecordingHub hub_{server_};
  std::optional<test_server::RegisteredDaemon> registered_;
};

// A directory where the repository list belongs is set aside with one
// warning, and the run's repository is recorded in a fresh list.
TEST_F(DamagedStateFilesTest, ADirectoryAtTheRepositoryListIsSetAsideAndTheListGoesOn) {
  const fs::path repos = root_ / "config" / "repos.json";
  fs::create_directories(repos / "inside");
  DaemonProcess daemon(Options("damaged-repos"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'damaged-repos'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  Launch("agent-1");

  ASSERT_TRUE(WaitUntil([&] { return fs::is_regular_file(repos); }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  std::ifstream in(repos);
  const std::string listed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(listed.find(repo_.string()), std::string::npos) << listed;
  const std::vector<fs::path> aside = SetAside(repos.parent_path(), "repos.json");
  ASSERT_EQ(aside.size(), 1u) << daemon.Text();
  EXPECT_TRUE(fs::is_directory(aside.front() / "inside"));
  ASSERT_TRUE(daemon.WaitForLine(aside.front().string(), testing_support::kDaemonEventLimit)) << daemon.Text();
  const std::vector<std::string> warnings = WarningsNaming(daemon, repos);
  ASSERT_EQ(warnings.size(), 1u) << daemon.Text();
  EXPECT_NE(warnings[0].find("set it aside as " + aside.front().string()), std::string::npos) << warnings[0];
  EXPECT_EQ(daemon.Text().find("Failed to persist repo path"), std::string::npos) << daemon.Text();
}

// A torn coverage journal, and documents that read but are no journal, are
// each set aside with their bytes and one warning that says where they went;
// a fresh journal takes their place.
TEST_F(DamagedStateFilesTest, ADamagedOrWrongShapedCoverageJournalIsSetAside) {
  const std::string shapes[] = {R"({"initialized":tr)", "null", "{}", R"({"initialized":false})"};
  std::vector<std::unique_ptr<DaemonProcess>> daemons;
  for (size_t index = 0; index < std::size(shapes); ++index) {
    const std::string name = "damaged-coverage-" + std::to_string(index);
    fs::create_directories(root_ / "daemons" / name);
    std::ofstream(root_ / "daemons" / name / "coverage.json") << shapes[index];
    daemons.push_back(std::make_unique<DaemonProcess>(Options(name)));
  }
  for (size_t index = 0; index < std::size(shapes); ++index) {
    SCOPED_TRACE(shapes[index]);
    const std::string name = "damaged-coverage-" + std::to_string(index);
    DaemonProcess& daemon = *daemons[index];
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as '" + name + "'", testing_support::kDaemonConnectLimit))
        << daemon.Text();
    const fs::path journal = root_ / "daemons" / name / "coverage.json";
    const std::vector<fs::path> aside = SetAside(journal.parent_path(), "coverage.json");
    ASSERT_EQ(aside.size(), 1u) << daemon.Text();
    std::ifstream kept(aside.front());
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), shapes[index]);
    const std::vector<std::string> warnings = WarningsNaming(daemon, journal);
    ASSERT_EQ(warnings.size(), 1u) << daemon.Text();
    EXPECT_NE(warnings[0].find("set it aside as " + aside.front().string()), std::string::npos) << warnings[0];
    std::ifstream fresh(journal);
    const std::string written((std::istreambuf_iterator<char>(fresh)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(written.starts_with(R"({"initialized":true,"instance_id":")")) << written;
  }
}

// A session's claim file that names no claim, or a directory at its path,
// is set aside with one warning, and the session is recorded at once:
// neither waits out the claim's freshness nor blocks the session for good.
TEST_F(DamagedStateFilesTest, ADamagedSessionClaimIsSetAsideAndTheSessionRecorded) {
  struct DamagedClaim {
    std::string session_id;
    bool directory;
  };
  const DamagedClaim claims[] = {{"4b1e7a0c9d2f4e8a8b3c6d5e4f3a2b11", false},
                                 {"4b1e7a0c9d2f4e8a8b3c6d5e4f3a2b12", true}};
  const fs::path watchers = root_ / "config" / "watchers";
  fs::create_directories(watchers);
  for (const DamagedClaim& claim : claims) {
    const fs::path path = watchers / (claim.session_id + ".claim");
    if (claim.directory) {
      fs::create_directories(path / "inside");
    } else {
      std::ofstream(path) << "\x01not a claim";
    }
  }
  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"role":"user","content":"list the files"}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Here they are."}]}})",
  };
  const fs::path claude_home = root_ / "home" / ".claude";
  DaemonProcess daemon(RecordingOptions("damaged-claim", claude_home));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'damaged-claim'", testing_support::kDaemonConnectLimit))
      << daemon.Text();

  for (const DamagedClaim& claim : claims) {
    SCOPED_TRACE(claim.session_id);
    testing_support::TerminalRecordingSession session(root_, claim.session_id, lines);
    EXPECT_EQ(AskToRecord("damaged-claim", session), "recording") << daemon.Text();
    EXPECT_TRUE(WaitUntil([&] { return hub_.Lines(claim.session_id).size() == lines.size(); },
                          testing_support::kDaemonEventLimit))
        << daemon.Text();
    const fs::path path = watchers / (claim.session_id + ".claim");
    const std::vector<fs::path> aside = SetAside(watchers, claim.session_id + ".claim");
    ASSERT_EQ(aside.size(), 1u) << daemon.Text();
    EXPECT_EQ(fs::is_directory(aside.front() / "inside"), claim.directory);
    const std::vector<std::string> warnings = WarningsNaming(daemon, path);
    ASSERT_EQ(warnings.size(), 1u) << daemon.Text();
    EXPECT_NE(warnings[0].find("set it aside as " + aside.front().string()), std::string::npos) << warnings[0];
    std::ifstream in(path);
    const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(held, "terminal\ndamaged-claim");
  }
}

// A session's spawn lock that can hold no lock (a directory, a link, a file
// its owner cannot open) is set aside with one warning, as its claim is, and
// the session is recorded instead of dropped.
TEST_F(DamagedStateFilesTest, ADamagedSpawnLockIsSetAsideAndTheSessionRecorded) {
  enum class Damage { kDirectory, kLink, kUnreadable };
  struct DamagedLock {
    std::string session_id;
    Damage damage;
  };
  std::vector<DamagedLock> locks = {{"5c2f8b1d0e3a4f9b9c4d7e6f5a4b3c21", Damage::kDirectory},
                                    {"5c2f8b1d0e3a4f9b9c4d7e6f5a4b3c22", Damage::kLink}};
  // Root opens a file of any mode, so only another user sees it unreadable.
  if (::geteuid() != 0) locks.push_back({"5c2f8b1d0e3a4f9b9c4d7e6f5a4b3c23", Damage::kUnreadable});
  const fs::path watchers = root_ / "config" / "watchers";
  fs::create_directories(watchers);
  std::ofstream(root_ / "elsewhere") << "";
  for (const DamagedLock& lock : locks) {
    const fs::path path = watchers / (lock.session_id + ".spawnlock");
    switch (lock.damage) {
      case Damage::kDirectory:
        fs::create_directories(path / "inside");
        break;
      case Damage::kLink:
        fs::create_symlink(root_ / "elsewhere", path);
        break;
      case Damage::kUnreadable:
        std::ofstream(path) << "";
        fs::permissions(path, fs::perms::none);
        break;
    }
  }
  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"role":"user","content":"list the files"}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"Here they are."}]}})",
  };
  const fs::path claude_home = root_ / "home" / ".claude";
  DaemonProcess daemon(RecordingOptions("damaged-lock", claude_home));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'damaged-lock'", testing_support::kDaemonConnectLimit))
      << daemon.Text();

  for (const DamagedLock& lock : locks) {
    SCOPED_TRACE(lock.session_id);
    testing_support::TerminalRecordingSession session(root_, lock.session_id, lines);
    EXPECT_EQ(AskToRecord("damaged-lock", session), "recording") << daemon.Text();
    EXPECT_TRUE(WaitUntil([&] { return hub_.Lines(lock.session_id).size() == lines.size(); },
                          testing_support::kDaemonEventLimit))
        << daemon.Text();
    const fs::path path = watchers / (lock.session_id + ".spawnlock");
    const std::vector<fs::path> aside = SetAside(watchers, lock.session_id + ".spawnlock");
    ASSERT_EQ(aside.size(), 1u) << daemon.Text();
    EXPECT_EQ(fs::is_directory(fs::symlink_status(aside.front() / "inside")), lock.damage == Damage::kDirectory);
    EXPECT_EQ(fs::is_symlink(aside.front()), lock.damage == Damage::kLink);
    const std::vector<std::string> warnings = WarningsNaming(daemon, path);
    ASSERT_EQ(warnings.size(), 1u) << daemon.Text();
    EXPECT_NE(warnings[0].find("set it aside as " + aside.front().string()), std::string::npos) << warnings[0];
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  }
  // The link's target is left as it was.
  EXPECT_TRUE(fs::is_regular_file(root_ / "elsewhere"));
}

// An input-log journal that does not begin with a state record is set aside
// with its bytes and one warning when a launch resumes its session, and the
// resumed program gets a fresh journal in its place.
TEST_F(DamagedStateFilesTest, ADamagedInputLogJournalIsSetAsideWhenItsSessionResumes) {
  const std::string session = "0f3c9b2a-1d4e-4f6a-9b8c-7d6e5f4a3b21";
  const std::string agent = "agent-journal";
  const fs::path logs = root_ / "daemons" / "damaged-input-log" / "input-logs";
  const fs::path journal = logs / (session + ".journal");
  const std::string damaged = "{\"op\":\"pending\"}\nnot a record\n";
  fs::create_directories(logs);
  std::ofstream(journal) << damaged;
  // The launch comes right after the server told the daemon that it records:
  // a daemon that does not know yet claims nothing and opens no input log.
  server_.OnAnswered("WatcherDetach", [this, agent, session, launched = std::make_shared<std::atomic<bool>>(false)](
                                          const signalr::HubMessage&) {
    if (launched->exchange(true)) return;
    server_.InvokeClient("LaunchAgent",
                         {test_server::BorrowedLaunchCommand({.agent_id = agent,
                                                              .epoch = registered_->Epoch(),
                                                              .seq = 1,
                                                              .command_id = "cmd-1",
                                                              .prompt = "go on",
                                                              .vendor = "claude",
                                                              .repo = repo_.string(),
                                                              .members = {{"resume_session_id", "\"" + session + "\""}}})});
  });
  DaemonProcess daemon(RecordingOptions("damaged-input-log", root_ / "home" / ".claude"));
  ASSERT_TRUE(
      daemon.WaitForLine("Connected and registered as 'damaged-input-log'", testing_support::kDaemonConnectLimit))
      << daemon.Text();

  ASSERT_TRUE(WaitUntil([&] { return SetAside(logs, journal.filename().string()).size() == 1; },
                        testing_support::kDaemonEventLimit))
      << daemon.Text();
  const fs::path aside = SetAside(logs, journal.filename().string()).front();
  std::ifstream kept(aside);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), damaged);
  ASSERT_TRUE(daemon.WaitForLine(aside.string(), testing_support::kDaemonEventLimit)) << daemon.Text();
  const std::vector<std::string> warnings = WarningsNaming(daemon, journal);
  ASSERT_EQ(warnings.size(), 1u) << daemon.Text();
  EXPECT_NE(warnings[0].find("dropped 2 record(s), " + std::to_string(damaged.size()) + " byte(s)"), std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find("set it aside as " + aside.string()), std::string::npos) << warnings[0];
  ASSERT_TRUE(WaitUntil([&] { return fs::is_regular_file(journal); }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  std::ifstream fresh(journal);
  std::string first_line;
  std::getline(fresh, first_line);
  EXPECT_TRUE(first_line.starts_with(R"({"op":"state")")) << first_line;
}

}  // namespace
}  // namespace drav
