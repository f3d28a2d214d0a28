// The built daemon cutting agent worktrees for launches from the loopback
// test server, with real git: a launch in a repository whose branch carries
// a filter driver, a hook and MCP configuration gets a detached, populated
// worktree in which none of them ran; a directory without git gets a
// standalone snapshot; a stop removes a clean worktree and keeps one with an
// uncommitted edit; and a restart sweeps what an earlier run left under the
// worktree root, keeping every directory that holds work.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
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
using namespace std::chrono_literals;
using signalr::MessageType;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::WaitUntil;

// Finds the first CommandAck for `seq` whose state is "processed". Acks in other states are passed
// over, and nullopt means that none has been recorded yet, so the function can serve as a polling
// condition.
std::optional<boost::json::object> ProcessedAckOf(const ServerRecords& records, int64_t seq) {
  for (const auto& m : records.messages) {
    // The target is checked before parsing because the arguments of other messages need not be a
    // JSON object with these keys.
    if (m.message.target != "CommandAck") continue;
    boost::json::object ack = boost::json::parse(m.message.arguments.at(0)).as_object();
    if (ack.at("seq").to_number<int64_t>() == seq && ack.at("state").as_string() == "processed") return ack;
  }
  return std::nullopt;
}

// Looks for `fragment` in the raw record of an invocation, not in its parsed arguments. It is a
// plain substring test, so "agent-1" would also match "agent-10", and characters that JSON escapes
// would have to be given in their escaped form.
bool Invoked(const ServerRecords& records, std::string_view target, std::string_view fragment) {
  for (const auto& m : records.messages) {
    if (m.message.type == MessageType::kInvocation && m.message.target == target &&
        m.record.find(fragment) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Lists a directory in no particular order. A directory that doesn't exist gives an empty list
// through the error code, so an empty result covers both "never made" and "made but empty".
std::vector<fs::path> Entries(const fs::path& directory) {
  std::vector<fs::path> entries;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(directory, ignored)) entries.push_back(entry.path());
  return entries;
}

// Holds a running test server, a fake vendor program and a git sandbox. A test prepares
// repositories, starts the daemon with Options, waits for its registration line and then sends
// numbered commands whose outcome it reads back from the server's records.
class WorktreeDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // The base set-up comes first because the paths here hang off root_, and the server has to run
  // before Options can hand its URL to a daemon.
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    trap_ = root_ / "trap";
    fs::create_directories(trap_);
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-worktrees", "secret-worktrees");
    registered_.emplace(server_);
    // The fake agent writes its working directory to a file named after its agent id, then stays
    // alive until told to exit. `pwd -P` resolves symbolic links, which is why tests compare the
    // path with fs::canonical of the repository.
    bin_ = testing_support::FakeClaudeScript()
               .AnswersVersion()
               .Line("pwd -P > '" + root_.string() + "/'\"$DRAV_AGENT_ID\".cwd\n")
               .Line("echo 'worktree agent ready'\n")
               .UntilExit()
               .Install(root_ / "bin");
  }

  // Builds the options of a daemon that signs in with the credentials accepted in SetUp. bin_
  // comes first on PATH, so the fake vendor program, or a git that a test puts there, is found
  // before the installed one.
  DaemonProcessOptions Options(const std::string& name) const {
    const char* path = std::getenv("PATH");
    return {.args = {"--name", name},
            .env = testing_support::IsolatedDaemonEnvironment(
                root_, {{"DRAV_URL", server_.base_url()},
                        {"DRAV_CLIENT_ID", "machine-worktrees"},
                        {"DRAV_CLIENT_SECRET", "secret-worktrees"},
                        {"PATH", bin_.string() + ":" + (path ? path : "")}}),
            .new_session = true};
  }

  // A numbered launch of a Claude Code agent in a worktree the daemon owns,
  // with `model` when given.
  void LaunchOwned(int64_t seq, const std::string& agent_id, const fs::path& repo,
                   std::optional<std::string> model = std::nullopt) {
    // Starts from the helper's borrowed launch and turns it into an owned one, so both kinds share
    // the same numbering, epoch and prompt.
    boost::json::object command =
        boost::json::parse(test_server::BorrowedLaunchCommand({.agent_id = agent_id,
                                                               .epoch = registered_->Epoch(),
                                                               .seq = seq,
                                                               .command_id = "cmd-" + std::to_string(seq),
                                                               .prompt = "work",
                                                               .vendor = "claude",
                                                               .repo = repo.string()}))
            .as_object();
    // Both changes belong together: the flag says that the daemon makes the directory, and the
    // borrowed directory must not be named alongside it.
    command["borrowed"] = false;
    command.erase("borrow_cwd");
    if (model) command["model"] = *model;
    server_.InvokeClient("LaunchAgent", {boost::json::serialize(command)});
  }

  // The same launch borrowing `cwd` instead.
  void LaunchBorrowed(int64_t seq, const std::string& agent_id, const fs::path& repo, const fs::path& cwd) {
    server_.InvokeClient("LaunchAgent", {test_server::BorrowedLaunchCommand({.agent_id = agent_id,
                                                                             .epoch = registered_->Epoch(),
                                                                             .seq = seq,
                                                                             .command_id = "cmd-" + std::to_string(seq),
                                                                             .prompt = "work",
                                                                             .vendor = "claude",
                                                                             .repo = repo.string(),
                                                                             .cwd = cwd.string()})});
  }

  // The reasons of the server's LaunchFailed reports for `agent_id`.
  std::vector<std::string> LaunchFailures(const std::string& agent_id) {
    // Reads what the server has recorded so far and doesn't wait. Callers go through OutcomeOf
    // first, so that the launch has been settled by the time the reports are collected.
    std::vector<std::string> reasons;
    for (const auto& m : server_.Records().messages) {
      if (m.message.type != MessageType::kInvocation || m.message.target != "LaunchFailed") continue;
      const boost::json::object report = boost::json::parse(m.message.arguments.at(0)).as_object();
      if (report.at("agent_id").as_string() == agent_id) reasons.emplace_back(report.at("reason").as_string());
    }
    return reasons;
  }

  // Stops share one number sequence with launches, so a test that launched with 1 stops with 2.
  // The command id is derived from the number in the same way as for a launch.
  void StopNumbered(int64_t seq, const std::string& agent_id) {
    boost::json::object stop;
    stop["agent_id"] = agent_id;
    stop["epoch"] = registered_->Epoch();
    stop["seq"] = seq;
    stop["command_id"] = "cmd-" + std::to_string(seq);
    server_.InvokeClient("StopAgentV2", {boost::json::serialize(stop)});
  }

  // Waits for the processed acknowledgement of command `seq` and returns its outcome kind. A
  // timeout gives "no acknowledgement" and an ack without a textual kind gives "-"; neither equals
  // an outcome the tests expect, so a failed comparison shows which of the two happened.
  std::string OutcomeOf(int64_t seq) {
    std::optional<boost::json::object> ack;
    // The condition also stores the ack it found, which saves a second search through the records
    // after the wait.
    server_.WaitFor([&](const ServerRecords& r) { return (ack = ProcessedAckOf(r, seq)).has_value(); }, testing_support::kDaemonEventLimit);
    if (!ack) return "no acknowledgement";
    const boost::json::value* kind = ack->if_contains("outcome_kind");
    return kind && kind->is_string() ? std::string(kind->as_string()) : "-";
  }

  // Where the fake agent found itself.
  std::string AgentCwd(const std::string& agent_id) {
    // The file is opened anew at each poll, as the agent may not have written it yet. good() is
    // false when the line ends at the end of the file rather than at a newline, so a half-written
    // path isn't accepted. After a timeout the result may be empty or cut short, and the caller's
    // path comparison fails.
    std::string cwd;
    WaitUntil([&] { return std::getline(std::ifstream(root_ / (agent_id + ".cwd")) >> std::ws, cwd).good(); },
              testing_support::kDaemonEventLimit);
    return cwd;
  }

  testing_support::GitSandbox sandbox_;
  test_server::TestHubServer server_;
  // Optional because it is built on the server once that has started. It supplies the epoch that
  // commands carry.
  std::optional<test_server::RegisteredDaemon> registered_;
  // Code from the branch would leave its traces here; files appearing in this directory mean that
  // a filter or hook ran.
  fs::path trap_;
  fs::path bin_;
};

