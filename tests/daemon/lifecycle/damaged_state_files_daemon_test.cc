// The built daemon meeting damaged state files: each is set aside with one
// warning that names it and where it went, and the daemon goes on with a
// fresh one instead of failing or rewriting it silently.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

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

  DaemonProcessOptions Options(const std::string& name) {
    const fs::path bin = FakeClaude();
    const char* path = std::getenv("PATH");
    return {.args = {"--name", name},
            .env = testing_support::IsolatedDaemonEnvironment(
                root_, {{"DRAV_URL", server_.base_url()},
                        {"DRAV_CLIENT_ID", "machine-damaged"},
                        {"DRAV_CLIENT_SECRET", "secret-damaged"},
                        {"DRAV_CLAUDE_PATH", (bin / "claude").string()},
                        {"TMPDIR", (root_ / "tmp").string()},
                        {"PATH", bin.string() + ":" + (path ? path : "")}}),
            .new_session = true};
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

}  // namespace
}  // namespace drav
