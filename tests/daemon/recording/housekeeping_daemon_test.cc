// The recorder's side work through the built daemon, with
// DRAV_DAEMON_RECORDING=1, for a terminal session whose working directory is
// a real git repository with a GitHub origin, a stand-in gh first on the
// daemon's PATH and the loopback server: the first batch carries the
// repository and its open pull request, the repository cache keeps all but
// the branch and the request, the server is asked whether it records
// harness titles, and the instructions upload reports its one outcome: the
// files of origin/HEAD are posted once, and a restarted daemon recording the
// next session finds them unchanged in the digest cache. A pull request the
// transcript shows being created is linked as created in the session, a
// session outside any repository takes the one its transcript changes files
// in, and a session's title comes from a headless run of a stand-in
// `claude`. A Gemini CLI session's created pull request is linked the same
// way.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/config/config_root.h"
#include "recording/housekeeping/repository_detection.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_commands.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/terminal_recording_session.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"
#include "tools/test_server/test_recording_hub.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::IsolatedDaemonEnvironment;
using testing_support::TerminalRecordingSession;
namespace fs = std::filesystem;

constexpr char kHousekeepingSession[] = "7c2d1f0a9e8b4c3d2a1b0c9d8e7f6a51";

class HousekeepingDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    testing_support::ScratchDirTest::SetUp();
    ASSERT_TRUE(server_.Start());
    hub_.SetCapabilities(test_server::CapabilityAnswer::kRawOnly);
  }

  // A daemon that records `session` (in `cwd` when given) against the
  // loopback server, with the stand-ins of `fakes` first on its PATH and `extra` in its
  // environment; null, with the failure reported, when it did not take the
  // session.
  std::unique_ptr<DaemonProcess> Record(const TerminalRecordingSession& session,
                                        const testing_support::FakeCommands& fakes, std::optional<fs::path> cwd,
                                        std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> env{
        {"DRAV_URL", server_.base_url()},
        {"DRAV_DAEMON_RECORDING", "1"},
        {"CLAUDE_CONFIG_DIR", session.ClaudeHome().string()},
        {"DRAV_WATCHER_DIR", std::nullopt},
        {"PATH", (fakes.dir() / "bin").string() + ":/usr/bin:/bin"}};
    for (auto& [name, value] : extra) env.insert_or_assign(name, std::move(value));
    auto daemon = std::make_unique<DaemonProcess>(DaemonProcessOptions{
        .args = {"--name", "rec"}, .env = IsolatedDaemonEnvironment(root_, env), .new_session = true});
    if (!daemon->WaitForLine("Connected and registered as 'rec'", testing_support::kDaemonConnectLimit)) {
      ADD_FAILURE() << "the daemon did not register\n" << daemon->Text();
      return nullptr;
    }
    RecordTerminalSourceDto request = session.Request(server_.base_url());
    if (cwd) request.cwd = cwd->string();
    std::string answer;
    const bool answered = testing_support::WaitUntil([&] {
      answer = TerminalRecordingSession::Ask((root_ / "daemons" / "rec.sock").string(), request);
      return answer != "not_yet";
    });
    if (!answered || answer != "recording") {
      ADD_FAILURE() << "the daemon answered \"" << answer << "\"\n" << daemon->Text();
      return nullptr;
    }
    return daemon;
  }
  static void Stop(DaemonProcess& daemon) {
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  }
  // A repository under `sandbox` whose origin is github.com/`slug`.
  static fs::path GitHubCheckout(testing_support::GitSandbox& sandbox, const std::string& name,
                                 const std::string& slug) {
    const fs::path repo = sandbox.InitRepo(name);
    sandbox.Git(repo, {"remote", "add", "origin", "https://github.com/" + slug + ".git"});
    return repo;
  }

  test_server::TestHubServer server_;
  test_server::TestRecordingHub hub_{server_};
};

