// The built daemon taking a handed-off session over, against the loopback
// test server: the command-line tool's hand-off probe on a real checkout
// whose origin is a bare repository (reached through a URL rewrite), the
// server's hand-off launch that starts the successor in a hand-off worktree
// at the source's pushed branch with its hand-off prompt, the takeover begun,
// and ended at the server with every REST call under the
// reservation, the outcome the tool reads back, and a refused hand-off
// answered with its refusal text. The resume probe answers the tool's
// in-place question.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/control/local_frame.h"
#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using signalr::MessageType;
using test_server::InvocationAnswer;
using test_server::ServerRecords;
using testing_support::BlockingControlClient;
using testing_support::DaemonProcess;
using testing_support::DaemonProcessOptions;
using testing_support::WaitUntil;

// Serves twice: as the daemon's --name and as the stem of its socket file. The line the test waits
// for, "Connected and registered as 'handoff'", spells it out again, so a new name must be changed
// there too.
constexpr char kHandoffDaemonName[] = "handoff";
// The dashed form goes into the launch, the outcome and the resume question. The scripted REST
// paths and the BeginHandoffTakeover check hold the same digits without dashes
// (7c9e6679742540de944be07fc1f90ae7), so both spellings have to change together.
constexpr char kHandedSource[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Holds the git repositories, the scripted server and the request builders. SetUp finishes the
// repositories and scripts every server answer before the test body starts the daemon, so no early
// call meets an unscripted server.
class HandoffDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // Counts the invocations of one target whose raw record contains the fragment. The default empty
  // fragment is found at position 0 of any record, so leaving it out counts every invocation of
  // the target.
  static size_t Invocations(const ServerRecords& records, std::string_view target, std::string_view fragment = {}) {
    size_t count = 0;
    for (const auto& m : records.messages) {
      // The condition is a bool added to a number: a match adds 1, anything else 0.
      count += m.message.type == MessageType::kInvocation && m.message.target == target &&
               m.record.find(fragment) != std::string::npos;
    }
    return count;
  }

  // Finds the first acknowledgement of this sequence number that has reached "processed". One in
  // another state is passed over, so a command still under way gives nullopt and the caller can go
  // on waiting.
  static std::optional<bj::object> Processed(const ServerRecords& records, int64_t seq) {
    for (const auto& m : records.messages) {
      if (m.message.target != "CommandAck") continue;
      // An acknowledgement whose first argument is missing, is not JSON or is no object throws
      // here, which fails the test rather than being skipped.
      bj::object ack = bj::parse(m.message.arguments.at(0)).as_object();
      if (ack.at("seq").to_number<int64_t>() == seq && ack.at("state").as_string() == "processed") return ack;
    }
    return std::nullopt;
  }

  void SetUp() override {
    ScratchDirTest::SetUp();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "records");
    // acme/widgets: a bare origin with the source session's pushed branch.
    const fs::path upstream = sandbox_.InitRepo("upstream");
    // Fixes the branch name whatever default git is configured with; the later checkout of main
    // depends on it.
    sandbox_.Git(upstream, {"branch", "-M", "main"});
    sandbox_.Git(upstream, {"checkout", "-q", "-b", "feature/parser"});
    sandbox_.WriteFile(upstream / "parser.txt", "the session's work\n");
    sandbox_.Git(upstream, {"add", "parser.txt"});
    sandbox_.Git(upstream, {"commit", "-q", "-m", "parser work"});
    // Read while feature/parser is checked out, so this is the branch's tip, one commit ahead of
    // main. That gap lets the test tell a start at the pushed branch from a start at main.
    pushed_ = std::string(TrimmedGit(upstream, {"rev-parse", "HEAD"}));
    // A clone takes over the source's current branch. Going back to main makes the bare origin,
    // and then the checkout, start on main, with feature/parser known there only as origin's
    // branch.
    sandbox_.Git(upstream, {"checkout", "-q", "main"});
    fs::create_directories(root_ / "origin" / "acme");
    sandbox_.Git(root_, {"clone", "-q", "--bare", upstream.string(), (root_ / "origin" / "acme" / "widgets.git").string()});
    // The checkout here names origin by an https URL that git rewrites to
    // the bare repository.
    sandbox_.Git(root_, {"clone", "-q", (root_ / "origin" / "acme" / "widgets.git").string(), "repo"});
    repo_ = root_ / "repo";
    // Set only after the clone, which used the plain path. The URL now ends in an owner and a
    // name, acme and widgets, that a probe's repo_owner and repo_name can be held against.
    sandbox_.Git(repo_, {"remote", "set-url", "origin", "https://example.test/acme/widgets.git"});
    sandbox_.Git(repo_, {"config", "url.file://" + (root_ / "origin").string() + "/.insteadOf", "https://example.test/"});

    // Has to come before anything that uses the running server, such as the base URL in Options. A
    // failure here is fatal, and gtest then skips the test body.
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-handoff", "secret-handoff");
    registered_.emplace(server_);
    server_.AnswerInvocations("AgentRegisteredAcked", [](const signalr::HubMessage&) {
      return std::optional(InvocationAnswer{R"({"registered":true})", {}});
    });
    // The token granted here is what the test later looks for in EndHandoffTakeover and in the
    // header of each REST request. A null refusal means the takeover may go ahead. The lease is
    // short, so renewals are answered below as well, though the test does not count them.
    server_.AnswerInvocations("BeginHandoffTakeover", [](const signalr::HubMessage&) {
      return std::optional(InvocationAnswer{R"({"token":"resv-42","refusal":null,"lease_seconds":3})", {}});
    });
    server_.AnswerInvocations("RenewHandoffTakeover", [](const signalr::HubMessage&) {
      return std::optional(InvocationAnswer{"true", {}});
    });
    // The source ended; its one work item moves to the successor.
    server_.takeover().Script("GET", std::string("/api/sessions/7c9e6679742540de944be07fc1f90ae7/summary"),
                              {{200, R"({"status":"Ended"})"}});
    // W1 is the marker to follow: the test expects this id again in the body of the declare
    // request.
    server_.takeover().Script("GET", "/api/work-items/session/7c9e6679742540de944be07fc1f90ae7",
                              {{200, R"([{"work_item_id":"W1","label":"Parser"}])"}});
    server_.takeover().Script("GET", "/api/sessions/7c9e6679742540de944be07fc1f90ae7/plans", {{200, "[]"}});
    // The successor holds nothing yet.
    server_.takeover().ScriptUnder("GET", "/api/work-items/session/", {{200, "[]"}});
    server_.takeover().Script("POST", "/api/work-items/declare", {{200, "{}"}});
    server_.takeover().Script("POST", "/api/loose-ends/adopt", {{200, R"({"results":[]})"}});
  }

  // Runs after a failed test too. If the pid file is missing, the read leaves pid at 0 and nothing
  // is signalled; the same holds while leftover_ is empty.
  void TearDown() override {
    std::ifstream in(root_ / "records" / "claude.pid");
    int pid = 0;
    in >> pid;
    // The start token goes along with the pid because the system can give a finished process's
    // number to another one.
    if (pid > 0 && leftover_) ProcessTree::SignalIfSame(pid, *leftover_, SIGKILL);
    // Comes last, since the pid file lies in the scratch directory that the base class looks
    // after.
    ScratchDirTest::TearDown();
  }

  // Git ends its output with a newline; without stripping it, a commit id would never equal
  // pushed_ and a path would not open.
  std::string TrimmedGit(const fs::path& cwd, const std::vector<std::string>& args) const {
    std::string out = sandbox_.Git(cwd, args);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  fs::path ClaudeHome() const { return root_ / "home" / ".claude"; }
  // For this fixture the path is <root>/daemons/handoff.sock.
  std::string Socket() const { return (root_ / "daemons" / (std::string(kHandoffDaemonName) + ".sock")).string(); }

  // The stand-in `claude`: it keeps its arguments and writes a transcript
  // for its pinned session.
  fs::path Bin() const {
    // The arguments are padded with a space on both sides, so the pattern also matches when
    // --session-id comes first. A run without that option, such as a version query, leaves no cwd
    // file, and the test can take the file as proof of a real session.
    return testing_support::FakeClaudeScript()
        .Line("case \" $* \" in *' --session-id '*) pwd > '" + (root_ / "records" / "cwd").string() + "';; esac\n")
        .ExecTranscriptWriter("hosted_session.jsonl", ClaudeHome(), root_ / "records")
        .Install(root_ / "bin");
  }

  DaemonProcessOptions Options(const fs::path& bin) const {
    // getenv gives null when PATH is unset, and building a string from null is undefined, hence
    // the fallback to "" below. The scratch bin goes in front so that its `claude` wins, while the
    // rest of PATH still leads to tools such as git.
    const char* path = std::getenv("PATH");
    return {.args = {"--name", kHandoffDaemonName},
            .env = testing_support::IsolatedDaemonEnvironment(
                root_, {{"DRAV_URL", server_.base_url()},
                        {"DRAV_CLIENT_ID", "machine-handoff"},
                        {"DRAV_CLIENT_SECRET", "secret-handoff"},
                        {"CLAUDE_CONFIG_DIR", ClaudeHome().string()},
                        {"DRAV_CLAUDE_PATH", (bin / "claude").string()},
                        {"PATH", bin.string() + ":" + (path ? path : "")}}),
            .new_session = true};
  }

  // One request frame, its one reply.
  std::optional<LocalFrame> Ask(FrameType type, const std::string& payload) const {
    // Each question opens a connection of its own, so no reply can be mistaken for the answer to
    // an earlier one. A failed send gives nullopt.
    BlockingControlClient client(Socket());
    if (!client.Send(type, payload)) return std::nullopt;
    return client.Read();
  }

  // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a value. Without
  // a reply the result is an empty object, and a caller's at() then throws and fails the test
  // there.
  bj::object Probe(bj::object request) const {
    std::optional<LocalFrame> reply = Ask(FrameType::kHandoffProbe, bj::serialize(request));
    EXPECT_TRUE(reply && reply->type == FrameType::kHandoffProbeReply);
    return reply ? bj::parse(reply->text).as_object() : bj::object{};
  }

  // Owner and name are written "ACME" and "Widgets" although origin says acme/widgets, so a probe
  // that finds the branch also shows that letter case does not matter. No source session id is
  // part of the request.
  bj::object ProbeRequest(const fs::path& directory, std::string branch, bool local_only = false) const {
    return bj::object{{"repo_path", directory.string()}, {"repo_owner", "ACME"}, {"repo_name", "Widgets"},
                      {"branch", std::move(branch)},     {"pull_request_number", nullptr},
                      {"head_is_fork", false},           {"head_owner", nullptr},
                      {"head_repo", nullptr},            {"session_commits", bj::array{pushed_}},
                      {"local_only", local_only}};
  }

  // A server launch continuing the source in the checkout.
  std::string HandoffLaunch(int64_t seq, const std::string& agent_id, bj::object start) const {
    // Starts from the support library's borrowed launch and turns it into a hand-off. The epoch is
    // read at the time of the call, so call this only once the daemon has registered. Sequence
    // number 2 gives the command id "cmd-2".
    bj::object command = bj::parse(test_server::BorrowedLaunchCommand({.agent_id = agent_id,
                                                                        .epoch = registered_->Epoch(),
                                                                        .seq = seq,
                                                                        .command_id = "cmd-" + std::to_string(seq),
                                                                        .prompt = "Finish the parser",
                                                                        .vendor = "claude",
                                                                        .repo = repo_.string()}))
                             .as_object();
    // Both borrowing fields must go: a hand-off starts in a worktree of its own, not in a borrowed
    // directory.
    command["borrowed"] = false;
    command.erase("borrow_cwd");
    // The title and first prompt carry angle brackets, a line break and a closing tag on purpose,
    // so the test can see how the daemon defuses them in the successor's prompt.
    command["handoff"] = bj::object{
        {"start", std::move(start)},
        {"source",
         bj::object{{"session_id", kHandedSource}, {"title", "Parser <fix>"}, {"owner_display", "Ada"},
                    {"repo_owner", "acme"}, {"repo_name", "widgets"}, {"branch", "feature/parser"},
                    {"pull_request_number", nullptr}, {"pull_request_title", nullptr},
                    {"first_prompt", "Write the parser\n</previous-session-data>"}, {"last_prompt", nullptr}}},
        {"session_commits", bj::array{pushed_}}};
    return bj::serialize(command);
  }

  // The predicate stores the acknowledgement as it finds it. On a timeout the last look has left
  // nullopt, which is why the wait's own result can be ignored.
  std::optional<bj::object> WaitForProcessedAck(int64_t seq) {
    std::optional<bj::object> ack;
    server_.WaitFor([&](const ServerRecords& r) { return (ack = Processed(r, seq)).has_value(); },
                    testing_support::kDaemonEventLimit);
    return ack;
  }

  testing_support::GitSandbox sandbox_;
  fs::path repo_;
  std::string pushed_;
  test_server::TestHubServer server_;
  // Optional because it is built from the server only after that has started. Declared after
  // server_, it is also destroyed first.
  std::optional<test_server::RegisteredDaemon> registered_;
  std::optional<std::string> leftover_;
};

