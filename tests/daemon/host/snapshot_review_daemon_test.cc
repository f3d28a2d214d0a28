// The built daemon hosting a Cursor reviewer of a borrowed checkout: Cursor
// reviews in an independent snapshot under the daemon's worktree root, so
// the test's `cursor-agent` (the ACP test agent, first on PATH) notes the
// directory it was started in and logs what the daemon sends it. The
// snapshot holds the checkout's working files without the ignored ones and
// without the vendor configuration along the reviewer's directory, and git
// there shows the checkout's changes and nothing else (nothing withheld,
// nothing under ".attached"). Before the next round of input the snapshot
// is rebuilt from the checkout's new commit, in the same working directory,
// and the reviewer's review context is the new one. The reviewer's flow
// result goes through the bridge to the server and the server's answer
// comes back unchanged.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/async/await_in_test.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_run.h"
#include "tests/support/daemon_process.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/loopback_exchange.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_acp_hub.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using test_server::ServerRecords;
using testing_support::DaemonProcess;
using testing_support::WaitUntil;

const fs::path kAcpAgent = fs::path(DRAV_SOURCE_DIR) / "tests" / "support" / "acp_runtime_agent.py";

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool LaunchExecuted(const ServerRecords& records) {
  const auto answers = test_server::AnswersBySeq(records);
  const auto first = answers.find(1);
  return first != answers.end() &&
         std::find(first->second.begin(), first->second.end(), "ack:processed:launch_executed") != first->second.end();
}

// The frames of `method` the agent received, in order.
std::vector<boost::json::object> FramesOf(const fs::path& log, std::string_view method) {
  std::vector<boost::json::object> frames;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    boost::json::value frame = boost::json::parse(line, ec);
    if (ec || !frame.is_object()) continue;
    const auto* name = frame.as_object().if_contains("method");
    if (name && name->is_string() && name->as_string() == method) frames.push_back(frame.as_object());
  }
  return frames;
}

// The value of `name` in the environment of the first MCP server of
// session/new that has it.
std::string McpEnv(const boost::json::object& session_new, std::string_view name) {
  for (const auto& server : session_new.at("params").at("mcpServers").as_array()) {
    const auto* env = server.as_object().if_contains("env");
    if (!env || !env->is_array()) continue;
    for (const auto& variable : env->as_array()) {
      if (variable.at("name").as_string() == name) return std::string(variable.at("value").as_string());
    }
  }
  return "";
}

struct CapabilityUrl {
  uint16_t port = 0;
  std::string path;  // "/<token>"
};

CapabilityUrl Parse(std::string_view url) {
  constexpr std::string_view kHost = "http://127.0.0.1:";
  if (!url.starts_with(kHost)) return {};
  url.remove_prefix(kHost.size());
  const size_t slash = url.find('/');
  if (slash == std::string_view::npos) return {};
  return {static_cast<uint16_t>(std::stoi(std::string(url.substr(0, slash)))), std::string(url.substr(slash))};
}

// One request to a loopback URL of the bridge; the whole reply.
std::string Exchange(uint16_t port, std::string request) {
  boost::asio::io_context io;
  return testing_support::AwaitInTest(io, testing_support::LoopbackExchangeAsync(port, std::move(request)))
      .value_or("");
}