// The "repository" of the first raw batch the server received, once the
// hub holds all `count` lines of the session; none (the failure reported)
// when it never came.
std::optional<boost::json::object> FirstBatchRepository(const test_server::TestHubServer& server,
                                                        const test_server::TestRecordingHub& hub, size_t count) {
  if (!testing_support::WaitUntil([&] { return hub.Lines(kHousekeepingSession).size() == count; })) {
    ADD_FAILURE() << "the lines never arrived";
    return std::nullopt;
  }
  for (const test_server::ReceivedMessage& received : server.Records().messages) {
    if (received.message.target != "SendTranscriptBatch2" || received.message.arguments.empty()) continue;
    boost::json::error_code ec;
    boost::json::value batch = boost::json::parse(received.message.arguments[0], ec);
    if (ec || !batch.is_object()) continue;
    const boost::json::value* repository = batch.get_object().if_contains("repository");
    if (repository == nullptr || !repository->is_object()) {
      ADD_FAILURE() << "the first batch carries no repository: " << boost::json::serialize(batch);
      return std::nullopt;
    }
    return repository->get_object();
  }
  ADD_FAILURE() << "no raw batch arrived";
  return std::nullopt;
}

TEST_F(HousekeepingDaemonTest, TheFirstBatchCarriesTheRepositoryAndItsOpenPullRequest) {
  testing_support::GitSandbox sandbox;
  const fs::path repo = sandbox.InitRepo("repo");
  sandbox.Git(repo, {"config", "user.name", "Ada"});
  sandbox.Git(repo, {"config", "user.email", "ada@example.com"});
  sandbox.Git(repo, {"remote", "add", "origin", "https://github.com/o/r.git"});
  testing_support::FakeCommands fakes(root_ / "fakes");
  fakes.Answer("gh", "'pr view --json number,title,url,headRefName'",
               R"({"number":12,"title":"Fix it","url":"https://github.com/o/r/pull/12","headRefName":"main"})");

  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"role":"user","content":"hello"}})",
      R"({"type":"assistant","message":{"content":"answer"}})",
  };
  TerminalRecordingSession session(root_, kHousekeepingSession, lines);
  std::unique_ptr<DaemonProcess> daemon = Record(session, fakes, repo.string());
  ASSERT_TRUE(daemon);
  const std::optional<boost::json::object> repository = FirstBatchRepository(server_, hub_, lines.size());
  ASSERT_TRUE(repository) << daemon->Text();
  const boost::json::object& facts = *repository;
  EXPECT_EQ(facts.at("owner"), "o");
  EXPECT_EQ(facts.at("repo_name"), "r");
  EXPECT_EQ(facts.at("host"), "github.com");
  EXPECT_EQ(facts.at("remote_url"), "https://github.com/o/r.git");
  EXPECT_EQ(facts.at("branch"), "main");
  EXPECT_EQ(facts.at("user_name"), "Ada");
  EXPECT_EQ(facts.at("pr_number"), 12);
  EXPECT_EQ(facts.at("pr_url"), "https://github.com/o/r/pull/12");
  EXPECT_EQ(facts.at("pr_head_ref"), "main");
  EXPECT_EQ(facts.at("pr_title"), "Fix it");
  const std::vector<std::string> asked = fakes.Lines("gh");
  EXPECT_NE(std::find(asked.begin(), asked.end(), "pr view --json number,title,url,headRefName"), asked.end());

  // The cache keeps the slowly changing facts only.
  const std::string cache_path =
      RepositoryDetection::GetCachePath(ConfigRoot((root_ / "config").string()), repo.string());
  ASSERT_TRUE(fs::exists(cache_path)) << cache_path;
  std::ifstream in(cache_path);
  const std::string cached(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(cached.find(R"("schema_version":4)"), std::string::npos) << cached;
  EXPECT_NE(cached.find(R"("owner":"o")"), std::string::npos) << cached;
  EXPECT_EQ(cached.find("branch"), std::string::npos) << cached;
  EXPECT_EQ(cached.find("pr_"), std::string::npos) << cached;
  EXPECT_EQ(fs::status(cache_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A Claude Code main session asks once whether harness titles are
  // recorded, with the empty probe; the server's yes ends the asking.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !server_.session_links().HarnessTitles().empty(); }))
      << daemon->Text();
  EXPECT_EQ(server_.session_links().HarnessTitles().front().body, R"({"session_id":"","title":""})");

  // The repository has an owner and a name, so its instruction files are
  // looked for once; without a remote default branch there is nothing to
  // read them from.
  EXPECT_TRUE(daemon->WaitForLine("Repo instructions not uploaded for o/r: origin/HEAD is not set")) << daemon->Text();
  EXPECT_TRUE(server_.session_links().InstructionUploads().empty());

  Stop(*daemon);
  EXPECT_EQ(server_.session_links().HarnessTitles().size(), 1u);
}

TEST_F(HousekeepingDaemonTest, InstructionFilesAreUploadedOnceAndTheDigestCacheSparesTheNextSession) {
  testing_support::GitSandbox sandbox;
  const fs::path repo = GitHubCheckout(sandbox, "repo", "o/r");
  sandbox.WriteFile(repo / "CLAUDE.md", "Use tabs.\n@docs/style.md\n");
  sandbox.WriteFile(repo / "docs" / "style.md", "Short lines.\n");
  sandbox.Git(repo, {"add", "CLAUDE.md", "docs/style.md"});
  sandbox.Git(repo, {"commit", "-q", "-m", "instructions"});
  sandbox.Git(repo, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  sandbox.Git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  // The working tree is not what is uploaded.
  sandbox.WriteFile(repo / "CLAUDE.md", "uncommitted\n");
  testing_support::FakeCommands fakes(root_ / "fakes");

  const std::vector<std::string> lines = {R"({"type":"user","message":{"role":"user","content":"hello"}})"};
  const auto record = [&](const std::string& session_id, const std::string& outcome) {
    TerminalRecordingSession session(root_, session_id, lines);
    std::unique_ptr<DaemonProcess> daemon = Record(session, fakes, repo.string());
    ASSERT_TRUE(daemon);
    EXPECT_TRUE(daemon->WaitForLine(outcome)) << daemon->Text();
    session.EndProgram();
    Stop(*daemon);
  };

  record(kHousekeepingSession, "Repo instructions for o/r stored: 2 file(s)");
  ASSERT_EQ(server_.session_links().InstructionUploads().size(), 1u);
  boost::json::error_code ec;
  const boost::json::value upload = boost::json::parse(server_.session_links().InstructionUploads().front(), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(upload.at("session_id"), kHousekeepingSession);
  const boost::json::array& files = upload.at("files").as_array();
  ASSERT_EQ(files.size(), 2u) << upload;
  EXPECT_EQ(files[0].at("path"), "CLAUDE.md");
  EXPECT_EQ(files[0].at("content"), "Use tabs.\n@docs/style.md\n");
  EXPECT_EQ(files[1].at("path"), "docs/style.md");
  EXPECT_EQ(files[1].at("content"), "Short lines.\n");
  EXPECT_EQ(server_.session_links().RepositoryLookups(),
            std::vector<std::string>{"/api/repositories/resolve?owner=o&name=r"});

  // The digest this server was sent for the repository, kept on disk.
  const fs::path cache = root_ / "config" / "cache" / "repo-instructions-v1";
  std::vector<fs::path> kept;
  for (const fs::directory_entry& entry : fs::directory_iterator(cache)) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  std::ifstream in(kept.front());
  const std::string digest(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(digest, std::string(upload.at("digest").as_string()));
  EXPECT_EQ(fs::status(kept.front()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A restarted daemon knows no hashes and no uploads but the cache's.
  record("9d3e2f1b0a9c4d5e6f7a8b9c0d1e2f30", "Repo instructions for o/r unchanged since they were last uploaded");
  EXPECT_EQ(server_.session_links().InstructionUploads().size(), 1u);
}

// A recorded Claude Code session whose subagent edits a file in another
// checkout: the daemon follows the subagent's transcript under the session's
// folder and adds that checkout to the ones probed for a pull request.
TEST_F(HousekeepingDaemonTest, ASubagentsCheckoutIsProbedForAPullRequest) {
  testing_support::GitSandbox sandbox;
  const fs::path repo = GitHubCheckout(sandbox, "repo", "o/r");
  const fs::path other = GitHubCheckout(sandbox, "other", "o/other");
  testing_support::FakeCommands fakes(root_ / "fakes");
  fakes.Silent("gh");

  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"role":"user","content":"hello"}})",
      R"({"type":"assistant","message":{"content":"answer"}})",
  };
  TerminalRecordingSession session(root_, kHousekeepingSession, lines);
  fs::path subagent = session.transcript();
  subagent.replace_extension();
  subagent = subagent / "subagents" / "agent-a1.jsonl";
  fs::create_directories(subagent.parent_path());
  std::ofstream(subagent)
      << R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":")"
      << (other / "src" / "f.txt").string() << R"("}}]}})" << "\n";

  std::unique_ptr<DaemonProcess> daemon = Record(session, fakes, repo.string());
  ASSERT_TRUE(daemon);
  EXPECT_TRUE(daemon->WaitForLine("Probing secondary checkouts for a PR: " + other.string())) << daemon->Text();
  Stop(*daemon);
}