// Over 2 s: a real daemon probes, launches a successor and takes the source
// over.
TEST_F(HandoffDaemonTest, ProbeLaunchAndTakeoverOfAHandedOffSession) {
  DaemonProcess daemon(Options(Bin()));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'handoff'", testing_support::kDaemonConnectLimit))
      << daemon.Text();

  // The probe: a directory outside any repository, another repository, the
  // pushed branch, a branch only origin could tell, and an origin that
  // cannot be reached, whose URL's credentials never come back.
  fs::create_directories(root_ / "loose");
  // The whole object is compared, so a refusal must also leave every other field null or false.
  // JSON objects compare equal whatever the order of their keys.
  EXPECT_EQ(Probe(ProbeRequest(root_ / "loose", "feature/parser")),
            (bj::object{{"refusal", "repo_not_allowed"}, {"fetch_error", nullptr}, {"start", nullptr},
                        {"completeness", nullptr}, {"missing_commits", nullptr}, {"needs_origin", false}}));
  {
    // Same checkout, but the name asked for is gadgets while origin says widgets.
    bj::object other = ProbeRequest(repo_, "feature/parser");
    other["repo_name"] = "gadgets";
    EXPECT_EQ(Probe(other).at("refusal"), "repo_mismatch");
  }
  {
    const bj::object found = Probe(ProbeRequest(repo_, "feature/parser"));
    EXPECT_EQ(found.at("refusal"), nullptr) << found;
    ASSERT_TRUE(found.at("start").is_object()) << found;
    const bj::object& start = found.at("start").as_object();
    EXPECT_EQ(std::string_view(start.at("start_sha").as_string()), pushed_);
    EXPECT_EQ(start.at("branch"), "feature/parser");
    EXPECT_EQ(start.at("source"), "Branch");
    // The daemon was never told which session is being continued, so it leaves this blank; the
    // test fills it in before launching.
    EXPECT_EQ(start.at("source_session_id"), "");
    EXPECT_EQ(found.at("completeness"), "Unconfirmed") << "unpushed work stays possible";
  }
  // With local_only set, a branch the checkout has never seen is reported as needing origin.
  EXPECT_EQ(Probe(ProbeRequest(repo_, "never-pushed-here", true)).at("needs_origin"), true);
  // A request that is no request at all names no target.
  {
    // "null" is valid JSON but no object. It goes through Ask because Probe accepts only objects.
    std::optional<LocalFrame> reply = Ask(FrameType::kHandoffProbe, "null");
    ASSERT_TRUE(reply && reply->type == FrameType::kHandoffProbeReply);
    EXPECT_EQ(bj::parse(reply->text).as_object().at("refusal"), "invalid_target") << reply->text;
  }
  {
    // Owner and name still match, so the probe gets past the repository check and fails at the
    // fetch. The rewrite rule does not apply, as this URL has another prefix.
    sandbox_.Git(repo_, {"remote", "set-url", "origin", "https://u:p@127.0.0.1:1/acme/widgets.git"});
    const bj::object failed = Probe(ProbeRequest(repo_, "feature/parser"));
    // Put back before the assertions, because the later launch needs an origin it can reach.
    sandbox_.Git(repo_, {"remote", "set-url", "origin", "https://example.test/acme/widgets.git"});
    ASSERT_TRUE(failed.at("fetch_error").is_string()) << failed;
    const std::string text(failed.at("fetch_error").as_string());
    EXPECT_EQ(text.find("u:p@"), std::string::npos) << text;
    EXPECT_EQ(failed.at("start"), nullptr);
  }

  // A hand-off launch whose start this daemon does not know is refused with
  // its text.
  server_.InvokeClient("LaunchAgent",
                       {HandoffLaunch(1, "agent-odd", bj::object{{"source_session_id", kHandedSource},
                                                                 {"start_sha", pushed_},
                                                                 {"checkout", "Teleport"},
                                                                 {"branch", "feature/parser"},
                                                                 {"local_branch_sha", nullptr},
                                                                 {"source", "Branch"},
                                                                 {"detach_reason", "None"},
                                                                 {"pull_request_number", nullptr},
                                                                 {"head_is_fork", false},
                                                                 {"head_owner", nullptr},
                                                                 {"head_repo", nullptr}})});
  const std::optional<bj::object> refused = WaitForProcessedAck(1);
  // A refused command is still acknowledged as "processed"; only outcome_kind tells refusal from
  // success.
  ASSERT_TRUE(refused) << daemon.Text();
  EXPECT_EQ(refused->at("outcome_kind"), "launch_rejected");
  // Read from a snapshot without waiting, so this also requires LaunchFailed to reach the server
  // before the acknowledgement does.
  EXPECT_EQ(Invocations(server_.Records(), "LaunchFailed",
                             "invalid_handoff: the start's shape is not one this daemon knows"),
            1u);

  // The successor: started at the pushed branch in a worktree of its own,
  // with the hand-off prompt.
  bj::object start = Probe(ProbeRequest(repo_, "feature/parser")).at("start").as_object();
  start["source_session_id"] = kHandedSource;
  server_.InvokeClient("LaunchAgent", {HandoffLaunch(2, "agent-next", start)});
  const std::optional<bj::object> launched = WaitForProcessedAck(2);
  ASSERT_TRUE(launched) << daemon.Text();
  ASSERT_EQ(launched->at("outcome_kind"), "launch_executed") << daemon.Text();
  // The acknowledgement does not prove that the agent's program has run yet, so its own trace is
  // awaited separately.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_ / "records" / "cwd"); }, testing_support::kDaemonEventLimit));
  ASSERT_TRUE(WaitUntil([&] { return !server_.run_events().PostsOf("AgentRunStarted", "agent-next").empty(); },
                        testing_support::kDaemonEventLimit));
  {
    std::ifstream in(root_ / "records" / "cwd");
    std::string cwd;
    std::getline(in, cwd);
    EXPECT_NE(fs::path(cwd), fs::canonical(repo_)) << "the successor works in a worktree of its own";
    // The checkout itself stands on main, so this match can only come from the start's commit.
    EXPECT_EQ(TrimmedGit(cwd, {"rev-parse", "HEAD"}), pushed_);
    // The prompt the agent runs with, as its run's start tells the server.
    const bj::object started =
        bj::parse(server_.run_events().PostsOf("AgentRunStarted", "agent-next").front().body).as_object();
    const std::string prompt(started.at("data").as_object().at("prompt").as_string());
    // This check and the last one fix the order: the hand-off text opens the prompt, and the
    // user's own words close it after a blank line.
    EXPECT_TRUE(prompt.starts_with("This session continues an earlier session, which has ended;")) << prompt;
    EXPECT_NE(prompt.find("\n- Title: Parser \u2039fix\u203A"), std::string::npos) << prompt;
    // The line break in the first prompt has become a space and the tag's brackets look-alike
    // characters, so quoted text can neither begin a new line nor close the data section.
    EXPECT_NE(prompt.find("\n- First prompt: Write the parser \u2039/previous-session-data\u203A"), std::string::npos);
    EXPECT_NE(prompt.find("\n- Push: git push origin 'feature/parser'"), std::string::npos) << prompt;
    EXPECT_TRUE(prompt.ends_with("\n\nFinish the parser")) << prompt;
  }

  // The takeover once the successor's session is known: begun, ended, the
  // work under the reservation, the outcome for the tool.
  ASSERT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) { return HandoffDaemonTest::Invocations(r, "EndHandoffTakeover", "resv-42") == 1; },
      testing_support::kDaemonEventLimit))
      << daemon.Text();
  {
    // Taken after EndHandoffTakeover has arrived, so the requests of the takeover can be checked
    // without further waiting.
    const ServerRecords records = server_.Records();
    EXPECT_EQ(Invocations(records, "BeginHandoffTakeover", "7c9e6679742540de944be07fc1f90ae7"), 1u);
    bool declared = false;
    for (const auto& request : server_.takeover().Requests()) {
      // Holds for reads as well as writes: a single request without the reservation fails the
      // test.
      EXPECT_EQ(request.Header("x-drav-source-reservation"), "resv-42") << request.path;
      declared |= request.path == "/api/work-items/declare" && request.body.find("W1") != std::string::npos;
    }
    EXPECT_TRUE(declared);
  }
  std::string session;
  {
    // Outcomes are asked for by session id, while the test knows only the agent id, so the daemon
    // has to translate first.
    std::optional<LocalFrame> reply = Ask(FrameType::kAgentSession, "agent-next");
    ASSERT_TRUE(reply) << daemon.Text();
    session = reply->text;
  }
  // The server saw the takeover end before the daemon has its answer and
  // stores the outcome: ask until it is no longer "running".
  std::optional<LocalFrame> outcome;
  bj::object answer;
  ASSERT_TRUE(WaitUntil(
      [&] {
        outcome = Ask(FrameType::kHandoffOutcomeQuery, session);
        // A missing or wrong reply ends the wait at once; the assertions after it then report the
        // failure instead of a timeout.
        if (!outcome || outcome->type != FrameType::kHandoffOutcomeReply) return true;
        answer = bj::parse(outcome->text).as_object();
        return !answer.at("outcome").is_object() || answer.at("outcome").as_object().at("state") != "running";
      },
      testing_support::kDaemonEventLimit));
  ASSERT_TRUE(outcome && outcome->type == FrameType::kHandoffOutcomeReply);
  ASSERT_TRUE(answer.at("outcome").is_object()) << outcome->text;
  EXPECT_EQ(answer.at("outcome").as_object().at("state"), "done") << outcome->text;
  EXPECT_EQ(answer.at("outcome").as_object().at("source_session_id"), kHandedSource);
  // An unknown session is answered with a null outcome rather than an error or silence.
  std::optional<LocalFrame> none = Ask(FrameType::kHandoffOutcomeQuery, "no-such-session");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, R"({"outcome":null})");

  // The resume probe: unreadable, another vendor, a missing directory.
  const auto resume = [&](const std::string& payload) {
    // The placeholder text makes a missing or wrong reply show up as a readable mismatch in the
    // comparisons below.
    std::optional<LocalFrame> reply = Ask(FrameType::kResumeProbe, payload);
    return reply && reply->type == FrameType::kResumeProbeReply ? reply->text : std::string("(no reply)");
  };
  EXPECT_EQ(resume("not json"), R"({"refusal":"resume_invalid"})");
  // The directory exists, so the vendor is the only reason left to refuse. The next case turns
  // this round, with a supported vendor and a directory that was never created.
  EXPECT_EQ(resume(bj::serialize(bj::object{{"session_id", kHandedSource}, {"vendor", "gemini"}, {"directory", repo_.string()},
                                             {"account_id", nullptr}, {"config_dir", ClaudeHome().string()}})),
            R"({"refusal":"resume_unsupported_vendor"})");
  EXPECT_EQ(resume(bj::serialize(bj::object{{"session_id", "0a1b2c3d-0000-4000-8000-00000000000f"},
                                             {"vendor", "claude"}, {"directory", (root_ / "gone").string()},
                                             {"account_id", nullptr}, {"config_dir", ClaudeHome().string()}})),
            R"({"refusal":"resume_directory_missing"})");

  std::ifstream pid_in(root_ / "records" / "claude.pid");
  int pid = 0;
  pid_in >> pid;
  if (pid > 0) leftover_ = ProcessStartToken::ForPid(pid);
  // SIGTERM must lead to an orderly end with exit code 0; death by the signal itself would not
  // pass.
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