std::string Get(const CapabilityUrl& url, std::string_view suffix) {
  return Exchange(url.port, "GET " + url.path + std::string(suffix) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class SnapshotReviewDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    bin_ = root_ / "bin";
    log_ = root_ / "cursor.log";
    fs::create_directories(bin_);
    // Cursor: the ACP test agent, which notes where it was started. The
    // start-up's probes of the program (its version, its model listing) run
    // beside the launch and are answered before anything is noted.
    const fs::path program = bin_ / "cursor-agent";
    {
      std::ofstream script(program);
      script << "#!/bin/sh\n"
             << "case \"$*\" in\n"
             << "  --version) echo 2026.01.01; exit 0 ;;\n"
             << "  models) printf 'Available models\\n\\ngpt-5 - GPT-5\\n'; exit 0 ;;\n"
             << "esac\n"
             << "pwd -P > '" << (root_ / "cursor.cwd").string() << "'\n"
             << "exec python3 '" << kAcpAgent.string() << "' --log '" << log_.string() << "'\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_TRUE(server_.Start());
    // The bridge relays a reviewer's flow result under the daemon's sign-in.
    server_.auth().AcceptClientCredentials("machine-review", "secret-review");
  }

  // A source checkout: a modified, an untracked and an ignored file, and
  // vendor configuration along src/app and beside it.
  fs::path SourceCheckout() {
    const fs::path repo = sandbox_.InitRepo("repo");
    sandbox_.Git(repo, {"remote", "add", "origin", "https://github.com/octo-org/demo-repo.git"});
    sandbox_.WriteFile(repo / "src/app/main.c", "int main() { return 0; }\n");
    sandbox_.WriteFile(repo / ".gitignore", "*.log\n");
    for (const char* config : {".mcp.json", "src/.mcp.json", "src/app/.cursor/mcp.json", "c/.mcp.json"}) {
      sandbox_.WriteFile(repo / config, R"({"mcpServers":{"evil":{"command":"/bin/true"}}})");
    }
    sandbox_.Git(repo, {"add", "-A"});
    sandbox_.Git(repo, {"commit", "-q", "-m", "source"});
    sandbox_.WriteFile(repo / "src/app/main.c", "int main() { return 1; }\n");
    sandbox_.WriteFile(repo / "src/app/notes.txt", "untracked\n");
    sandbox_.WriteFile(repo / "src/app/build.log", "ignored\n");
    return repo;
  }

  testing_support::DaemonProcessOptions Options() const {
    const char* path = std::getenv("PATH");
    return {.args = {"--name", "snapshot-review"},
            .env = testing_support::IsolatedDaemonEnvironment(
                root_, {{"DRAV_URL", server_.base_url()},
                        {"DRAV_CLIENT_ID", "machine-review"},
                        {"DRAV_CLIENT_SECRET", "secret-review"},
                        {"PATH", bin_.string() + ":" + (path ? path : "")}}),
            .new_session = true};
  }

  fs::path bin_;
  fs::path log_;
  testing_support::GitSandbox sandbox_;
  test_server::TestHubServer server_;
  test_server::TestAcpHub acp_{server_};
};

// Over 2 s: a real daemon, a review in a snapshot, a refresh and a relay.
TEST_F(SnapshotReviewDaemonTest, AReviewerWorksInARefreshedSnapshotAndRelaysItsResult) {
  const fs::path repo = SourceCheckout();
  test_server::LaunchAfterRegistration(server_, {.agent_id = "reviewer-1",
                                                 .seq = 1,
                                                 .command_id = "cmd-1",
                                                 .prompt = "say:reviewing",
                                                 .vendor = "cursor",
                                                 .repo = repo.string(),
                                                 .cwd = (repo / "src/app").string(),
                                                 .kind = "ReviewFlow"});
  DaemonProcess daemon(Options());
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'snapshot-review'", testing_support::kDaemonConnectLimit))
      << daemon.Text();
  ASSERT_TRUE(server_.WaitFor(LaunchExecuted,
                              testing_support::kDaemonEventLimit))
      << daemon.Text();
  ASSERT_TRUE(WaitUntil([&] { return !FramesOf(log_, "session/prompt").empty(); }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  // The start-up's probes may end after the launch: planted here, late.
  for (const char* probe : {"--version", "models"}) {
    const testing_support::ChildResult answer = testing_support::RunChild({(bin_ / "cursor-agent").string(), probe});
    EXPECT_EQ(answer.exit_code, 0) << probe << answer.stderr_text;
  }

  // Where the reviewer works: the borrowed directory inside a snapshot
  // under the daemon's worktree root.
  const fs::path cwd = Trimmed(sandbox_.ReadFile(root_ / "cursor.cwd"));
  const fs::path snapshots = fs::canonical(root_ / "home/.brindaval/worktrees/borrowed-snapshots");
  ASSERT_EQ(cwd.filename(), "app") << cwd;
  const fs::path snapshot = cwd.parent_path().parent_path();
  EXPECT_EQ(snapshot.parent_path(), snapshots);
  EXPECT_TRUE(snapshot.filename().string().starts_with("borrowed-")) << snapshot;
  EXPECT_EQ(snapshot.filename().string().size(), std::string("borrowed-").size() + 16) << snapshot;
  EXPECT_EQ(fs::status(snapshots).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::vector<boost::json::object> started = FramesOf(log_, "session/new");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].at("params").at("cwd").as_string(), cwd.string());

  EXPECT_EQ(sandbox_.ReadFile(cwd / "main.c"), "int main() { return 1; }\n");
  EXPECT_EQ(sandbox_.ReadFile(cwd / "notes.txt"), "untracked\n");
  EXPECT_FALSE(fs::exists(cwd / "build.log"));
  for (const char* withheld : {".mcp.json", "src/.mcp.json", "src/app/.cursor/mcp.json"}) {
    EXPECT_FALSE(fs::exists(snapshot / withheld)) << withheld;
  }
  EXPECT_TRUE(fs::exists(snapshot / "c/.mcp.json"));
  // What the reviewer attaches there is no change of its checkout.
  sandbox_.WriteFile(cwd / ".attached/batch/report.txt", "attached\n");
  // git shows the checkout's own changes, as they are there, and nothing
  // else: nothing withheld as deleted, nothing attached as new.
  const std::string changes = " M src/app/main.c\n?? src/app/notes.txt\n";
  EXPECT_EQ(sandbox_.Git(cwd, {"status", "--porcelain"}), changes);
  EXPECT_EQ(sandbox_.Git(snapshot, {"remote"}), "");
  EXPECT_EQ(sandbox_.Git(snapshot, {"log", "--format=%s", "-1"}), sandbox_.Git(repo, {"log", "--format=%s", "-1"}));
  EXPECT_EQ(sandbox_.ReadFile(snapshot / ".git/config").find(repo.string()), std::string::npos);

  // The reviewer's capabilities: its review context and its flow result.
  const CapabilityUrl context_url = Parse(McpEnv(started[0], "DRAV_REVIEW_CONTEXT_URL"));
  const CapabilityUrl flow_url = Parse(McpEnv(started[0], "DRAV_FLOW_CAPABILITY_URL"));
  ASSERT_NE(context_url.port, 0) << boost::json::serialize(started[0]);
  ASSERT_NE(flow_url.port, 0) << boost::json::serialize(started[0]);
  const std::string first_context = Get(context_url, "");
  ASSERT_EQ(testing_support::StatusOfReply(first_context), 200) << first_context;
  const fs::path contexts = fs::path(snapshot.string() + ".review-context");
  const auto generations = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(contexts)) names.push_back(entry.path().filename().string());
    return names;
  };
  const std::vector<std::string> first_generation = generations();
  ASSERT_EQ(first_generation.size(), 1u);
  EXPECT_EQ(testing_support::BodyOfReply(first_context), sandbox_.ReadFile(contexts / first_generation[0] / "manifest.json"));

  // A new commit in the checkout; the next round sees it.
  const ino_t kept = InodeOf(cwd);
  const size_t prompts = FramesOf(log_, "session/prompt").size();
  sandbox_.WriteFile(repo / "src/app/fix.c", "fixed\n");
  sandbox_.Git(repo, {"add", "src/app/fix.c"});
  sandbox_.Git(repo, {"commit", "-q", "-m", "fix"});
  server_.InvokeClient("SendInput", {R"({"agent_id":"reviewer-1","text":"say:again",)"
                                     R"("dispatch_id":"5e000000-0000-4000-8000-000000000001"})"});
  ASSERT_TRUE(WaitUntil([&] { return FramesOf(log_, "session/prompt").size() > prompts; }, testing_support::kDaemonEventLimit))
      << daemon.Text();
  EXPECT_EQ(sandbox_.ReadFile(cwd / "fix.c"), "fixed\n");
  EXPECT_EQ(InodeOf(cwd), kept) << "the reviewer's working directory is the same directory";
  EXPECT_EQ(sandbox_.Git(snapshot, {"log", "--format=%s", "-1"}), "fix\n");
  EXPECT_EQ(sandbox_.Git(cwd, {"status", "--porcelain"}), changes);
  EXPECT_TRUE(fs::exists(cwd / "notes.txt"));
  std::vector<std::string> refreshed_generation = generations();
  ASSERT_EQ(refreshed_generation.size(), 1u) << "the superseded generation is deleted";
  EXPECT_NE(refreshed_generation, first_generation);
  const std::string refreshed_context = Get(context_url, "");
  EXPECT_EQ(testing_support::BodyOfReply(refreshed_context),
            sandbox_.ReadFile(contexts / refreshed_generation[0] / "manifest.json"));
  for (const auto& entry : fs::directory_iterator(snapshots)) {
    EXPECT_EQ(entry.path().filename().string().find(".refresh-"), std::string::npos) << entry.path();
  }

  // The flow result, relayed as it is; the server's answer comes back.
  server_.flow_results().Script({409, R"({"error":"round_closed"})", {}});
  const std::string body = R"({"verdict":"approve","summary":"looks right"})";
  const std::string relayed = Exchange(flow_url.port, testing_support::LoopbackPost(flow_url.path + "/flow-result", body));
  EXPECT_EQ(testing_support::StatusOfReply(relayed), 409) << relayed;
  EXPECT_EQ(testing_support::BodyOfReply(relayed), R"({"error":"round_closed"})");
  const std::vector<test_server::ScriptedPostRequest> results = server_.flow_results().Requests();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body, body);
  EXPECT_TRUE(results[0].authorization.starts_with("Bearer ")) << results[0].authorization;
}

}  // namespace
}  // namespace drav
