// The server's repository lookup through the built daemon, started the way a
// confused shell might start it: GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE
// pointing at a decoy repository, a terminal on its standard input, and a git
// first on PATH that logs what it was given before running the real one.
// Every git child still looks at the repository it was pointed at, hardened.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;
namespace fs = std::filesystem;

class RepoLookupDaemonTest : public testing_support::ScratchDirTest {};

TEST_F(RepoLookupDaemonTest, FindRepoForRemoteIgnoresADecoyGitEnvironment) {
  fs::create_directories(root_ / "home");
  testing_support::GitSandbox sandbox;
  const fs::path bare = sandbox.root() / "acme" / "widgets.git";
  fs::create_directories(bare);
  sandbox.Git(bare, {"init", "-q", "--bare"});
  const fs::path widgets = sandbox.InitRepo("widgets");
  sandbox.Git(widgets, {"remote", "add", "origin", "file://" + bare.string()});
  // A file:// origin, handed out by `git remote get-url` rewritten to the
  // name the team server knows the repository by.
  sandbox.Git(widgets, {"config", "url.https://github.com/acme/widgets.git.insteadOf", "file://" + bare.string()});
  const fs::path decoy = sandbox.InitRepo("decoy");
  sandbox.Git(decoy, {"remote", "add", "origin", "https://github.com/someone/decoy.git"});

  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  const fs::path log = root_ / "git.log";
  {
    std::ofstream wrapper(bin / "git");
    wrapper << "#!/bin/sh\n{ echo \"ARGS $*\"; env | sed 's/^/ENV /'; echo \"STDIN $(readlink /proc/self/fd/0)\"; } >> '"
            << log.string() << "'\nexec /usr/bin/git \"$@\"\n";
  }
  ::chmod((bin / "git").c_str(), 0755);

  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const int replica = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(replica, 0);

  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  const char* path = ::getenv("PATH");
  DaemonProcess daemon({.args = {"--name", "repos"},
                        .env = IsolatedDaemonEnvironment(
                            root_, {{"DRAV_URL", server.base_url()},
                                    {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                    {"GIT_DIR", (decoy / ".git").string()},
                                    {"GIT_WORK_TREE", decoy.string()},
                                    {"GIT_INDEX_FILE", (decoy / ".git" / "index").string()}}),
                        .new_session = true,
                        .stdin_fd = replica});
  ::close(replica);
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'repos'")) << daemon.Text();

  boost::json::object request{{"owner", "acme"},
                              {"repo", "widgets"},
                              {"candidate_paths", boost::json::array{decoy.string(), widgets.string()}},
                              {"resolve_worktrees", false}};
  const std::string id = server.InvokeClient("FindRepoForRemote", {boost::json::serialize(request)}, true);
  const std::optional<signalr::HubMessage> completion =
      test_server::WaitForCompletion(server, id, std::chrono::seconds(30));
  ASSERT_TRUE(completion && completion->result) << daemon.Text();
  EXPECT_EQ(boost::json::parse(*completion->result), (boost::json::array{widgets.string()}));

  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string logged = text.str();
  EXPECT_NE(logged.find("ARGS -c core.fsmonitor=false remote get-url origin\n"), std::string::npos) << logged;
  for (const char* absent : {"ENV GIT_DIR=", "ENV GIT_WORK_TREE=", "ENV GIT_INDEX_FILE="}) {
    EXPECT_EQ(logged.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(logged.find("ENV GIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_NE(logged.find("STDIN /dev/null\n"), std::string::npos);
  EXPECT_EQ(logged.find("STDIN /dev/pts"), std::string::npos);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  ::close(terminal);
}

// The running daemon answers a borrow probe itself (a missing directory is
// "path_absent", not refused for want of an answerer), and its headless
// prompt runner refuses a prompt that carries no deadline (one long past).
TEST_F(RepoLookupDaemonTest, TheDaemonAnswersBorrowProbesAndRefusesHeadlessPrompts) {
  fs::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon({.args = {"--name", "answers"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'answers'")) << daemon.Text();
  auto answer = [&](const char* method, const std::string& argument) {
    const std::string id = server.InvokeClient(method, {argument}, true);
    const std::optional<signalr::HubMessage> completion =
        test_server::WaitForCompletion(server, id, std::chrono::seconds(30));
    EXPECT_TRUE(completion && completion->result) << method << "\n" << daemon.Text();
    return completion && completion->result ? boost::json::parse(*completion->result) : boost::json::value();
  };
  const boost::json::value probe =
      answer("ProbeBorrowSource", boost::json::serialize(boost::json::value((root_ / "missing").string())));
  ASSERT_TRUE(probe.is_object()) << probe;
  EXPECT_EQ(probe.at("can_borrow"), false);
  EXPECT_EQ(probe.at("reason"), "path_absent");
  const boost::json::value prompt =
      answer("RunHeadlessPrompt", R"({"request_id":"h1","harness":"claude","model":"m","prompt":"p"})");
  ASSERT_TRUE(prompt.is_object()) << prompt;
  EXPECT_EQ(prompt.at("started"), false);
  EXPECT_EQ(prompt.at("not_started_reason"), "deadline_passed");

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