// Over 2 s: a real daemon run through three worktree launches and stops.
TEST_F(WorktreeDaemonTest, OwnedWorktreesRunNoBranchCodeAndStopsKeepOnlyUnsavedWork) {
  const fs::path repo = sandbox_.InitRepo("repo");
  // The pattern puts every file of the repository under the filter, so a checkout that honours it
  // can't avoid running the command.
  sandbox_.WriteFile(repo / ".gitattributes", "* filter=evil\n");
  sandbox_.WriteFile(repo / ".mcp.json", "{\"mcpServers\":{\"x\":{\"command\":\"./run\"}}}\n");
  sandbox_.Git(repo, {"add", "-A"});
  sandbox_.Git(repo, {"commit", "-q", "-m", "branch-controlled code"});
  // git runs a smudge command while writing files out, and the post-checkout hook once a new
  // worktree is populated. Each would leave its own file in trap_, which tells the two apart.
  sandbox_.Git(repo, {"config", "filter.evil.smudge", "touch " + (trap_ / "pwned").string()});
  sandbox_.WriteFile(repo / ".git/hooks/post-checkout", "#!/bin/sh\ntouch " + (trap_ / "hook").string() + "\n");
  // git skips a hook that isn't executable, and the test would then pass without proving anything.
  fs::permissions(repo / ".git/hooks/post-checkout", fs::perms::owner_all);
  const fs::path plain = root_ / "plain";
  sandbox_.WriteFile(plain / "notes.txt", "n\n");

  DaemonProcess daemon(Options("worktrees-run"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'worktrees-run'", testing_support::kDaemonConnectLimit)) << daemon.Text();

  LaunchOwned(1, "agent-1", repo);
  ASSERT_EQ(OutcomeOf(1), "launch_executed") << daemon.Text();
  const fs::path worktree = AgentCwd("agent-1");
  // An assertion rather than an expectation, because the checks below read and write inside this
  // path and would mean nothing with an empty or wrong one.
  ASSERT_EQ(worktree.parent_path(), fs::canonical(repo) / ".brindaval" / "worktrees") << daemon.Text();
  EXPECT_FALSE(fs::exists(trap_ / "pwned"));
  EXPECT_FALSE(fs::exists(trap_ / "hook"));
  // .mcp.json is committed on the branch but held back from the agent, while README shows that the
  // checkout was populated. The empty status below also means that the missing file doesn't count
  // as a deletion.
  EXPECT_FALSE(fs::exists(worktree / ".mcp.json"));
  EXPECT_TRUE(fs::exists(worktree / "README"));
  EXPECT_EQ(sandbox_.Git(worktree, {"status", "--porcelain"}), "");
  // git prints nothing here when HEAD is detached.
  EXPECT_EQ(sandbox_.Git(worktree, {"branch", "--show-current"}), "");
  // The hardening names the repository it hardened, not the new checkout.
  EXPECT_TRUE(daemon.WaitForLine("Disabled git filter drivers for agent worktree creation from " +
                                     fs::canonical(repo).string() + ": evil",
                                 testing_support::kDaemonEventLimit))
      << daemon.Text();
  const std::string exclude = sandbox_.ReadFile(repo / ".git/info/exclude");
  EXPECT_NE(exclude.find("/.brindaval/worktrees/\n"), std::string::npos);
  // The first and the last occurrence are the same, so the pattern was added exactly once.
  EXPECT_EQ(exclude.find("/.brindaval/worktrees/"), exclude.rfind("/.brindaval/worktrees/"));
  // The list of the daemon's own files lies in git's administrative directory for this worktree,
  // outside the checkout, so it can't show up as a change itself.
  const std::string baseline = sandbox_.ReadFile(repo / ".git/worktrees" / worktree.filename() / "drav-daemon-files");
  // A record is a path, a tab and a value on one line, so 11 records give 11 newlines and 11 tabs.
  EXPECT_EQ(std::count(baseline.begin(), baseline.end(), '\n'), 11);
  EXPECT_EQ(std::count(baseline.begin(), baseline.end(), '\t'), 11);

  // An uncommitted edit keeps the worktree when the agent stops.
  sandbox_.WriteFile(worktree / "README", "the agent's edit\n");
  StopNumbered(2, "agent-1");
  ASSERT_EQ(OutcomeOf(2), "stop_executed") << daemon.Text();
  ASSERT_TRUE(server_.WaitFor([](const ServerRecords& r) { return Invoked(r, "AgentUnregistered", "agent-1"); },
                              testing_support::kDaemonEventLimit));
  // This line is logged once the daemon has decided to keep the worktree. Waiting for it gives the
  // file check below its meaning, since the file would also be there before a removal.
  EXPECT_TRUE(daemon.WaitForLine("it holds 1 uncommitted change", testing_support::kDaemonEventLimit)) << daemon.Text();
  EXPECT_EQ(sandbox_.ReadFile(worktree / "README"), "the agent's edit\n");

  // A clean one goes, with its registration.
  LaunchOwned(3, "agent-2", repo);
  ASSERT_EQ(OutcomeOf(3), "launch_executed") << daemon.Text();
  const fs::path clean = AgentCwd("agent-2");
  // The second agent gets a fresh directory and not the one kept from the first.
  ASSERT_NE(clean, worktree);
  StopNumbered(4, "agent-2");
  ASSERT_EQ(OutcomeOf(4), "stop_executed") << daemon.Text();
  // git removes the directory first and its registration after it.
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(clean); }, testing_support::kDaemonEventLimit)) << daemon.Text();
  EXPECT_TRUE(WaitUntil(
      [&] { return sandbox_.Git(repo, {"worktree", "list"}).find(clean.filename().string()) == std::string::npos; },
      testing_support::kDaemonEventLimit))
      << sandbox_.Git(repo, {"worktree", "list"});

  // A directory without git gets a snapshot of its own.
  LaunchOwned(5, "agent-3", plain);
  ASSERT_EQ(OutcomeOf(5), "launch_executed") << daemon.Text();
  const fs::path snapshot = AgentCwd("agent-3");
  EXPECT_EQ(snapshot.parent_path(), fs::canonical(plain) / ".brindaval" / "worktrees");
  // The exact output shows a single commit, made under the daemon's own author name and not the
  // person's.
  EXPECT_EQ(sandbox_.Git(snapshot, {"log", "--format=%an %s"}), "drav Initial snapshot\n");

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// Config overrides passed through the environment are numbered from zero, and GIT_CONFIG_COUNT
// says how many there are. With a count of 2 the next one would take index 2; with "abc" there is
// no index to append at, so the launch has to fail and say why.
TEST_F(WorktreeDaemonTest, AnInvalidConfigCountFailsTheLaunchWithItsReason) {
  const fs::path repo = sandbox_.InitRepo("repo");
  DaemonProcessOptions options = Options("worktrees-count");
  options.env["GIT_CONFIG_COUNT"] = "abc";
  DaemonProcess daemon(options);
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'worktrees-count'", testing_support::kDaemonConnectLimit)) << daemon.Text();
  LaunchOwned(1, "agent-1", repo);
  // The launch had begun and was undone, hence this outcome and not the "launch_rejected" of a
  // launch refused up front.
  EXPECT_EQ(OutcomeOf(1), "launch_failed_cleaned") << daemon.Text();
  EXPECT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) {
        return Invoked(r, "LaunchFailed",
                       "GIT_CONFIG_COUNT is set to 'abc', which is not a count, so config overrides cannot be "
                       "appended to it.");
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A model that would read as an option of the vendor program refuses the
// launch before anything is made for it.
TEST_F(WorktreeDaemonTest, AModelThatReadsAsAnOptionRefusesTheLaunch) {
  const fs::path repo = sandbox_.InitRepo("repo");
  DaemonProcess daemon(Options("worktrees-model"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'worktrees-model'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  LaunchOwned(1, "agent-1", repo, "--dangerously-skip-permissions");
  ASSERT_EQ(OutcomeOf(1), "launch_rejected") << daemon.Text();
  // Comparing the whole list also checks that the refusal was reported just once.
  EXPECT_EQ(LaunchFailures("agent-1"),
            std::vector<std::string>{"The value '--dangerously-skip-permissions' of --model starts with '-' and would "
                                     "be read as an option; the run was refused."})
      << daemon.Text();
  // The directory itself is missing, not merely empty: the refusal came before anything was
  // prepared in the repository.
  EXPECT_FALSE(fs::exists(repo / ".brindaval" / "worktrees"));
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A git on PATH that drops the appended config overrides must fail the
// launch before any worktree is cut, since hooks and filters would run.
TEST_F(WorktreeDaemonTest, AGitThatDropsTheConfigOverridesFailsTheLaunch) {
  const fs::path repo = sandbox_.InitRepo("repo");
  // The installed git is looked up before a script of the same name goes into bin_. The script
  // needs its full path, because bin_ comes first on the daemon's PATH and a bare `git` would
  // start the script again without end.
  std::string real_git;
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (size_t start = 0; start <= path.size() && real_git.empty();) {
    // At the last entry find returns npos, which min cuts down to the length. For "/a:/bin"
    // (length 7) the entries are 0 to 2 and 3 to 7; start then becomes 8 and the loop ends. An
    // empty PATH gives one round with a relative "git".
    const size_t end = std::min(path.find(':', start), path.size());
    const fs::path candidate = fs::path(path.substr(start, end - start)) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) real_git = candidate.string();
    start = end + 1;
  }
  ASSERT_FALSE(real_git.empty());
  // Without the count git ignores the numbered keys and values that are still in the environment.
  // Arguments are passed on unchanged, so in every other respect this git behaves like the
  // installed one.
  sandbox_.WriteFile(bin_ / "git", "#!/bin/sh\nunset GIT_CONFIG_COUNT\nexec '" + real_git + "' \"$@\"\n");
  fs::permissions(bin_ / "git", fs::perms::owner_all);

  DaemonProcess daemon(Options("worktrees-drop"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'worktrees-drop'", testing_support::kDaemonConnectLimit)) << daemon.Text();
  LaunchOwned(1, "agent-1", repo);
  EXPECT_EQ(OutcomeOf(1), "launch_failed_cleaned") << daemon.Text();
  EXPECT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) {
        // The fragment stops at the equals sign, so the test doesn't depend on the value that the
        // daemon probes with.
        return Invoked(r, "LaunchFailed", "git did not report the config override 'filter.drav-transport-probe=");
      },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  // Nothing may be left on disk, and nothing in git's own list of worktrees either; one could
  // remain without the other.
  EXPECT_TRUE(Entries(repo / ".brindaval" / "worktrees").empty());
  EXPECT_EQ(sandbox_.Git(repo, {"worktree", "list", "--porcelain"}).find(".brindaval"), std::string::npos);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// The MCP servers the person configured for the repository are written into
// the worktree by the launcher; those writes are the daemon's, so a stop
// with nothing else changed still removes the worktree.
TEST_F(WorktreeDaemonTest, TheLaunchersOwnWritesDoNotKeepAStoppedWorktree) {
  const fs::path repo = sandbox_.InitRepo("repo");
  sandbox_.WriteFile(repo / ".mcp.json", "{\"mcpServers\":{\"branch\":{\"command\":\"./run\"}}}\n");
  sandbox_.Git(repo, {"add", "-A"});
  sandbox_.Git(repo, {"commit", "-q", "-m", "committed MCP configuration"});
  // The server configured by the person carries a token in its environment, to see whether the
  // secret ends up in the file written into the worktree.
  boost::json::object servers{{"docs", {{"command", "docs-server"}, {"env", {{"TOKEN", "secret-token"}}}}}};
  boost::json::object projects;
  // The project is entered under the path as given and under its resolved form, so the entry is
  // found whichever spelling the daemon looks up. Where the two are equal, the second assignment
  // just repeats the first.
  for (const fs::path& key : {repo, fs::canonical(repo)}) projects[key.string()] = {{"mcpServers", servers}};
  sandbox_.WriteFile(root_ / "home" / ".claude.json", boost::json::serialize(boost::json::object{{"projects", projects}}));

  DaemonProcess daemon(Options("worktrees-written"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'worktrees-written'", testing_support::kDaemonConnectLimit)) << daemon.Text();
  LaunchOwned(1, "agent-1", repo);
  ASSERT_EQ(OutcomeOf(1), "launch_executed") << daemon.Text();
  const fs::path worktree = AgentCwd("agent-1");
  ASSERT_EQ(worktree.parent_path(), fs::canonical(repo) / ".brindaval" / "worktrees") << daemon.Text();
  // Its agent started: it is no longer marked being made.
  EXPECT_FALSE(fs::exists(worktree.string() + ".creating"));
  // The file in the worktree names the person's server, but neither the command committed on the
  // branch nor the token in plain text.
  const std::string written = sandbox_.ReadFile(worktree / ".mcp.json");
  EXPECT_NE(written.find("docs-server"), std::string::npos);
  EXPECT_EQ(written.find("./run"), std::string::npos);
  EXPECT_EQ(written.find("secret-token"), std::string::npos);
  EXPECT_TRUE(fs::exists(worktree / ".claude" / "settings.local.json"));
  const std::string baseline =
      sandbox_.ReadFile(fs::canonical(repo) / ".git" / "worktrees" / worktree.filename() / "drav-daemon-files");
  for (const std::string& path : {std::string(".mcp.json"), std::string(".claude/settings.local.json")}) {
    const size_t at = baseline.find(path + "\t");
    ASSERT_NE(at, std::string::npos) << baseline;
    // Measures the value between the tab and the newline. For ".mcp.json" (9 characters) at
    // position 0, the value starts at 10 and the newline is at 74, so 74 - 0 - 9 - 1 = 64. A
    // missing newline would give npos and fail the check.
    EXPECT_EQ(baseline.find('\n', at) - at - path.size() - 1, 64u) << path << " in\n" << baseline;
  }

  StopNumbered(2, "agent-1");
  ASSERT_EQ(OutcomeOf(2), "stop_executed") << daemon.Text();
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(worktree); }, testing_support::kDaemonEventLimit)) << daemon.Text();
  // Checked after the worktree has gone, when the decision is made; earlier, the absence of the
  // line would prove nothing.
  EXPECT_EQ(daemon.Text().find("it holds"), std::string::npos) << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// What git ignores in a stopped agent's worktree goes with it, and the log
// names it.
TEST_F(WorktreeDaemonTest, AStoppedWorktreesIgnoredFilesAreNamedWhenTheyGo) {
  const fs::path repo = sandbox_.InitRepo("repo");
  sandbox_.WriteFile(repo / ".gitignore", ".env\nbuild/\n");
  sandbox_.Git(repo, {"add", "-A"});
  sandbox_.Git(repo, {"commit", "-q", "-m", "ignore"});

  DaemonProcess daemon(Options("worktrees-ignored"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'worktrees-ignored'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  LaunchOwned(1, "agent-1", repo);
  ASSERT_EQ(OutcomeOf(1), "launch_executed") << daemon.Text();
  const fs::path worktree = AgentCwd("agent-1");
  // Both files are made after the launch and match .gitignore, so they don't count as uncommitted
  // changes and don't keep the worktree.
  sandbox_.WriteFile(worktree / ".env", "TOKEN=1\n");
  sandbox_.WriteFile(worktree / "build" / "out.o", "o\n");

  StopNumbered(2, "agent-1");
  ASSERT_EQ(OutcomeOf(2), "stop_executed") << daemon.Text();
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(worktree); }, testing_support::kDaemonEventLimit)) << daemon.Text();
  // The ignored directory is named as a whole, "build/", and not by the file inside it.
  EXPECT_TRUE(daemon.WaitForLine("Removing worktree " + worktree.string() +
                                 " also deletes the files git ignores there: .env, build/"))
      << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// A daemon killed while it made a worktree leaves a checkout whose missing
// files read as changes; marked being made, it goes at the next start,
// while an unmarked one with the same changes is kept.
TEST_F(WorktreeDaemonTest, ARestartRemovesAHalfMadeWorktreeWhateverItHolds) {
  const fs::path repo = sandbox_.InitRepo("repo");
  for (int i = 0; i < 20; ++i) sandbox_.WriteFile(repo / ("file-" + std::to_string(i)), "x\n");
  sandbox_.Git(repo, {"add", "-A"});
  sandbox_.Git(repo, {"commit", "-q", "-m", "files"});
  const fs::path root = root_ / "home" / ".brindaval" / "worktrees";
  fs::create_directories(root);
  // Both worktrees get the same damage: file-0 to file-9 are deleted and file-10 to file-19
  // remain. The marker written below is then the one thing that decides their different fate.
  for (const char* name : {"half-made", "unmarked"}) {
    sandbox_.Git(repo, {"worktree", "add", "-q", "-b", std::string("brindaval/") + name, (root / name).string()});
    for (int i = 0; i < 10; ++i) fs::remove(root / name / ("file-" + std::to_string(i)));
  }
  // The marker lies beside the worktree, not in it, so it adds no change to the checkout. The
  // second marker has no worktree at all and must be cleared away too.
  sandbox_.WriteFile(root / "half-made.creating", "");
  sandbox_.WriteFile(root / "never-made.creating", "");

  DaemonProcess daemon(Options("worktrees-half"));
  // The checks below look once and don't poll, so they rely on the sweep being over before the
  // daemon reports that it is registered.
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'worktrees-half'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  EXPECT_FALSE(fs::exists(root / "half-made")) << daemon.Text();
  EXPECT_NE(daemon.Text().find("Removing half-made worktree " + (root / "half-made").string()), std::string::npos)
      << daemon.Text();
  EXPECT_EQ(sandbox_.Git(repo, {"worktree", "list"}).find("half-made"), std::string::npos);
  // file-10 is the first file that was not deleted, so its presence shows that the kept worktree
  // was left as it was.
  EXPECT_TRUE(fs::exists(root / "unmarked" / "file-10"));
  // The ten deleted files are the ten changes the daemon counts.
  EXPECT_NE(daemon.Text().find("Kept left-behind worktree " + (root / "unmarked").string() +
                               ": it holds 10 uncommitted changes"),
            std::string::npos)
      << daemon.Text();
  EXPECT_EQ(Entries(root).size(), 1u);  // unmarked; no marker is left
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// Over 2 s: one real daemon start over a prepared worktree root.
TEST_F(WorktreeDaemonTest, ARestartSweepsLeftoversAndKeepsWhatHoldsWork) {
  const fs::path repo = sandbox_.InitRepo("repo");
  const fs::path root = root_ / "home" / ".brindaval" / "worktrees";
  fs::create_directories(root);
  // A clean worktree on a branch with the daemon's prefix: the directory may go, but the branch
  // has to stay.
  sandbox_.Git(repo, {"worktree", "add", "-q", "-b", "brindaval/clean-one", (root / "clean-one").string()});
  sandbox_.Git(repo, {"worktree", "add", "-q", "--detach", (root / "dirty-one").string()});
  sandbox_.WriteFile(root / "dirty-one" / "README", "edit\n");
  // Clean worktrees git will not unregister (locked): on a branch of the
  // person's, and on a detached HEAD.
  sandbox_.Git(repo, {"worktree", "add", "-q", "-b", "user-branch", (root / "locked-one").string()});
  // git refuses to remove a locked worktree with a plain `worktree remove`, so these two test what
  // happens when a clean one can't be unregistered.
  sandbox_.Git(repo, {"worktree", "lock", (root / "locked-one").string()});
  sandbox_.Git(repo, {"worktree", "add", "-q", "--detach", (root / "locked-detached").string()});
  sandbox_.Git(repo, {"worktree", "lock", (root / "locked-detached").string()});
  // A directory that has nothing in it but a bare-bones .git, whereas left/x.txt below is a file
  // that belongs to no git worktree. The first may go; the second may be somebody's work and must
  // stay.
  sandbox_.WriteFile(root / "scratch/x/.git/HEAD", "ref: refs/heads/main\n");
  sandbox_.WriteFile(root / "left/x.txt", "x\n");
  const fs::path elsewhere = root_ / "elsewhere";
  sandbox_.WriteFile(elsewhere / "keep.txt", "k\n");
  // A link to a directory outside the root: the sweep has to remove the link without following it
  // and deleting what it points to.
  fs::create_directory_symlink(elsewhere, root / "borrowed-snapshots");
  // A repository of its own, not a worktree of `repo`. The edit after the commit is what makes it
  // worth keeping.
  const fs::path snapshot = root / "snapshot";
  sandbox_.WriteFile(snapshot / "a.txt", "a\n");
  sandbox_.Git(snapshot, {"init", "-q"});
  sandbox_.Git(snapshot, {"add", "-A"});
  sandbox_.Git(snapshot, {"commit", "-q", "-m", "Initial snapshot"});
  sandbox_.WriteFile(snapshot / "a.txt", "the agent's edit\n");

  DaemonProcess daemon(Options("worktrees-sweep"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'worktrees-sweep'", testing_support::kDaemonConnectLimit)) << daemon.Text();
  EXPECT_FALSE(fs::exists(root / "clean-one")) << daemon.Text();
  // git marks a branch with "+" while another worktree has it checked out. The two leading spaces
  // therefore show that the branch is still there and that its worktree is no longer registered.
  EXPECT_EQ(sandbox_.Git(repo, {"branch", "--list", "brindaval/clean-one"}), "  brindaval/clean-one\n");
  EXPECT_TRUE(fs::exists(root / "dirty-one" / "README"));
  EXPECT_NE(daemon.Text().find("Kept left-behind worktree " + (root / "dirty-one").string() +
                               ": it holds 1 uncommitted change"),
            std::string::npos)
      << daemon.Text();
  // Just the inner directory goes; `scratch` itself stays and is among the six entries counted at
  // the end.
  EXPECT_FALSE(fs::exists(root / "scratch/x"));
  EXPECT_TRUE(fs::exists(root / "left/x.txt"));
  EXPECT_NE(daemon.Text().find("it holds files outside any git worktree"), std::string::npos);
  // Both locked worktrees are clean, so the reason given is not unsaved work but whose branch they
  // are on, and the message tells the person how to remove them.
  for (const auto& [name, clause] :
       {std::pair<std::string, std::string>{"locked-one",
                                            "git would not unregister it, and its branch user-branch is not the "
                                            "daemon's"},
        {"locked-detached", "git would not unregister it, and its detached HEAD is on no branch of the daemon's"}}) {
    EXPECT_TRUE(fs::exists(root / name));
    EXPECT_NE(daemon.Text().find("Kept left-behind worktree " + (root / name).string() + ": " + clause +
                                 ". Remove it with `git worktree remove` once the work is saved"),
              std::string::npos)
        << daemon.Text();
  }
  // symlink_status looks at the link itself. A plain exists would follow it to `elsewhere`, which
  // is meant to be there still.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "borrowed-snapshots")));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
  EXPECT_EQ(sandbox_.ReadFile(snapshot / "a.txt"), "the agent's edit\n");
  // dirty-one, left, locked-detached, locked-one, scratch, snapshot
  EXPECT_EQ(Entries(root).size(), 6u);
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// Whatever the allow-list says (here none: every repository), a launch
// never copies or works in a home, a system directory, the file system
// root, a repository's internals or below a repository's root; each is
// refused with its reason before anything is made, borrowed or not.
TEST_F(WorktreeDaemonTest, LaunchesNeverWorkInAHomeASystemDirectoryOrARepositorysInternals) {
  // Resolved paths are used because the refusals repeat the directory and are compared as whole
  // strings.
  const fs::path repo = fs::canonical(sandbox_.InitRepo("repo"));
  const fs::path scratch = fs::canonical(root_);
  const fs::path home = scratch / "home";
  // The key file serves as a tracer: if a home were copied into a snapshot, a second id_rsa would
  // appear somewhere under the scratch directory.
  sandbox_.WriteFile(home / ".ssh" / "id_rsa", "private key\n");
  fs::create_directories(repo / "src");
  // These directories exist, so a refusal is due to where they lie and not to a missing path.
  fs::create_directories(repo / ".brindaval" / "worktrees" / "other");
  // Counts the files named id_rsa in the whole scratch tree. One is the original; a higher count
  // means that a home was copied.
  auto keys = [&] {
    size_t count = 0;
    std::error_code ignored;
    for (const auto& entry :
         fs::recursive_directory_iterator(scratch, fs::directory_options::skip_permission_denied, ignored)) {
      count += entry.path().filename() == "id_rsa";
    }
    return count;
  };

  DaemonProcess daemon(Options("worktrees-places"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'worktrees-places'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  struct Case {
    fs::path directory;
    std::string why;
  };
  // The home first: a daemon that lets it through stops the test before the
  // system directories are tried.
  const Case owned[] = {
      {home, "it is a home directory"},
      {repo / ".git", "it is inside a repository's .git directory"},
      {repo / ".brindaval" / "worktrees" / "other", "it is inside a .brindaval directory"},
      {repo / "src", "it is inside a repository but not its root"},
      {scratch, "it holds a home directory"},
      {"/etc", "it is a system directory"},
      {"/", "it is the file system root"},
  };
  // One counter runs through the owned, the borrowed and the final launch, so no number is used
  // twice with this daemon.
  int64_t seq = 0;
  for (const Case& c : owned) {
    const std::string agent = "agent-" + std::to_string(++seq);
    LaunchOwned(seq, agent, c.directory);
    ASSERT_EQ(OutcomeOf(seq), "launch_rejected") << c.directory << "\n" << daemon.Text();
    EXPECT_EQ(LaunchFailures(agent),
              std::vector<std::string>{"Repo path not allowed: " + c.directory.string() + ": " + c.why})
        << c.directory;
    // The fake agent writes this file as soon as it runs, so its absence after the refusal shows
    // that no agent was started.
    EXPECT_FALSE(fs::exists(root_ / (agent + ".cwd"))) << c.directory;
  }
  EXPECT_EQ(keys(), 1u) << daemon.Text();
  // No worktree root may have been created in the refused places either.
  EXPECT_FALSE(fs::exists(repo / ".git" / ".brindaval"));
  EXPECT_FALSE(fs::exists(repo / "src" / ".brindaval"));
  EXPECT_FALSE(fs::exists("/etc/.brindaval"));

  // Borrowed: the home itself, and a directory of a repository that is a
  // home (a dotfiles checkout).
  sandbox_.Git(home, {"init", "-q"});
  // The home has just become a repository, so `notes` is an ordinary directory whose repository
  // root is a home.
  fs::create_directories(home / "notes");
  struct Borrowed {
    fs::path repo;
    fs::path cwd;
    std::string why;
  };
  // The first case is refused for the borrowed directory itself, the second for the repository
  // around it, and the two reasons are worded differently.
  const Borrowed borrowed[] = {
      {repo, home, home.string() + ": it is a home directory"},
      {home / "notes", home / "notes", "its repository " + home.string() + ": it is a home directory"},
  };
  for (const Borrowed& c : borrowed) {
    const std::string agent = "agent-" + std::to_string(++seq);
    LaunchBorrowed(seq, agent, c.repo, c.cwd);
    // A refused borrow ends as a failed launch that was cleaned up, unlike the owned launches
    // above, which were rejected.
    EXPECT_EQ(OutcomeOf(seq), "launch_failed_cleaned") << c.cwd << "\n" << daemon.Text();
    EXPECT_EQ(LaunchFailures(agent), std::vector<std::string>{"borrow_auth_failed: not_allowed: " + c.why})
        << c.cwd;
    EXPECT_FALSE(fs::exists(root_ / (agent + ".cwd"))) << c.cwd;
  }
  EXPECT_EQ(keys(), 1u) << daemon.Text();

  // A repository's root still launches.
  LaunchOwned(++seq, "agent-root", repo);
  // Shows that the refusals above are due to the places and not to a daemon that refuses
  // everything.
  EXPECT_EQ(OutcomeOf(seq), "launch_executed") << daemon.Text();
  EXPECT_EQ(fs::path(AgentCwd("agent-root")).parent_path(), repo / ".brindaval" / "worktrees");
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

// With no allow-list, the start-up sweep still visits the worktrees of every
// repository the daemon cut one in: a clean leftover goes, one with unsaved
// work stays.
TEST_F(WorktreeDaemonTest, ARestartSweepsTheRepositoriesItMadeWorktreesInWithoutAnAllowList) {
  const fs::path repo = fs::canonical(sandbox_.InitRepo("repo"));
  const fs::path root = repo / ".brindaval" / "worktrees";
  {
    // The first run is there so that the daemon cuts a worktree in this repository and can know of
    // it later. The block ends the process before the leftovers are made, so this run can't touch
    // them.
    DaemonProcess daemon(Options("worktrees-known"));
    ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'worktrees-known'", testing_support::kDaemonConnectLimit))
        << daemon.Text();
    LaunchOwned(1, "agent-1", repo);
    ASSERT_EQ(OutcomeOf(1), "launch_executed") << daemon.Text();
    ASSERT_EQ(fs::path(AgentCwd("agent-1")).parent_path(), root);
    StopNumbered(2, "agent-1");
    ASSERT_EQ(OutcomeOf(2), "stop_executed") << daemon.Text();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
  }
  // What a daemon killed while it cut worktrees leaves behind.
  sandbox_.Git(repo, {"worktree", "add", "-q", "--detach", (root / "half-made").string()});
  sandbox_.Git(repo, {"worktree", "add", "-q", "--detach", (root / "edited").string()});
  // This edit is the one difference between the two leftovers, and it decides which of them stays.
  sandbox_.WriteFile(root / "edited" / "README", "edit\n");

  // Started with the same name and the same scratch home as the first run, so whatever that run
  // recorded about the repository is available to this one.
  DaemonProcess daemon(Options("worktrees-known"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'worktrees-known'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  // Despite its name, this worktree has no ".creating" marker beside it. It goes because it is
  // clean.
  EXPECT_FALSE(fs::exists(root / "half-made")) << daemon.Text();
  // The registration in the repository has to go along with the directory.
  EXPECT_EQ(sandbox_.Git(repo, {"worktree", "list"}).find("half-made"), std::string::npos);
  EXPECT_EQ(sandbox_.ReadFile(root / "edited" / "README"), "edit\n");
  EXPECT_NE(daemon.Text().find("Kept left-behind worktree " + (root / "edited").string() +
                               ": it holds 1 uncommitted change"),
            std::string::npos)
      << daemon.Text();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