// A recorded Claude Code session whose agent ran `gh pr create` twice: both
// results are seen without the address on a line of its own, so each is
// checked against gh's description, in the order seen. The one gh says was
// created twenty minutes before its result is someone else's and is dropped
// without a post; the one created two minutes before is linked as created in
// the session.
TEST_F(HousekeepingDaemonTest, APullRequestCreatedInTheSessionIsLinkedAsCreatedInIt) {
  testing_support::GitSandbox sandbox;
  const fs::path repo = GitHubCheckout(sandbox, "repo", "o/r");
  testing_support::FakeCommands fakes(root_ / "fakes");
  fakes.Answer("gh", "'pr view https://github.com/o/r/pull/7 --json '*",
               R"({"number":7,"title":"Add it","url":"https://github.com/o/r/pull/7","headRefName":"feature",)"
               R"("createdAt":"2026-12-19T09:58:00Z"})");
  fakes.Answer("gh", "'pr view https://github.com/o/r/pull/8 --json '*",
               R"({"number":8,"title":"Old","url":"https://github.com/o/r/pull/8","headRefName":"old",)"
               R"("createdAt":"2026-12-19T09:40:00Z"})");

  const auto created = [](int number, const std::string& id) {
    const std::string url = "https://github.com/o/r/pull/" + std::to_string(number);
    return R"({"type":"user","timestamp":"2026-12-19T10:00:00.000Z","message":{"role":"user","content":[)"
           R"({"type":"tool_result","tool_use_id":")" + id + R"(","content":"Created )" + url + R"("}]},)"
           R"("toolUseResult":{"stdout":"Created )" + url + R"(\n","stderr":"",)"
           R"("gitOperation":{"pr":{"action":"created","url":")" + url + R"(","number":)" + std::to_string(number) +
           "}}}}";
  };
  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"role":"user","content":"open a pull request"}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"toolu_1","name":"Bash",)"
      R"("input":{"command":"gh pr create --fill"}}]}})",
      created(8, "toolu_2"),
      created(7, "toolu_1"),
  };
  TerminalRecordingSession session(root_, kHousekeepingSession, lines);
  std::unique_ptr<DaemonProcess> daemon = Record(session, fakes, repo.string());
  ASSERT_TRUE(daemon);
  EXPECT_TRUE(daemon->WaitForLine("Created PR found: https://github.com/o/r/pull/7 (claude, unconfirmed)"))
      << daemon->Text();
  ASSERT_TRUE(daemon->WaitForLine("Linked o/r#7 created in the session")) << daemon->Text();
  EXPECT_EQ(server_.session_links().Links(kHousekeepingSession),
            std::vector<std::string>{R"({"owner":"o","repo_name":"r","pr_number":7,"pr_title":"Add it",)"
                                     R"("pr_url":"https://github.com/o/r/pull/7","pr_head_ref":"feature",)"
                                     R"("branch":"feature","created_in_session":true})"});

  // The final pass finds nothing left to link.
  Stop(*daemon);
  EXPECT_EQ(server_.session_links().Links(kHousekeepingSession).size(), 1u) << daemon->Text();
  const std::vector<std::string> asked = fakes.Lines("gh");
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                          [](const std::string& call) { return call.starts_with("pr view https://github.com/o/r/pull/8"); }),
            1)
      << "a pull request created outside the window is dropped at once\n"
      << testing::PrintToString(asked);
}

