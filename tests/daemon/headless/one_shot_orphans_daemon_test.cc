// The server's headless prompts through Claude Code and Codex in the running
// daemon, against stand-ins (short shell scripts) that record their
// arguments and standard input, answer, and leave a `setsid sleep` behind as
// they exit: the prompt arrives on standard input only, and what the run
// left, adopted by the daemon, ends with the run.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/daemon_process.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/headless_prompts.h"
#include "tests/support/process_test_util.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;

constexpr std::string_view kPrompt = "say hi to the orphan-marker";

class OneShotOrphansDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    fs::create_directories(Records());
    // Claude Code answers its envelope, Codex its last message; anything
    // else (a version probe, the app server) fails at once.
    Install("claude", "*' -p '*", "echo '{\"type\":\"result\",\"result\":\"hello\"}'\n");
    Install("codex", "*' exec '*",
            "out=; prev=; for a in \"$@\"; do [ \"$prev\" = --output-last-message ] && out=$a; prev=$a; done\n"
            "printf hello > \"$out\"\n");
    ASSERT_TRUE(server_.Start());
  }

  fs::path Records() const { return root_ / "records"; }

  // A stand-in `vendor` whose one-shot run (its arguments matching
  // `pattern`) records its arguments and input, leaves a sleep in a
  // session of its own (its pid to <vendor>.orphan) and runs `answer`.
  void Install(const std::string& vendor, const std::string& pattern, const std::string& answer) const {
    const std::string run = Records().string() + "/" + vendor;
    std::string script = "#!/bin/sh\ncase \" $* \" in " + pattern + ") ;; *) exit 1;; esac\n";
    script += "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + run + ".argv'\n";
    script += "cat > '" + run + ".stdin'\n";
    script += "setsid sleep 300 </dev/null >/dev/null 2>&1 &\n";
    script += "echo $! > '" + run + ".orphan.tmp' && mv '" + run + ".orphan.tmp' '" + run + ".orphan'\n";
    testing_support::WriteVendorFile(root_ / "bin" / vendor, script + answer, /*executable=*/true);
  }

  std::string Read(const std::string& name) const {
    std::stringstream text;
    text << std::ifstream(Records() / name, std::ios::binary).rdbuf();
    return text.str();
  }

  test_server::TestHubServer server_;
};

TEST_F(OneShotOrphansDaemonTest, APromptGoesOnStandardInputAndWhatTheRunLeftEndsWithIt) {
  DaemonProcess daemon({.args = {"--name", "one-shots"},
                        .env = testing_support::IsolatedDaemonEnvironment(
                            root_, {{"DRAV_URL", server_.base_url()},
                                    {"DRAV_CLAUDE_PATH", (root_ / "bin" / "claude").string()},
                                    {"DRAV_CODEX_PATH", (root_ / "bin" / "codex").string()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as", testing_support::kDaemonConnectLimit)) << daemon.Text();

  for (const std::string vendor : {"claude", "codex"}) {
    SCOPED_TRACE(vendor);
    const boost::json::object reply =
        testing_support::AskHeadlessPrompt(server_,
                                           {{"request_id", "p-" + vendor},
                                            {"harness", vendor},
                                            {"model", "m"},
                                            {"prompt", kPrompt},
                                            {"max_turns", 1},
                                            {"deadline", testing_support::HeadlessDeadlineIn(300)}},
                                           daemon);
    EXPECT_EQ(reply.at("text"), "hello") << reply << "\n" << daemon.Text();
    EXPECT_EQ(Read(vendor + ".stdin").find(kPrompt), 0u) << Read(vendor + ".stdin");
    EXPECT_EQ(Read(vendor + ".argv").find("orphan-marker"), std::string::npos) << Read(vendor + ".argv");

    ASSERT_TRUE(fs::exists(Records() / (vendor + ".orphan")));
    EXPECT_EQ(testing_support::EndedAdoptedOrphan(std::stoi(Read(vendor + ".orphan")), daemon.pid(),
                                                  testing_support::kDaemonEventLimit),
              "")
        << "the run's orphan";
  }

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
