#pragma once

// A test that runs the built daemon against the loopback test server with
// the hooked stand-in `claude` (tests/support/hooked_claude.h) first on its
// PATH: Claude Code's settings enable our plug-in, so the program runs its
// hooks; a git repository waits in "repo"; the server accepts the machine's
// credentials and holds the daemon's registration.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/hooked_claude.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav::testing_support {

class HookedClaudeDaemonTest : public ScratchDirTest {
 protected:
  HookedClaudeDaemonTest(std::string client_id, std::string client_secret)
      : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {}

  void SetUp() override {
    ScratchDirTest::SetUp();
    std::filesystem::create_directories(root_ / "home/.claude");
    std::ofstream(root_ / "home/.claude/settings.json") << R"({"enabledPlugins":{"drav@drav":true}})";
    repo_ = sandbox_.InitRepo("repo");
    bin_ = root_ / "bin";
    // Where the program writes what it saw: the scratch root.
    InstallHookedClaude(bin_, root_);
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials(client_id_, client_secret_);
    registered_.emplace(server_);
  }

  DaemonProcessOptions Options(const std::string& name) const {
    const char* path = std::getenv("PATH");
    return {.args = {"--name", name},
            .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server_.base_url()},
                                                     {"DRAV_CLIENT_ID", client_id_},
                                                     {"DRAV_CLIENT_SECRET", client_secret_},
                                                     {"PATH", bin_.string() + ":" + (path ? path : "")}}),
            .new_session = true};
  }

  GitSandbox sandbox_;
  std::filesystem::path repo_;
  std::filesystem::path bin_;
  test_server::TestHubServer server_;
  std::optional<test_server::RegisteredDaemon> registered_;

 private:
  std::string client_id_;
  std::string client_secret_;
};

}  // namespace drav::testing_support