// A Gemini CLI session in the person's terminal, handed over by its hook:
// its chat log shows a successful shell call of `gh pr create`, and the pull
// request it printed is linked as created in the session.
TEST_F(HousekeepingDaemonTest, APullRequestAGeminiSessionCreatedIsLinkedAsCreatedInIt) {
  testing_support::GitSandbox sandbox;
  const fs::path repo = GitHubCheckout(sandbox, "repo", "o/r");
  testing_support::FakeCommands fakes(root_ / "fakes");
  fakes.Answer("gh", "'pr view https://github.com/o/r/pull/9 --json '*",
               R"({"number":9,"title":"From Gemini","url":"https://github.com/o/r/pull/9","headRefName":"gem",)"
               R"("createdAt":"2026-12-19T09:58:00Z"})");
  const std::vector<std::string> lines = {
      R"({"sessionId":"7c2d1f0a-9e8b-4c3d-2a1b-0c9d8e7f6a51","projectHash":"0f1e","startTime":"2026-12-19T09:57:00.000Z","lastUpdated":"2026-12-19T10:00:00.000Z"})",
      R"({"id":"u1","timestamp":"2026-12-19T09:57:01.000Z","type":"user","content":[{"text":"open a pull request"}]})",
      R"({"id":"g1","timestamp":"2026-12-19T10:00:00.000Z","type":"gemini","content":"","toolCalls":[{"id":"run_shell_command-1",)"
      R"("name":"run_shell_command","args":{"command":"gh pr create --fill"},"status":"success","result":[{"functionResponse":)"
      R"({"id":"run_shell_command-1","name":"run_shell_command","response":{"output":"Command: gh pr create --fill\nDirectory: (root)\n)"
      R"(Output: https://github.com/o/r/pull/9\nError: (none)\nExit Code: 0\nSignal: (none)\nBackground PIDs: (none)\n)"
      R"(Process Group PGID: 4321"}}}]}]})",
  };
  TerminalRecordingSession session(
      root_, kHousekeepingSession,
      testing_support::TerminalTranscript::Gemini(root_, "repo", "session-2026-12-19T09-57-7c2d1f0a.jsonl", lines));
  std::unique_ptr<DaemonProcess> daemon = Record(session, fakes, repo.string(), {{"GEMINI_CLI_HOME", std::nullopt}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->WaitForLine("Linked o/r#9 created in the session")) << daemon->Text();
  EXPECT_EQ(server_.session_links().Links(kHousekeepingSession),
            std::vector<std::string>{R"({"owner":"o","repo_name":"r","pr_number":9,"pr_title":"From Gemini",)"
                                     R"("pr_url":"https://github.com/o/r/pull/9","pr_head_ref":"gem",)"
                                     R"("branch":"gem","created_in_session":true})"});
  Stop(*daemon);
}

