// A daemon connected to the loopback test server as "evals", with a stand-in
// `claude` judge on its login shell's PATH: the setting of the evaluation
// tests that go through the built binary. The daemon runs from a directory
// of its own with the stand-in `drav` beside it, as an install puts the
// command-line tool: the judges' MCP configuration names that `drav`, which
// hands `mcp judge ...` over to the judge MCP server's stand-in.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/logging/log.h"
#include "core/process/process_runner.h"
#include "core/repo/repo_path_store.h"
#include "tests/support/binary_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {

// What each copy of a clone's CLAUDE.md says.
struct CloneInstructions {
  std::string default_branch;  // at origin/HEAD
  std::string local_commit;    // in a commit not pushed yet
  std::string working_tree;    // in an edit not committed
};

class EvalDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-evals", "secret-evals");
    // The judge is a stand-in `claude`, started by the daemon as a real child.
    std::filesystem::create_directories(root_ / "records");
    judge_.emplace(root_ / "bin", root_ / "records", std::vector<std::string>{"claude"});
    InstallDaemonBesideDrav();
    BeforeDaemonStarts();
    StartDaemon();
  }
  void TearDown() override {
    StopDaemon();
    ScratchDirTest::TearDown();
  }

  // What a test arranges before SetUp starts the daemon.
  virtual void BeforeDaemonStarts() {}
  // What a test adds to the daemon's environment at every start.
  virtual std::map<std::string, std::optional<std::string>> ExtraEnvironment() const { return {}; }

  // The built daemon, linked into Install() (copied where the scratch
  // directory is on another file system), and the stand-in `drav` beside it.
  void InstallDaemonBesideDrav() {
    std::filesystem::create_directories(Install());
    std::error_code linked;
    std::filesystem::create_hard_link(DRAV_DAEMON_BINARY, Install() / "drav-daemon", linked);
    if (linked) std::filesystem::copy_file(DRAV_DAEMON_BINARY, Install() / "drav-daemon");
    std::filesystem::create_directories(root_ / "drav-records");
    drav_.emplace(Install(), root_ / "drav-records", std::vector<std::string>{"drav"});
    drav_->Scenario({});
  }
  std::filesystem::path Install() const { return root_ / "install"; }

  // The daemon's start, with `extra` in its environment.
  testing_support::DaemonProcessOptions DaemonOptions(
      const std::map<std::string, std::optional<std::string>>& extra = {}) const {
    testing_support::DaemonProcessOptions options =
        testing_support::DrainingDaemonOptions(root_, server_.base_url(), "evals");
    options.program = (Install() / "drav-daemon").string();
    // The judge is found on the PATH the daemon's login shell gives it.
    const char* path = std::getenv("PATH");
    std::map<std::string, std::optional<std::string>> env = {
        {"DRAV_URL", server_.base_url()},
        {"DRAV_CLIENT_ID", "machine-evals"},
        {"DRAV_CLIENT_SECRET", "secret-evals"},
        {"PATH", (root_ / "bin").string() + (path ? std::string(":") + path : std::string())}};
    for (const auto& [name, value] : ExtraEnvironment()) env[name] = value;
    for (const auto& [name, value] : extra) env[name] = value;
    options.env = testing_support::IsolatedDaemonEnvironment(root_, env);
    return options;
  }

  // Starts the daemon (under `daemon_umask_`, when set) and waits until it
  // has registered.
  void StartDaemon() {
    testing_support::DaemonProcessOptions options = DaemonOptions();
    {
      std::optional<testing_support::ScopedUmask> mask;
      if (daemon_umask_) mask.emplace(*daemon_umask_);
      daemon_ = std::make_unique<testing_support::DaemonProcess>(std::move(options));
    }
    ASSERT_TRUE(daemon_->WaitForLine("Connected and registered as 'evals'", testing_support::kDaemonConnectLimit))
        << daemon_->Text();
    // The fake vendor acts its scenario out for the start-up's version
    // probes too, which run beside the start-up: they are over first.
    ASSERT_TRUE(daemon_->WaitForLine("startup phase: vendors probed", testing_support::kDaemonEventLimit))
        << daemon_->Text();
  }
  // Stops the daemon, when it runs, and expects a clean exit.
  void StopDaemon() {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon_->Text();
    daemon_.reset();
  }

  // A person's clone of `owner_and_name` (origin on GitHub) made in
  // `sandbox`, listed among the repositories the daemon keeps, where it
  // adds its runs' repositories too.
  void ListClone(const testing_support::GitSandbox& sandbox, const std::string& owner_and_name,
                 const CloneInstructions& instructions) const {
    const std::filesystem::path upstream = sandbox.InitRepo("upstream");
    sandbox.WriteFile(upstream / "CLAUDE.md", instructions.default_branch + "\n");
    sandbox.Git(upstream, {"add", "CLAUDE.md"});
    sandbox.Git(upstream, {"commit", "-q", "-m", "instructions"});
    const std::filesystem::path clone = sandbox.root() / "clone";
    sandbox.Git(sandbox.root(), {"clone", "-q", upstream.string(), clone.string()});
    sandbox.Git(clone, {"remote", "set-url", "origin", "https://github.com/" + owner_and_name + ".git"});
    sandbox.WriteFile(clone / "CLAUDE.md", instructions.local_commit + "\n");
    sandbox.Git(clone, {"commit", "-q", "-am", "local draft"});
    sandbox.WriteFile(clone / "CLAUDE.md", instructions.working_tree + "\n");
    std::filesystem::create_directories(root_ / "config");
    const RepoPathStore repositories(ConfigRoot((root_ / "config").string()), SystemClock(),
                                     Logger("drav.Repo.RepoPathStore"));
    EXPECT_TRUE(repositories.Add(clone.string()));
  }

  // Where the daemon keeps its evidence runs' private directories.
  std::filesystem::path RunRoot() const { return root_ / "daemons" / "evals" / "eval-runs"; }

  // The daemon's answer to the server's `method` with `argument`.
  boost::json::object Ask(const std::string& method, const std::string& argument) {
    const std::string id = server_.InvokeClient(method, {argument}, /*expect_result=*/true);
    std::optional<signalr::HubMessage> done =
        test_server::WaitForCompletion(server_, id, testing_support::kDaemonEventLimit);
    EXPECT_TRUE(done.has_value()) << method << "\n" << daemon_->Text();
    EXPECT_TRUE(done && done->result) << method << ": " << (done ? done->error.value_or("") : "");
    if (!done || !done->result) return {};
    return boost::json::parse(*done->result).as_object();
  }
  std::string Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), (root_ / "daemons" / "evals.sock").string());
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result = ProcessRunner().Run(DRAV_CTL_BINARY, std::move(args), SystemClock(), options);
    return result ? result->stdout_text : std::string();
  }

  // The evaluation progress the daemon sent the server, in order.
  std::vector<std::string> EvalEvents() const {
    std::vector<std::string> events;
    for (const auto& m : server_.Records().messages) {
      if (m.message.target.starts_with("Eval")) events.push_back(m.message.target);
    }
    return events;
  }

  test_server::TestHubServer server_;
  std::optional<testing_support::FakeVendor> judge_;
  // The stand-in `drav`; it records its last start in root_/drav-records.
  std::optional<testing_support::FakeVendor> drav_;
  std::unique_ptr<testing_support::DaemonProcess> daemon_;
  // The umask the daemon starts with; the test's own when none.
  std::optional<mode_t> daemon_umask_;
};

}  // namespace drav