// A Gemini CLI session whose log invokes a "reviewer" subagent, whose chat
// log lies in the folder named after the session: the server is told of
// the subagent's start once it accepts it, asked again at later drains
// while it refuses.
TEST_F(HousekeepingDaemonTest, AGeminiSessionsSubagentIsReportedAsStartedUntilTheServerAcceptsIt) {
  testing_support::FakeCommands fakes(root_ / "fakes");
  fakes.Silent("gh");
  const std::string parent_id = "7c2d1f0a-9e8b-4c3d-2a1b-0c9d8e7f6a51";
  const std::string child_id = "3f0e9d8c-7b6a-4594-8372-615049382716";
  const std::vector<std::string> lines = {
      R"({"sessionId":")" + parent_id + R"(","projectHash":"0f1e","startTime":"2026-12-19T09:57:00.000Z"})",
      R"({"id":"u1","timestamp":"2026-12-19T09:57:01.000Z","type":"user","content":[{"text":"review this"}]})",
      R"({"id":"g1","timestamp":"2026-12-19T09:58:00.000Z","type":"gemini","content":"","toolCalls":[{"id":"c1",)"
      R"("name":"invoke_agent","agentId":")" +
          child_id + R"(","args":{"agent_name":"reviewer"},"status":"success"}]})",
  };
  TerminalRecordingSession session(
      root_, kHousekeepingSession,
      testing_support::TerminalTranscript::Gemini(root_, "repo", "session-2026-12-19T09-57-7c2d1f0a.jsonl", lines));
  const fs::path child = session.transcript().parent_path() / parent_id / (child_id + ".jsonl");
  fs::create_directories(child.parent_path());
  std::ofstream(child) << R"({"sessionId":")" << child_id << R"("})"
                       << "\n";
  server_.subagent_start().Script({.status = 400});
  std::unique_ptr<DaemonProcess> daemon = Record(session, fakes, std::nullopt, {{"GEMINI_CLI_HOME", std::nullopt}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return server_.subagent_start().Requests().size() >= 2; }))
      << daemon->Text();
  EXPECT_EQ(daemon->Text().find("Gemini subagent"), std::string::npos) << daemon->Text();
  server_.subagent_start().Script({.status = 200});
  const std::string agent = "3f0e9d8c7b6a45948372615049382716";
  ASSERT_TRUE(daemon->WaitForLine("Gemini subagent " + agent + " (reviewer) registered + child watcher spawned"))
      << daemon->Text();
  const size_t posted = server_.subagent_start().Requests().size();
  const test_server::ScriptedPostRequest last = server_.subagent_start().Requests().back();
  const boost::json::object body = boost::json::parse(last.body).as_object();
  const auto text = [&](const char* name) { return std::string(body.at(name).as_string()); };
  EXPECT_EQ(text("hook_event_name"), "subagent_start");
  EXPECT_EQ(text("session_id"), kHousekeepingSession);
  EXPECT_EQ(text("agent_id"), agent);
  EXPECT_EQ(text("agent_type"), "reviewer");
  EXPECT_EQ(text("transcript_path"), child.string());
  EXPECT_EQ(text("cwd"), "");
  // Accepted once, never posted again.
  Stop(*daemon);
  EXPECT_EQ(server_.subagent_start().Requests().size(), posted);
}

// A recorded Claude Code session with a real turn gets a title from a
// headless run of the configured Claude Code (a stand-in `claude` answering
// `-p` with a result), which the recorder sends with "UpdateTitle". The
// session's text reaches the run on its standard input, never in its
// arguments (which every local user can read).
TEST_F(HousekeepingDaemonTest, ASessionsTitleIsGeneratedByAHeadlessClaudeCodeRunAndSent) {
  testing_support::FakeCommands fakes(root_ / "fakes");
  fakes.Silent("gh");
  const fs::path prompt = fakes.dir() / "claude.stdin";
  fakes.Answer("claude", "'-p '*", R"({"result":"Fix the login page"})", 0, "cat > '" + prompt.string() + "'");

  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"role":"user","content":"the login page shows a blank screen, fix it"}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"I fixed the login page."}]}})",
  };
  TerminalRecordingSession session(root_, kHousekeepingSession, lines);
  std::unique_ptr<DaemonProcess> daemon =
      Record(session, fakes, std::nullopt, {{"DRAV_CLAUDE_PATH", (fakes.dir() / "bin" / "claude").string()}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->WaitForLine("LLM title generated: Fix the login page")) << daemon->Text();
  const auto sent = [&] {
    for (const test_server::RecordedTitle& title : hub_.Titles()) {
      if (title.method == "UpdateTitle" && title.session_id == kHousekeepingSession &&
          title.title == "Fix the login page") {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(testing_support::WaitUntil(sent)) << daemon->Text();
  // One headless run: the prompt (several lines) on standard input, the
  // small model. Other calls only ask the program's version.
  std::vector<std::vector<std::string>> runs = fakes.Calls("claude");
  std::erase_if(runs, [](const std::vector<std::string>& argv) { return argv.empty() || argv[0] != "-p"; });
  EXPECT_EQ(runs.size(), 1u);
  std::ifstream in(fakes.dir() / "claude.log", std::ios::binary);
  const std::string calls(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(calls.find("the login page shows a blank screen"), std::string::npos) << calls;
  EXPECT_NE(calls.find("--model\x1fhaiku\x1f"), std::string::npos) << calls;
  std::ifstream given(prompt, std::ios::binary);
  const std::string stdin_text(std::istreambuf_iterator<char>(given), {});
  EXPECT_NE(stdin_text.find("the login page shows a blank screen, fix it"), std::string::npos) << stdin_text;
  Stop(*daemon);
}

// The server is this machine's local installation, whose background
// intelligence was never set up: no title is generated for the session and
// no headless run starts.
TEST_F(HousekeepingDaemonTest, NoTitleIsGeneratedForALocalInstallationWithoutBackgroundIntelligence) {
  testing_support::FakeCommands fakes(root_ / "fakes");
  fakes.Silent("gh");
  fakes.Answer("claude", "'-p '*", R"({"result":"Fix the login page"})");
  fs::create_directories(root_ / "local");
  std::ofstream(root_ / "local" / "install.json")
      << R"({"schema": 1, "active": {"id": "inst-1", "port": )" << server_.port()
      << R"(, "server_url": ")" << server_.base_url() << R"(", "version": "1.0.0"}, "retired": []})";

  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"role":"user","content":"the login page shows a blank screen, fix it"}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"I fixed the login page."}]}})",
  };
  TerminalRecordingSession session(root_, kHousekeepingSession, lines);
  std::unique_ptr<DaemonProcess> daemon =
      Record(session, fakes, std::nullopt,
             {{"DRAV_CLAUDE_PATH", (fakes.dir() / "bin" / "claude").string()},
              {"DRAV_LOCAL_ROOT", (root_ / "local").string()}});
  ASSERT_TRUE(daemon);
  EXPECT_TRUE(daemon->WaitForLine(std::string("Not generating a title for ") + kHousekeepingSession +
                                  ": background intelligence is not set up for this local installation"))
      << daemon->Text();
  // The session is still recorded.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return hub_.Lines(kHousekeepingSession).size() == lines.size(); }))
      << daemon->Text();
  Stop(*daemon);
  std::vector<std::vector<std::string>> runs = fakes.Calls("claude");
  std::erase_if(runs, [](const std::vector<std::string>& argv) { return argv.empty() || argv[0] != "-p"; });
  EXPECT_EQ(runs.size(), 0u);
  EXPECT_EQ(daemon->Text().find("LLM title generated"), std::string::npos) << daemon->Text();
}

// A session started outside any repository: its transcript shows it
// changing a file in a checkout of o/r, so its first batch carries that
// repository.
TEST_F(HousekeepingDaemonTest, ASessionOutsideAnyRepositoryCarriesTheRepositoryItsTranscriptChanges) {
  testing_support::GitSandbox sandbox;
  const fs::path repo = GitHubCheckout(sandbox, "repo", "o/r");
  const fs::path plain = sandbox.root() / "plain";
  fs::create_directories(plain);
  testing_support::FakeCommands fakes(root_ / "fakes");
  fakes.Silent("gh");

  const std::vector<std::string> lines = {
      R"({"type":"user","message":{"role":"user","content":"fix the parser"}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Edit","input":{"file_path":")" +
          (repo / "src" / "parser.cc").string() + R"("}}]}})",
  };
  TerminalRecordingSession session(root_, kHousekeepingSession, lines);
  std::unique_ptr<DaemonProcess> daemon = Record(session, fakes, plain.string());
  ASSERT_TRUE(daemon);
  const std::optional<boost::json::object> repository = FirstBatchRepository(server_, hub_, lines.size());
  ASSERT_TRUE(repository) << daemon->Text();
  EXPECT_EQ(repository->at("owner"), "o");
  EXPECT_EQ(repository->at("repo_name"), "r");
  Stop(*daemon);
}

}  // namespace
}  // namespace drav
