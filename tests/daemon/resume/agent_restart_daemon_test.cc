// An interactive agent across a restart of the real daemon against the
// loopback test server: the agent a local spawn started has its resume
// entry while it runs; a stop that keeps agents leaves the entry marked for
// resume with the agent's terminal output saved beside it, a daemon killed
// outright leaves the running entry behind, and the next daemon of the same
// name brings the agent back in its own vendor session (after a kept stop,
// its old output followed by the restart banner).

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>
#include <optional>
#include <string>

#include "core/control/local_frame.h"
#include "core/fs/shared_read.h"
#include "core/harness/claude/claude_paths.h"
#include "core/harness/hosted_agent.h"
#include "core/process/process_runner.h"
#include "core/async/clock.h"
#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "core/resume/resume_ledger_store.h"
#include "core/store/daemon_store.h"
#include "daemon/orchestrator/resume/ring_replay.h"
#include "tests/support/binary_paths.h"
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

using testing_support::BlockingControlClient;
using testing_support::DaemonProcess;

class AgentRestartDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    for (const char* folder : {"home", "claude"}) std::filesystem::create_directories(root_ / folder);
    work_ = sandbox_.InitRepo("work");
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-keeper", "secret-keeper");
    // Registrations are answered as the bundled server answers them, as a
    // person following the README meets it.
    // A resumed session's lease, as the test sets it (shared with the
    // server's thread).
    server_.AnswerInvocations("BeginSourceResume", [lease = lease_](const signalr::HubMessage&) {
      std::lock_guard lock(lease->mutex);
      if (lease->held) return std::optional<test_server::InvocationAnswer>();
      return std::optional(test_server::InvocationAnswer{lease->answer, {}});
    });
    server_.AnswerInvocations("RenewHandoffTakeover", [lease = lease_](const signalr::HubMessage&) {
      std::lock_guard lock(lease->mutex);
      return std::optional(test_server::InvocationAnswer{lease->renewed, {}});
    });
    // A stand-in for Claude Code that writes its pinned session's
    // transcript, says which session it runs (a resumed one too, and where),
    // and keeps what it is typed until its input ends; its own resume exits
    // with 3 while "refuse-resume" exists.
    const std::string project = ClaudePaths::ProjectDir((root_ / "claude").string(), work_.string());
    testing_support::FakeClaudeScript()
        .Line(StandInArguments() +
              std::string(
            "[ -n \"$resumed\" ] && [ -e '" +
            (root_ / "refuse-resume").string() +
            "' ] && exit 3\n"
            "if [ -n \"$resumed\" ]; then echo $$ > '" +
            (root_ / "resumed.pid").string() +
            "'\n"
            "  echo \"stand-in resumed $resumed in $PWD\"; else\n"
            "  mkdir -p '" +
            project +
            "'\n"
            "  echo '{\"type\":\"user\"}' > '" +
            project +
            "'/\"$session\".jsonl\n"
            "  echo \"stand-in wrote $session\"\n"
            "fi\n"
            // Bracketed paste on, as Claude Code turns it on when it is
            // ready for its prompt.
            "printf '\\033[?2004h'\n") +
              StandInTypedInput(root_ / "heard"))
        .WriteAs(root_ / "claude-stand-in");
  }

  std::string Socket() const { return (root_ / "daemons" / "keeper.sock").string(); }

  // Shell text of a stand-in: answers --version, and takes the session it is
  // to write (--session-id) or to resume (--resume) into $session and
  // $resumed.
  static std::string StandInArguments() {
    return "[ \"${1:-}\" = --version ] && { echo 0.0.0; exit 0; }\n"
           "session=\n"
           "resumed=\n"
           "while [ $# -gt 0 ]; do\n"
           "  [ \"$1\" = --session-id ] && session=\"$2\"\n"
           "  [ \"$1\" = --resume ] && resumed=\"$2\"\n"
           "  shift\n"
           "done\n";
  }
  // Shell text of a stand-in: what it is typed, byte for byte (a typed line
  // ends with a carriage return), appended to `heard` when given, until its
  // terminal closes or it is told "/exit", as Claude Code leaves when a stop
  // asks it to.
  static std::string StandInTypedInput(const std::optional<std::filesystem::path>& heard) {
    return "stty raw -echo 2>/dev/null\n"
           "while chunk=$(dd bs=65536 count=1 2>/dev/null; echo x); chunk=${chunk%x}; [ -n \"$chunk\" ]; do\n" +
           (heard ? "  printf '%s' \"$chunk\" >> '" + heard->string() + "'\n" : std::string()) +
           "  case \"$chunk\" in */exit*) exit 0;; esac\n"
           "done\n";
  }

  std::unique_ptr<DaemonProcess> StartDaemon(std::string readiness_seconds = "0",
                                             std::map<std::string, std::optional<std::string>> more_env = {}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"DRAV_CLAUDE_PATH", (root_ / "claude-stand-in").string()},
        {"CLAUDE_CONFIG_DIR", (root_ / "claude").string()},
        {"DRAV_URL", server_.base_url()},
        {"DRAV_CLIENT_ID", "machine-keeper"},
        {"DRAV_CLIENT_SECRET", "secret-keeper"},
        // By default a resumed agent counts as up at once.
        {"DRAV_RESUME_READINESS_SECONDS", readiness_seconds}};
    env.merge(more_env);
    auto daemon = std::make_unique<DaemonProcess>(testing_support::DaemonProcessOptions{
        .args = {"--name", "keeper"},
        .env = testing_support::IsolatedDaemonEnvironment(root_, env),
        .new_session = true});
    EXPECT_TRUE(daemon->WaitForLine("Local control socket listening at", std::chrono::seconds(60))) << daemon->Text();
    return daemon;
  }

  // Spawns the stand-in and reads until it spoke; the agent's id and what
  // the client saw. A shared agent is one the server sees (and whose session
  // it may lease out).
  std::pair<std::string, std::string> Spawn(BlockingControlClient& client, bool is_private = true,
                                            std::optional<std::string> account = std::nullopt) {
    LocalSpawnRequest request;
    request.is_private = is_private;
    request.account = std::move(account);
    request.vendor = "claude";
    request.cwd = work_.string();
    request.cols = 80;
    request.rows = 24;
    EXPECT_TRUE(client.Send(FrameType::kSpawn, FrameCodec::BuildSpawn(request)));
    std::optional<LocalFrame> attached = client.Read();
    if (!attached || attached->type != FrameType::kAttached) return {};
    Result<FrameCodec::AttachedParts> parts = FrameCodec::ParseAttached(*attached);
    if (!parts) return {};
    std::string seen = parts->replay;
    while (seen.find("stand-in wrote ") == std::string::npos) {
      std::optional<LocalFrame> frame = client.Read();
      if (!frame) return {};
      seen += frame->bytes;
    }
    return {parts->agent_id, seen};
  }

  // The file of the agent's entry (or ring), wherever the daemon's resume
  // directory is; none while there is none.
  std::optional<std::filesystem::path> LedgerFile(const std::string& agent_id, std::string_view suffix) const {
    const std::string name = ResumeLedgerStore::FileStem(agent_id) + std::string(suffix);
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root_ / "daemons", error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      if (it->path().filename() == name && it->path().parent_path().filename() == "resume") return it->path();
    }
    return std::nullopt;
  }

  // The session the stand-in said it wrote.
  static std::string SessionSeen(const std::string& seen) {
    const size_t from = seen.find("stand-in wrote ") + std::string("stand-in wrote ").size();
    return seen.substr(from, seen.find_first_of("\r\n", from) - from);
  }

  // A first daemon with one agent the server sees, stopped keeping it once
  // its entry names its session; the agent's id and session (empty when
  // that failed).
  std::pair<std::string, std::string> SpawnSharedAndStopKeeping() {
    auto daemon = StartDaemon();
    BlockingControlClient owner(Socket());
    const auto [id, seen] = Spawn(owner, false);
    if (id.empty()) {
      ADD_FAILURE() << daemon->Text();
      return {};
    }
    const std::string session = SessionSeen(seen);
    if (!WaitForSessionInEntry(id, session)) {
      ADD_FAILURE() << EntryText(id) << daemon->Text();
      return {};
    }
    const ProcessResult stopped = Ctl({"stop", "keep"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
    EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
    return {id, session};
  }

  // An entry of the stand-in, resumable in its session, in the ledger of
  // the daemon the test starts next; working in the checkout unless the
  // test changes its launch.
  ResumeLedgerEntry StandInEntry(std::string agent_id, ResumeState state) const {
    ResumeLedgerEntry entry;
    entry.schema_version = 1;
    entry.agent_id = std::move(agent_id);
    entry.created_at = json::DateTimeOffset::FromSystemTime(SystemClock().UtcNow());
    entry.updated_at = entry.created_at;
    entry.vendor = "claude";
    entry.transport = "pty";
    entry.vendor_session = kHandMadeSession;
    entry.state = state;
    entry.launch =
        ResumeLaunchDescriptor{.repo_path = work_.string(), .worktree_path = work_.string(), .origin = "local"};
    return entry;
  }
  bool WriteToLedger(const ResumeLedgerEntry& entry) const {
    const ResumeLedgerStore store = ResumeLedgerStore::MainFor(DaemonStore((root_ / "daemons").string()), "keeper",
                                                               SystemClock(), SystemAtomicWriteCalls());
    return static_cast<bool>(store.Write(entry));
  }
  static constexpr char kHandMadeSession[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

  // The participants ledger of the daemon the test starts next.
  ResumeLedgerStore ParticipantsStore() const {
    return ResumeLedgerStore::ParticipantsFor(DaemonStore((root_ / "daemons").string()), "keeper", SystemClock(),
                                              SystemAtomicWriteCalls());
  }
  // A review-flow participant the previous daemon (instance `kPriorInstance`)
  // marked for resume at its shutdown, in a daemon-owned worktree of the
  // checkout made here.
  ResumeLedgerEntry ParticipantEntry(std::string agent_id, const std::string& worktree_name) {
    const std::filesystem::path worktree = root_ / "worktrees" / worktree_name;
    sandbox_.Git(work_, {"worktree", "add", "-b", "brindaval/" + worktree_name, worktree.string()});
    ResumeLedgerEntry entry = StandInEntry(std::move(agent_id), ResumeState::kResuming);
    entry.resuming_at = entry.updated_at;
    entry.predecessor_instance_id = std::string(kPriorInstance);
    entry.launch = ResumeLaunchDescriptor{.repo_path = work_.string(),
                                          .worktree_path = worktree.string(),
                                          .work = WorkLocation::kOwnedWorktree,
                                          .origin = "server",
                                          .worktree_branch = "brindaval/" + worktree_name,
                                          .worktree_is_standalone = false,
                                          .worktree_source_repo = work_.string(),
                                          .worktree_owns_branch = true};
    entry.participant = ParticipantResume{.kind = LaunchKind::kReviewFlow, .last_round_input = "review the diff"};
    return entry;
  }
  // The daemon that ran before the next one, as its lock file tells.
  static constexpr char kPriorInstance[] = "0123456789abcdef0123456789abcdef";
  void LeavePriorInstance() const {
    const DaemonStore store((root_ / "daemons").string());
    std::filesystem::create_directories(root_ / "daemons");
    std::ofstream(store.File("keeper", DaemonFileKind::kLock)) << kPriorInstance << "\n";
  }
  bool ParticipantEntryExists(const std::string& agent_id) const {
    return std::filesystem::exists(ParticipantsStore().EntryPath(agent_id));
  }
  // Two participants the previous daemon marked for resume, brought back
  // one attempt at a time, each held up by its readiness window of
  // `readiness` seconds: the daemon, the one coming back (registered with
  // the server) and the one still waiting for the lane (empty when none
  // registered).
  struct OneAtATime {
    std::unique_ptr<DaemonProcess> daemon;
    std::string back;
    std::string waiting;
  };
  OneAtATime ResumeTwoParticipantsOneAtATime(const std::string& readiness) {
    LeavePriorInstance();
    const ResumeLedgerEntry first = ParticipantEntry(std::string(32, '1'), "first");
    const ResumeLedgerEntry second = ParticipantEntry(std::string(32, '2'), "second");
    EXPECT_TRUE(ParticipantsStore().Write(first));
    EXPECT_TRUE(ParticipantsStore().Write(second));
    OneAtATime run{.daemon = StartDaemon(readiness, {{"DRAV_RESUME_CONCURRENCY", "1"}})};
    testing_support::WaitUntil([&] {
      const test_server::ServerRecords records = server_.Records();
      if (Registrations(records, first.agent_id) > 0) run.back = first.agent_id;
      if (Registrations(records, second.agent_id) > 0) run.back = second.agent_id;
      return !run.back.empty();
    });
    if (!run.back.empty()) run.waiting = run.back == first.agent_id ? second.agent_id : first.agent_id;
    return run;
  }

  // Whether the server was told the agent's resume failed with `reason`.
  bool ReportedResumeFailed(const std::string& agent_id, const std::string& reason) {
    return server_.WaitFor(
        [&](const test_server::ServerRecords& records) {
          for (const std::string& record : Invoked(records, "EndAgentSession")) {
            if (record.find(agent_id) != std::string::npos &&
                record.find("\"resume_failed:" + reason + "\"") != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        testing_support::kDaemonEventLimit);
  }

  // What an attach to the agent replays, once it holds `fragment` (or when
  // the wait gave up).
  std::string ReplayOnceItHas(const std::string& agent_id, const std::string& fragment) {
    std::string replay;
    testing_support::WaitUntil([&] {
      replay = AttachReplay(agent_id);
      return replay.find(fragment) != std::string::npos;
    });
    return replay;
  }

  // What the stand-in was typed, once it holds `fragment` (or when the wait
  // gave up).
  std::string HeardOnceItHas(std::string_view fragment) const {
    std::string heard;
    testing_support::WaitUntil([&] {
      Result<std::string> text = SharedFileText::ReadAllBytesShared((root_ / "heard").string());
      heard = text ? *text : "";
      return heard.find(fragment) != std::string::npos;
    });
    return heard;
  }

  // Until the agent's entry names the session its transcript showed.
  bool WaitForSessionInEntry(const std::string& agent_id, const std::string& session) {
    return testing_support::WaitUntil(
        [&] { return EntryText(agent_id).find("\"session_id\":\"" + session) != std::string::npos; });
  }

  std::filesystem::path LedgerDirectory() const {
    return ResumeLedgerStore::MainFor(DaemonStore((root_ / "daemons").string()), "keeper", SystemClock(),
                                      SystemAtomicWriteCalls())
        .Directory();
  }

  // The entry of the agent that continues `agent_id`'s work, once it is
  // written; empty text when none comes.
  std::string SuccessorEntryText(const std::string& agent_id) const {
    std::string successor;
    testing_support::WaitUntil([&] {
      for (const auto& file : std::filesystem::directory_iterator(LedgerDirectory())) {
        if (file.path().extension() != ".json") continue;
        Result<std::string> text = SharedFileText::ReadAllBytesShared(file.path().string());
        if (text && text->find("\"inherited_agent_ids\":[\"" + agent_id + "\"]") != std::string::npos) {
          successor = *text;
          return true;
        }
      }
      return false;
    });
    return successor;
  }
  std::string EntryText(const std::string& agent_id) const {
    std::optional<std::filesystem::path> path = LedgerFile(agent_id, ".json");
    if (!path) return "";
    Result<std::string> text = SharedFileText::ReadAllBytesShared(path->string());
    return text ? *text : "";
  }

  ProcessResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), Socket());
    RunOptions options;
    options.timeout = std::chrono::seconds(60);
    auto result = ProcessRunner().Run(DRAV_CTL_BINARY, std::move(args), SystemClock(), options);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : ProcessResult{};
  }

  // What an attach to the agent replays.
  std::string AttachReplay(const std::string& agent_id) {
    BlockingControlClient viewer(Socket());
    if (!viewer.Send(FrameType::kAttach, agent_id)) return "";
    std::optional<LocalFrame> attached = viewer.Read();
    if (!attached || attached->type != FrameType::kAttached) return attached ? attached->text : "";
    Result<FrameCodec::AttachedParts> parts = FrameCodec::ParseAttached(*attached);
    return parts ? parts->replay : "";
  }

  static size_t Registrations(const test_server::ServerRecords& records, const std::string& agent_id) {
    size_t count = 0;
    for (const auto& m : records.messages) {
      if (m.message.target == "AgentRegisteredAcked" && m.record.find(agent_id) != std::string::npos) ++count;
    }
    return count;
  }

  void AnswerSourceResume(std::string answer) {
    std::lock_guard lock(lease_->mutex);
    lease_->answer = std::move(answer);
  }

  void AnswerRenewals(std::string answer) {
    std::lock_guard lock(lease_->mutex);
    lease_->renewed = std::move(answer);
  }

  // The server asks for the stand-in's session `kHandMadeSession`, which ran
  // outside the daemon, to be resumed in place under the reservation
  // "lease-9" (an unsequenced launch).
  void LaunchInPlace(const std::string& agent_id, const std::string& repo_path, const std::string& directory,
                     const std::string& config_dir) {
    boost::json::object in_place{{"source_session_id", kHandMadeSession},
                                 {"directory", directory},
                                 {"reservation_token", "lease-9"},
                                 {"account_id", nullptr},
                                 {"config_dir", config_dir}};
    boost::json::object launch{{"agent_id", agent_id},     {"vendor", "claude"},
                               {"kind", "Default"},        {"repo_path", repo_path},
                               {"prompt", "carry on"},     {"requester_is_owner", true},
                               {"resume_in_place", in_place}};
    server_.InvokeClient("LaunchAgent", {boost::json::serialize(launch)});
  }
  // Launches `agent_id` in place in the checkout and waits until the
  // stand-in resumed the session there and the agent's entry is a running
  // one that stays where it ran; what the stand-in said.
  std::string LaunchInPlaceUntilRunning(const std::string& agent_id, const DaemonProcess& daemon) {
    LaunchInPlace(agent_id, work_.string(), work_.string(), (root_ / "claude").string());
    const std::string resumed = std::string("stand-in resumed ") + kHandMadeSession + " in " +
                                std::filesystem::canonical(work_).string();
    EXPECT_NE(ReplayOnceItHas(agent_id, resumed).find(resumed), std::string::npos) << daemon.Text();
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      const std::string entry = EntryText(agent_id);
      return entry.find("\"state\":\"Running\"") != std::string::npos &&
             entry.find("\"work\":\"InPlace\"") != std::string::npos;
    })) << EntryText(agent_id);
    return resumed;
  }
  // The reasons the server was told `agent_id`'s launch failed with.
  std::vector<std::string> LaunchFailures(const std::string& agent_id) {
    return LaunchFailuresIn(server_.Records(), agent_id);
  }
  static std::vector<std::string> LaunchFailuresIn(const test_server::ServerRecords& records,
                                                   const std::string& agent_id) {
    std::vector<std::string> reasons;
    for (const auto& m : records.messages) {
      if (m.message.target != "LaunchFailed" || m.message.arguments.empty()) continue;
      const boost::json::value failed = boost::json::parse(m.message.arguments.at(0));
      if (!failed.is_object() || failed.as_object().at("agent_id") != agent_id.c_str()) continue;
      reasons.push_back(std::string(failed.as_object().at("reason").as_string()));
    }
    return reasons;
  }

  static std::vector<std::string> Invoked(const test_server::ServerRecords& records, std::string_view method) {
    std::vector<std::string> invoked;
    for (const auto& m : records.messages) {
      if (m.message.target == method) invoked.push_back(m.record);
    }
    return invoked;
  }

  // The lines of the daemon's consent decision log.
  std::string ConsentLog() const {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root_ / "daemons", error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      if (it->path().filename() == "consent-decisions.jsonl") {
        Result<std::string> text = SharedFileText::ReadAllBytesShared(it->path().string());
        return text ? *text : "";
      }
    }
    return "";
  }

  // The server launches a review-flow participant of flow run "run-1" (role
  // "reviewer"), its command holding `extra` too, and waits until the agent
  // was registered with the server. Its entry names its vendor session
  // before its process starts, but a daemon stop before the agent is in the
  // agent table cancels the launch and discards that entry.
  bool LaunchReviewerUntilRegistered(const std::string& agent_id, const DaemonProcess& daemon,
                                     const boost::json::object& extra = {}) {
    boost::json::object launch{{"agent_id", agent_id},
                               {"vendor", "claude"},
                               {"kind", "ReviewFlow"},
                               {"repo_path", work_.string()},
                               {"prompt", "review the diff"},
                               {"flow_run_id", "run-1"},
                               {"flow_role", "reviewer"},
                               {"requester_is_owner", true}};
    for (const auto& member : extra) launch[member.key()] = member.value();
    server_.InvokeClient("LaunchAgent", {boost::json::serialize(launch)});
    const bool registered =
        server_.WaitFor([&](const test_server::ServerRecords& records) { return Registrations(records, agent_id) > 0; },
                        testing_support::kDaemonEventLimit);
    EXPECT_TRUE(registered) << daemon.Text();
    return registered;
  }

  // The resolved startup candidates the `index`th DaemonConnect carried, by
  // agent id.
  std::map<std::string, boost::json::object> ResolvedCandidatesOfConnect(size_t index) {
    std::map<std::string, boost::json::object> resolved;
    size_t seen = 0;
    for (const auto& m : server_.Records().messages) {
      if (m.message.target != "DaemonConnect" || m.message.arguments.empty() || seen++ != index) continue;
      const boost::json::value connect = boost::json::parse(m.message.arguments.at(0));
      const boost::json::value* candidates = connect.as_object().if_contains("resolved_startup_candidates");
      if (!candidates || !candidates->is_array()) break;
      for (const boost::json::value& candidate : candidates->as_array()) {
        resolved[std::string(candidate.as_object().at("agent_id").as_string())] = candidate.as_object();
      }
    }
    return resolved;
  }

  // The cells of the agent's row in `drav-ctl List title+state`; none when
  // it is not listed.
  std::vector<std::string> ListedRow(const std::string& agent_id) {
    const ProcessResult listed = Ctl({"List", "title+state"});
    std::istringstream lines(listed.stdout_text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(agent_id + "\t")) continue;
      std::vector<std::string> cells;
      size_t from = 0;
      for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
        cells.push_back(line.substr(from, tab - from));
      }
      cells.push_back(line.substr(from));
      return cells;
    }
    return {};
  }

  // The server's answer to the lease of a resumed session is held until the
  // test gives it (CompleteInvocation with the request's invocation id).
  void HoldSourceResume() {
    std::lock_guard lock(lease_->mutex);
    lease_->held = true;
  }
  std::string SourceLeaseAnswer() {
    std::lock_guard lock(lease_->mutex);
    return lease_->answer;
  }

  struct Lease {
    std::mutex mutex;
    bool held = false;
    std::string answer = R"({"token":"lease-1","refusal":null,"lease_seconds":30})";
    // Whether a renewal of a lease succeeds.
    std::string renewed = "true";
  };
  std::shared_ptr<Lease> lease_ = std::make_shared<Lease>();
  testing_support::GitSandbox sandbox_;
  std::filesystem::path work_;
  test_server::TestHubServer server_;
};

// Over 2 s on a loaded machine: the real daemon with a spawned agent.
TEST_F(AgentRestartDaemonTest, AStopThatKeepsAgentsMarksTheAgentForResumeAndSavesItsTerminal) {
  auto daemon = StartDaemon();
  BlockingControlClient owner(Socket());
  const auto [agent_id, seen] = Spawn(owner);
  ASSERT_FALSE(agent_id.empty()) << daemon->Text();

  // While it runs, the agent has its running entry, written by this daemon
  // for a local spawn.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !EntryText(agent_id).empty(); })) << daemon->Text();
  const std::string running = EntryText(agent_id);
  EXPECT_NE(running.find("\"state\":\"Running\""), std::string::npos) << running;
  EXPECT_NE(running.find("\"origin\":\"local\""), std::string::npos) << running;
  EXPECT_NE(running.find("\"vendor\":\"claude\""), std::string::npos) << running;
  EXPECT_NE(running.find("\"agent_id\":\"" + agent_id + "\""), std::string::npos) << running;

  const ProcessResult stopped = Ctl({"stop", "keep"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();

  // The attached client's stream ended, so it can attach again later.
  while (std::optional<LocalFrame> frame = owner.Read()) {
  }

  const std::string marked = EntryText(agent_id);
  EXPECT_NE(marked.find("\"state\":\"Resuming\""), std::string::npos) << marked;
  EXPECT_EQ(marked.find("\"resuming_at\":null"), std::string::npos) << marked;
  EXPECT_EQ(marked.find("\"predecessor_instance_id\":null"), std::string::npos) << marked;
  std::optional<std::filesystem::path> ring = LedgerFile(agent_id, ".ring");
  ASSERT_TRUE(ring) << daemon->Text();
  struct stat status {};
  ASSERT_EQ(::stat(ring->c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  Result<std::string> ring_text = SharedFileText::ReadAllBytesShared(ring->string());
  ASSERT_TRUE(ring_text);
  EXPECT_NE(ring_text->find("stand-in wrote "), std::string::npos) << *ring_text;
  // No temporary of the ring write is left behind.
  for (const auto& file : std::filesystem::directory_iterator(ring->parent_path())) {
    EXPECT_EQ(file.path().filename().string().find(".tmp-"), std::string::npos) << file.path();
  }
}

// Over 2 s on a loaded machine: the real daemon with a spawned agent.
TEST_F(AgentRestartDaemonTest, ADaemonKilledOutrightLeavesTheRunningEntryForTheNextStart) {
  auto daemon = StartDaemon();
  BlockingControlClient owner(Socket());
  const auto [agent_id, seen] = Spawn(owner);
  ASSERT_FALSE(agent_id.empty()) << daemon->Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !EntryText(agent_id).empty(); })) << daemon->Text();

  daemon->Signal(SIGKILL);
  daemon->WaitForExit(std::chrono::seconds(60));

  const std::string left = EntryText(agent_id);
  EXPECT_NE(left.find("\"state\":\"Running\""), std::string::npos) << left;
  EXPECT_FALSE(LedgerFile(agent_id, ".ring"));
}

// Over 2 s on a loaded machine: the real daemon with a spawned agent.
TEST_F(AgentRestartDaemonTest, AStopThatEndsAgentsLeavesNoEntry) {
  auto daemon = StartDaemon();
  BlockingControlClient owner(Socket());
  const auto [agent_id, seen] = Spawn(owner);
  ASSERT_FALSE(agent_id.empty()) << daemon->Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !EntryText(agent_id).empty(); })) << daemon->Text();

  const ProcessResult stopped = Ctl({"stop", "end"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
  EXPECT_FALSE(LedgerFile(agent_id, ".json")) << daemon->Text();
  EXPECT_FALSE(LedgerFile(agent_id, ".ring"));
}

// The resume folder keeps nothing of an agent that ended for good, its
// entry's lock file included: neither of one stopped while the daemon runs
// nor of one a stop that ends agents ended.
TEST_F(AgentRestartDaemonTest, AnAgentThatEndedLeavesNoLockFileInTheResumeFolder) {
  auto daemon = StartDaemon();
  BlockingControlClient owner(Socket());
  const auto [stopped_id, stopped_seen] = Spawn(owner);
  ASSERT_FALSE(stopped_id.empty()) << daemon->Text();
  BlockingControlClient second(Socket());
  const auto [ended_id, ended_seen] = Spawn(second);
  ASSERT_FALSE(ended_id.empty()) << daemon->Text();
  // Both entries were updated under their locks once their sessions showed.
  ASSERT_TRUE(WaitForSessionInEntry(stopped_id, SessionSeen(stopped_seen))) << EntryText(stopped_id);
  ASSERT_TRUE(WaitForSessionInEntry(ended_id, SessionSeen(ended_seen))) << EntryText(ended_id);
  const auto lock_files = [&] {
    std::vector<std::string> locks;
    for (const auto& file : std::filesystem::directory_iterator(LedgerDirectory())) {
      if (file.path().extension() == ".lock") locks.push_back(file.path().filename().string());
    }
    return locks;
  };

  BlockingControlClient stopper(Socket());
  ASSERT_TRUE(stopper.Send(FrameType::kStopV2, FrameCodec::BuildStopV2({.agent_id = stopped_id, .force = false})));
  const std::optional<LocalFrame> answer = stopper.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, stopped_id + "\tstopped");
  // The lock file goes just after the entry, by the same delete.
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    return !LedgerFile(stopped_id, ".json") && !LedgerFile(stopped_id, ".json.lock");
  })) << daemon->Text();

  const ProcessResult stopped = Ctl({"stop", "end"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
  EXPECT_FALSE(LedgerFile(ended_id, ".json")) << daemon->Text();
  EXPECT_EQ(lock_files(), std::vector<std::string>{}) << daemon->Text();
}

// Over 2 s on a loaded machine: two runs of the real daemon.
TEST_F(AgentRestartDaemonTest, TheNextDaemonResumesAKeptAgentInItsOwnSessionAndReplaysItsTerminal) {
  const std::pair<std::string, std::string> kept = SpawnSharedAndStopKeeping();
  const std::string& agent_id = kept.first;
  const std::string& session = kept.second;
  ASSERT_FALSE(agent_id.empty());
  const size_t registered_before = Registrations(server_.Records(), agent_id);

  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + agent_id + " resumed its own session",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  // The vendor program was started again in the same session.
  const std::string replay = ReplayOnceItHas(agent_id, "stand-in resumed " + session);
  ASSERT_NE(replay.find("stand-in resumed " + session), std::string::npos) << replay << daemon->Text();
  // The old output comes first, then the banner, then the resumed program's.
  const size_t old_output = replay.find("stand-in wrote " + session);
  const size_t banner = replay.find(kRestartBanner);
  const size_t resumed = replay.find("stand-in resumed " + session);
  ASSERT_NE(old_output, std::string::npos) << replay;
  ASSERT_NE(banner, std::string::npos) << replay;
  EXPECT_LT(old_output, banner);
  EXPECT_LT(banner, resumed);
  // The server saw the agent registered again, and its entry is a running
  // one once more, its ring replayed and gone.
  EXPECT_TRUE(server_.WaitFor(
      [&](const test_server::ServerRecords& records) { return Registrations(records, agent_id) > registered_before; },
      testing_support::kDaemonEventLimit));
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return EntryText(agent_id).find("\"state\":\"Running\"") != std::string::npos; }))
      << EntryText(agent_id);
  EXPECT_FALSE(LedgerFile(agent_id, ".ring"));
  // The server was asked for the session's lease, and the lease was ended
  // once the agent was up; the resume is in the consent decision log.
  const test_server::ServerRecords records = server_.Records();
  // The restarted daemon registered claiming the agent it was to resume.
  const std::vector<std::string> connects = Invoked(records, "DaemonConnect");
  ASSERT_FALSE(connects.empty());
  EXPECT_NE(connects.back().find("\"resuming_agents\":[{\"agent_id\":\"" + agent_id + "\""), std::string::npos)
      << connects.back();
  const std::vector<std::string> begun = Invoked(records, "BeginSourceResume");
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_NE(begun[0].find(session), std::string::npos) << begun[0];
  EXPECT_TRUE(server_.WaitFor(
      [&](const test_server::ServerRecords& now) {
        const std::vector<std::string> ended = Invoked(now, "EndHandoffTakeover");
        return ended.size() == 1 && ended[0].find("lease-1") != std::string::npos;
      },
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::string consent = ConsentLog();
  EXPECT_NE(consent.find("\"agent_id\":\"" + agent_id + "\""), std::string::npos) << consent;
  EXPECT_NE(consent.find("\"source\":\"resume\""), std::string::npos) << consent;

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// An agent spawned on a registered Claude Code account comes back after a
// kept stop in that account's configuration directory, and what its screen
// shows is that account's usage; once the account is no longer registered,
// it still comes back in that directory, where its session is (never in the
// default one), on no account, with a warning that names the account.
TEST_F(AgentRestartDaemonTest, AKeptAgentOfAnAccountComesBackInThatAccountsDirectory) {
  const std::filesystem::path account = std::filesystem::canonical(root_) / "claude-work";
  const std::filesystem::path accounts = root_ / "accounts";
  const std::string registered = R"({"id":"work","vendor":"Claude","directory":")" + account.string() +
                                 R"(","label":"claude-work","added_at":"2026-01-02T03:04:05+00:00"})";
  const std::string project_name =
      std::filesystem::path(ClaudePaths::ProjectDir("/", work_.string())).filename().string();
  // Writes its session's transcript in the directory it is given, answers
  // the identity probe signed out, and, resumed, notes that directory and
  // shows Claude Code's usage-limit notice.
  testing_support::FakeClaudeScript()
      .Line("[ \"${1:-}\" = auth ] && { echo '{\"loggedIn\":false}'; exit 0; }\n" + StandInArguments() +
            std::string(
          "if [ -n \"$resumed\" ]; then\n"
          "  printf '%s' \"${CLAUDE_CONFIG_DIR:-unset}\" > '" +
          (root_ / "resumed-in").string() +
          "'\n"
          "  printf '\\033[2J\\033[H You have hit your usage limit \\302\\267 resets 3pm (UTC)\\r\\n\\r\\n"
          " What do you want to do?\\r\\n\\r\\n \\342\\235\\257 1. Stop and wait for limit to reset\\r\\n"
          "   2. Upgrade your plan\\r\\n'\n"
          "else\n"
          "  mkdir -p \"$CLAUDE_CONFIG_DIR/projects/" +
          project_name +
          "\"\n"
          "  echo '{\"type\":\"user\"}' > \"$CLAUDE_CONFIG_DIR/projects/" +
          project_name +
          "/$session.jsonl\"\n"
          "  echo \"stand-in wrote $session\"\n"
          "fi\n") +
            StandInTypedInput(std::nullopt))
      .WriteAs(root_ / "claude-stand-in");
  struct Case {
    const char* name;
    // Whether the account is still registered when the next daemon starts.
    bool kept;
    std::filesystem::path resumed_in;
  };
  const Case cases[] = {{"registered", true, account}, {"no longer registered", false, account}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(account);
    std::filesystem::remove_all(accounts);
    std::filesystem::remove(root_ / "resumed-in");
    std::filesystem::create_directories(account);
    std::filesystem::create_directories(accounts);
    std::ofstream(accounts / "accounts.json") << R"({"version":1,"revision":1,"accounts":[)" << registered << "]}";

    std::string agent_id;
    {
      auto daemon = StartDaemon();
      BlockingControlClient owner(Socket());
      const auto [id, seen] = Spawn(owner, true, "work");
      ASSERT_FALSE(id.empty()) << daemon->Text();
      agent_id = id;
      ASSERT_TRUE(WaitForSessionInEntry(id, SessionSeen(seen))) << EntryText(id) << daemon->Text();
      const std::string running = EntryText(id);
      EXPECT_NE(running.find(R"("account_directory":")" + account.string() + "\""), std::string::npos) << running;
      EXPECT_NE(running.find(R"("account_id":"work")"), std::string::npos) << running;
      const ProcessResult stopped = Ctl({"stop", "keep"});
      EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
      EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
    }
    if (!c.kept) std::ofstream(accounts / "accounts.json") << R"({"version":1,"revision":2,"accounts":[]})";

    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + agent_id + " resumed its own session",
                                    testing_support::kDaemonEventLimit))
        << daemon->Text();
    std::string resumed_in;
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      Result<std::string> text = SharedFileText::ReadAllBytesShared((root_ / "resumed-in").string());
      resumed_in = text ? *text : "";
      return !resumed_in.empty();
    })) << daemon->Text();
    EXPECT_EQ(resumed_in, c.resumed_in.string());
    const std::string warning = "Agent " + agent_id + " ran on account work, which is no longer registered; it " +
                                "resumes in " + account.string() + ", where its session is";
    if (c.kept) {
      // The notice on its screen blocks the account's reading, as the
      // accounts snapshot shows.
      std::string shown;
      EXPECT_TRUE(testing_support::WaitUntil([&] {
        shown = Ctl({"accounts"}).stdout_text;
        return shown.find(R"("id":"work")") != std::string::npos &&
               shown.find(R"("blocked":{"blocked_at":")") != std::string::npos;
      })) << shown << daemon->Text();
      EXPECT_EQ(daemon->Text().find(warning), std::string::npos) << daemon->Text();
    } else {
      EXPECT_TRUE(daemon->WaitForLine(warning, testing_support::kDaemonEventLimit)) << daemon->Text();
    }
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      return EntryText(agent_id).find("\"state\":\"Running\"") != std::string::npos;
    })) << EntryText(agent_id);
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
    std::filesystem::remove_all(root_ / "daemons");
  }
}

// Over 2 s on a loaded machine: two runs of the real daemon.
TEST_F(AgentRestartDaemonTest, ASessionTheServerReservedIsNotResumedAndIsReportedFailed) {
  const std::string agent_id = SpawnSharedAndStopKeeping().first;
  ASSERT_FALSE(agent_id.empty());
  const size_t registered_before = Registrations(server_.Records(), agent_id);
  AnswerSourceResume(R"({"token":null,"refusal":"source_reserved","lease_seconds":0})");
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + agent_id + " was not resumed (source_reserved)",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_TRUE(server_.WaitFor(
      [&](const test_server::ServerRecords& records) {
        for (const std::string& record : Invoked(records, "EndAgentSession")) {
          if (record.find(agent_id) != std::string::npos &&
              record.find("resume_failed:source_reserved") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  // No vendor program was started, nor a new agent to continue the work;
  // the entry waits, interrupted, with its reason.
  EXPECT_EQ(Registrations(server_.Records(), agent_id), registered_before);
  EXPECT_TRUE(Invoked(server_.Records(), "EndHandoffTakeover").empty());
  EXPECT_NE(EntryText(agent_id).find("\"state\":\"Interrupted\""), std::string::npos) << EntryText(agent_id);
  EXPECT_NE(EntryText(agent_id).find("\"last_error\":\"source_reserved\""), std::string::npos)
      << EntryText(agent_id);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// The starting daemon holds the id of an agent it brings back until the
// agent is back: a server launch for that id, sent while the daemon waits for
// the server to lend the agent's session, is refused, and once the session is
// lent the agent resumes in it under its own id, with no agent under another.
TEST_F(AgentRestartDaemonTest, ALaunchForTheIdOfAnAgentBeingResumedIsRefusedAndTheAgentComesBackUnderIt) {
  const std::pair<std::string, std::string> kept = SpawnSharedAndStopKeeping();
  const std::string& agent_id = kept.first;
  const std::string& session = kept.second;
  ASSERT_FALSE(agent_id.empty());
  const size_t registered_before = Registrations(server_.Records(), agent_id);
  const size_t messages_before = server_.Records().messages.size();
  HoldSourceResume();

  auto daemon = StartDaemon();
  // The daemon told the server it resumes the agent and asked for its
  // session, which the server has not lent yet.
  std::string lease_request;
  ASSERT_TRUE(server_.WaitFor(
      [&](const test_server::ServerRecords& records) {
        for (size_t i = messages_before; i < records.messages.size(); ++i) {
          const signalr::HubMessage& message = records.messages[i].message;
          if (message.target == "BeginSourceResume" && message.invocation_id) lease_request = *message.invocation_id;
        }
        return !lease_request.empty();
      },
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::vector<std::string> connects = Invoked(server_.Records(), "DaemonConnect");
  ASSERT_FALSE(connects.empty());
  EXPECT_NE(connects.back().find("\"resuming_agents\":[{\"agent_id\":\"" + agent_id + "\""), std::string::npos)
      << connects.back();

  boost::json::object launch{{"agent_id", agent_id},        {"vendor", "claude"},       {"kind", "Default"},
                             {"repo_path", work_.string()}, {"prompt", "start afresh"}, {"requester_is_owner", true}};
  server_.InvokeClient("LaunchAgent", {boost::json::serialize(launch)});
  // Refused, or (what must not happen) started and registered afresh.
  ASSERT_TRUE(server_.WaitFor(
      [&](const test_server::ServerRecords& records) {
        return !LaunchFailuresIn(records, agent_id).empty() || Registrations(records, agent_id) > registered_before;
      },
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  ASSERT_EQ(LaunchFailures(agent_id), std::vector<std::string>{"agent_id_held"}) << daemon->Text();
  EXPECT_EQ(Registrations(server_.Records(), agent_id), registered_before) << daemon->Text();

  server_.CompleteInvocation(lease_request, test_server::InvocationAnswer{.result = SourceLeaseAnswer()});
  ASSERT_TRUE(
      daemon->WaitForLine("Resume: agent " + agent_id + " resumed its own session", testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::string replay = ReplayOnceItHas(agent_id, "stand-in resumed " + session);
  EXPECT_NE(replay.find("stand-in resumed " + session), std::string::npos) << replay << daemon->Text();
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    return EntryText(agent_id).find("\"state\":\"Running\"") != std::string::npos;
  })) << EntryText(agent_id);
  // Every agent this daemon registered is the kept one, and the ledger holds
  // its entry alone.
  const test_server::ServerRecords records = server_.Records();
  for (size_t i = messages_before; i < records.messages.size(); ++i) {
    if (records.messages[i].message.target != "AgentRegisteredAcked") continue;
    EXPECT_NE(records.messages[i].record.find(agent_id), std::string::npos) << records.messages[i].record;
  }
  std::vector<std::string> entries;
  for (const auto& file : std::filesystem::directory_iterator(LedgerDirectory())) {
    if (file.path().extension() == ".json") entries.push_back(file.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{ResumeLedgerStore::FileStem(agent_id) + ".json"});

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: two runs of the real daemon.
TEST_F(AgentRestartDaemonTest, AnAgentWhoseSessionWillNotResumeIsContinuedByANewAgent) {
  const std::pair<std::string, std::string> kept = SpawnSharedAndStopKeeping();
  const std::string& agent_id = kept.first;
  const std::string& session = kept.second;
  ASSERT_FALSE(agent_id.empty());
  // The vendor's own resume now exits at once; the server knows the earlier
  // session by its canonical id.
  std::ofstream(root_ / "refuse-resume") << "";
  std::filesystem::remove(root_ / "heard");
  std::string canonical = session;
  std::erase(canonical, '-');
  server_.takeover().Script("GET", "/api/sessions/" + canonical + "/summary",
                            {{200, R"({"session_id":")" + canonical + R"(","title":"Fix <the> parser","repo_branch":"main"})"}});
  server_.takeover().ScriptUnder("GET", "/api/work-items/session/", {{200, "[]"}});
  server_.takeover().ScriptUnder("GET", "/api/sessions/", {{200, "[]"}});

  auto daemon = StartDaemon("2");
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + agent_id + " continued its work as a new agent",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  // The new agent was told what it continues, with the server's record
  // made inert.
  const std::string heard = HeardOnceItHas("runtime_exited");
  ASSERT_NE(heard.find("runtime_exited"), std::string::npos) << heard << daemon->Text();
  EXPECT_NE(heard.find("This session continues " + session + ", which was interrupted (runtime_exited)."),
            std::string::npos)
      << heard;
  EXPECT_NE(heard.find("- Title: Fix \u2039the\u203a parser"), std::string::npos) << heard;
  EXPECT_NE(heard.find("- Branch: main"), std::string::npos) << heard;
  // The old agent is superseded on the server and its entry gone; the new
  // agent's entry names it as inherited.
  EXPECT_TRUE(server_.WaitFor(
      [&](const test_server::ServerRecords& records) {
        for (const std::string& record : Invoked(records, "EndAgentSession")) {
          if (record.find(agent_id) != std::string::npos && record.find("superseded") != std::string::npos) return true;
        }
        return false;
      },
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_FALSE(LedgerFile(agent_id, ".json"));
  const std::string successor = SuccessorEntryText(agent_id);
  ASSERT_FALSE(successor.empty()) << daemon->Text();
  EXPECT_NE(successor.find("\"state\":\"Running\""), std::string::npos) << successor;
  // Once the new agent's session is known, it takes the earlier one over.
  EXPECT_TRUE(daemon->WaitForLine("took over " + session + ": ", testing_support::kDaemonEventLimit))
      << daemon->Text();
  bool read_work_items = false;
  for (const auto& request : server_.takeover().Requests()) {
    read_work_items |= request.path == "/api/work-items/session/" + canonical;
  }
  EXPECT_TRUE(read_work_items);
  const std::string consent = ConsentLog();
  EXPECT_NE(consent.find("\"source\":\"continue\""), std::string::npos) << consent;

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: two runs of the real daemon.
TEST_F(AgentRestartDaemonTest, AnAgentOfADaemonKilledOutrightIsResumedWithoutASavedTerminal) {
  std::string agent_id;
  {
    auto daemon = StartDaemon();
    BlockingControlClient owner(Socket());
    agent_id = Spawn(owner).first;
    ASSERT_FALSE(agent_id.empty()) << daemon->Text();
    ASSERT_TRUE(testing_support::WaitUntil([&] { return !EntryText(agent_id).empty(); })) << daemon->Text();
    daemon->Signal(SIGKILL);
    daemon->WaitForExit(std::chrono::seconds(60));
  }
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + agent_id + " resumed its own session",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  std::string replay;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    replay = AttachReplay(agent_id);
    return replay.find("stand-in resumed ") != std::string::npos;
  })) << replay << daemon->Text();
  // Nothing was saved, so nothing is put back before the resumed output.
  EXPECT_EQ(replay.find(kRestartBanner), std::string::npos) << replay;
  EXPECT_EQ(replay.find("stand-in wrote "), std::string::npos) << replay;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: the real daemon over a ledger made by hand.
TEST_F(AgentRestartDaemonTest, AHandMadeLedgerIsSortedAtStartAndShownAndAnswered) {
  const ResumeLedgerStore store = ResumeLedgerStore::MainFor(DaemonStore((root_ / "daemons").string()), "keeper",
                                                             SystemClock(), SystemAtomicWriteCalls());
  const auto now = SystemClock().UtcNow();
  auto entry = [&](std::string id, ResumeState state, std::chrono::hours age, std::string last_error,
                   std::string worktree) {
    ResumeLedgerEntry made;
    made.schema_version = 1;
    made.agent_id = std::move(id);
    made.created_at = json::DateTimeOffset::FromSystemTime(now - age);
    made.updated_at = made.created_at;
    made.vendor = "claude";
    made.state = state;
    if (!last_error.empty()) made.last_error = std::move(last_error);
    made.session_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    made.launch = ResumeLaunchDescriptor{.repo_path = work_.string(), .worktree_path = std::move(worktree),
                                         .title = "hand made", .origin = "local"};
    return made;
  };
  const std::string expired(32, 'a');
  const std::string kept(32, 'b');
  const std::string gone(32, 'c');
  const std::string newer(32, 'd');
  ASSERT_TRUE(store.Write(entry(expired, ResumeState::kInterrupted, std::chrono::hours(31 * 24), "runtime_exited",
                                work_.string())));
  ASSERT_TRUE(store.Write(entry(kept, ResumeState::kInterrupted, std::chrono::hours(29 * 24),
                                "runtime_exited (exit code 3)", work_.string())));
  ASSERT_TRUE(store.Write(entry(gone, ResumeState::kRunning, std::chrono::hours(1), "", (root_ / "gone").string())));
  ResumeLedgerEntry future = entry(newer, ResumeState::kRunning, std::chrono::hours(1), "", work_.string());
  future.schema_version = 2;
  ASSERT_TRUE(store.Write(future));
  {
    std::ofstream corrupt(std::filesystem::path(store.Directory()) / "0123.json");
    corrupt << "{\"schema_version\":";
  }

  // The epoch the server's numbered commands are addressed with.
  auto epoch = std::make_shared<std::pair<std::mutex, std::string>>();
  server_.OnRegistered([epoch](const signalr::HubMessage& connect) {
    const boost::json::object record = boost::json::parse(connect.arguments.at(0)).as_object();
    std::lock_guard lock(epoch->first);
    epoch->second = std::string(record.at("epoch").as_string());
  });
  auto daemon = StartDaemon();
  // The entry whose worktree is gone is reported to the server.
  EXPECT_TRUE(server_.WaitFor(
      [&](const test_server::ServerRecords& records) {
        for (const auto& m : records.messages) {
          if (m.message.target == "EndAgentSession" && m.record.find(gone) != std::string::npos &&
              m.record.find("resume_failed:worktree_missing") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      testing_support::kDaemonEventLimit))
      << daemon->Text();

  BlockingControlClient list(Socket());
  ASSERT_TRUE(list.Send(FrameType::kList, "title+state"));
  std::optional<LocalFrame> rows = list.Read();
  ASSERT_TRUE(rows) << daemon->Text();
  EXPECT_EQ(rows->text.find(expired), std::string::npos) << rows->text;
  EXPECT_NE(rows->text.find(kept + "\tInterrupted\t" + work_.string() + "\tagent\t\t\thand made\tinterrupted "
                            "(runtime_exited (exit code 3))"),
            std::string::npos)
      << rows->text;
  EXPECT_NE(rows->text.find(gone + "\tInterrupted\t"), std::string::npos) << rows->text;
  EXPECT_NE(rows->text.find("interrupted (worktree_missing)"), std::string::npos) << rows->text;
  EXPECT_FALSE(std::filesystem::exists(store.EntryPath(expired)));
  // The unreadable file is set aside under a stamped name, with one warning.
  size_t set_aside = 0;
  for (const auto& file : std::filesystem::directory_iterator(store.Directory())) {
    set_aside += file.path().filename().string().starts_with("0123.json.corrupt-") ? 1 : 0;
  }
  EXPECT_EQ(set_aside, 1u);
  EXPECT_NE(daemon->Text().find("Resume ledger: the unreadable entry " + store.Directory() +
                                "/0123.json, which does not say its agent, was set aside as " + store.Directory() +
                                "/0123.json.corrupt-"),
            std::string::npos)
      << daemon->Text();

  auto resume = [&](const std::string& id) {
    BlockingControlClient client(Socket());
    if (!client.Send(FrameType::kAgentResume, id)) return std::string();
    std::optional<LocalFrame> answer = client.Read();
    return answer ? answer->text : std::string();
  };
  EXPECT_EQ(resume(std::string(32, 'e')), "unknown");
  EXPECT_EQ(resume(newer), "blocked:ledger_newer_than_daemon");

  // An interrupted agent known only to the ledger is discarded by a stop
  // (no force needed); an id nobody knows is missing.
  auto stop = [&](const std::string& id) {
    BlockingControlClient client(Socket());
    if (!client.Send(FrameType::kStopV2, FrameCodec::BuildStopV2({.agent_id = id, .force = false}))) return std::string();
    std::optional<LocalFrame> answer = client.Read();
    return answer ? answer->text : std::string();
  };
  EXPECT_EQ(stop(kept), kept + "\tstopped");
  EXPECT_FALSE(std::filesystem::exists(store.EntryPath(kept)));
  EXPECT_EQ(stop(kept), kept + "\tmissing");

  // So is one the server stops.
  ASSERT_TRUE(std::filesystem::exists(store.EntryPath(gone)));
  boost::json::object server_stop;
  server_stop["agent_id"] = gone;
  {
    std::lock_guard lock(epoch->first);
    server_stop["epoch"] = epoch->second;
  }
  server_stop["seq"] = 1;
  server_stop["command_id"] = "cmd-1";
  server_.InvokeClient("StopAgentV2", {boost::json::serialize(server_stop)});
  EXPECT_TRUE(server_.WaitFor(
      [](const test_server::ServerRecords& records) {
        const auto answers = test_server::AnswersBySeq(records);
        const auto found = answers.find(1);
        return found != answers.end() && std::find(found->second.begin(), found->second.end(),
                                                   "ack:processed:stop_executed") != found->second.end();
      },
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_FALSE(std::filesystem::exists(store.EntryPath(gone)));

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// The README's resume walkthrough as it is written: the demo agent spawned
// and left running in the checkout, the daemon stopped keeping it, started
// again, and the agent listed as running once more.
// Over 2 s on a loaded machine: two runs of the real daemon.
TEST_F(AgentRestartDaemonTest, TheReadmeWalkthroughShowsAKeptAgentComingBack) {
  const std::filesystem::path source = DRAV_SOURCE_DIR;
  // The README's indented lines of the walkthrough, $SOCK and the tool's
  // path put in.
  auto line_with = [&](std::string_view fragment) {
    std::ifstream in(source / "README.md");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("    ") && line.find(fragment) != std::string::npos) {
        std::istringstream words_in(line.substr(4));
        std::vector<std::string> words;
        for (std::string word; words_in >> word;) {
          if (word == "$SOCK") word = Socket();
          if (word == "build/release/tools/drav-ctl") word = DRAV_CTL_BINARY;
          if (word == "python3") word = testing_support::PythonInterpreter();
          words.push_back(word);
        }
        return words;
      }
    }
    return std::vector<std::string>{};
  };
  auto run = [&](std::vector<std::string> words) {
    RunOptions options;
    options.working_directory = source.string();
    options.timeout = std::chrono::minutes(2);
    const std::string program = words.front();
    words.erase(words.begin());
    auto result = ProcessRunner().Run(program, words, SystemClock(), options);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : ProcessResult{};
  };
  const std::vector<std::string> spawn = line_with("local_attach.py --keep");
  const std::vector<std::string> stop = line_with("$SOCK stop keep");
  const std::vector<std::string> list = line_with("$SOCK List title+state");
  ASSERT_FALSE(spawn.empty() || stop.empty() || list.empty());

  const std::string demo = (source / "tools" / "demo" / "local_agent.sh").string();
  auto start = [&] {
    auto daemon = std::make_unique<DaemonProcess>(testing_support::DaemonProcessOptions{
        .args = {"--name", "keeper"},
        .env = testing_support::IsolatedDaemonEnvironment(root_, {{"DRAV_CLAUDE_PATH", demo},
                                                                  {"DRAV_URL", server_.base_url()},
                                                                  {"DRAV_CLIENT_ID", "machine-keeper"},
                                                                  {"DRAV_CLIENT_SECRET", "secret-keeper"},
                                                                  {"DRAV_RESUME_READINESS_SECONDS", "0"}}),
        .new_session = true});
    EXPECT_TRUE(daemon->WaitForLine("Local control socket listening at", std::chrono::seconds(60))) << daemon->Text();
    return daemon;
  };
  std::string agent_id;
  {
    auto daemon = start();
    const ProcessResult spawned = run(spawn);
    EXPECT_EQ(spawned.exit_code, 0) << spawned.stdout_text << spawned.stderr_text << daemon->Text();
    const size_t at = spawned.stdout_text.find("left ");
    ASSERT_NE(at, std::string::npos) << spawned.stdout_text;
    agent_id = spawned.stdout_text.substr(at + 5, 32);
    const ProcessResult stopped = run(stop);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
    EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
  }
  auto daemon = start();
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + agent_id + " resumed its own session",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  const ProcessResult listed = run(list);
  EXPECT_NE(listed.stdout_text.find(agent_id + "\tRunning\t"), std::string::npos) << listed.stdout_text;
  const std::string replay = AttachReplay(agent_id);
  EXPECT_NE(replay.find("demo agent heard: hello"), std::string::npos) << replay;
  EXPECT_NE(replay.find(kRestartBanner), std::string::npos) << replay;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// A server that answers a registration without its outcome: the local
// spawn warns and goes on, and so does the agent kept across a restart.
TEST_F(AgentRestartDaemonTest, AKeptLocalAgentWhoseRegistrationHasNoOutcomeStillComesBack) {
  server_.AnswerInvocations("AgentRegisteredAcked", [](const signalr::HubMessage&) {
    return std::optional(test_server::InvocationAnswer{"null", {}});
  });
  std::string agent_id;
  {
    auto daemon = StartDaemon();
    BlockingControlClient owner(Socket());
    const auto [id, seen] = Spawn(owner, false);
    ASSERT_FALSE(id.empty()) << daemon->Text();
    agent_id = id;
    ASSERT_TRUE(WaitForSessionInEntry(id, SessionSeen(seen))) << EntryText(id) << daemon->Text();
    EXPECT_TRUE(daemon->WaitForLine("Failed to register local agent " + id)) << daemon->Text();
    const ProcessResult stopped = Ctl({"stop", "keep"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
    EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
  }
  auto daemon = StartDaemon();
  ASSERT_TRUE(
      daemon->WaitForLine("Resume: agent " + agent_id + " resumed its own session", testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_NE(daemon->Text().find("Failed to register local agent " + agent_id), std::string::npos) << daemon->Text();
  EXPECT_NE(ReplayOnceItHas(agent_id, "stand-in resumed ").find("stand-in resumed "), std::string::npos)
      << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: the real daemon over a ledger made by hand.
TEST_F(AgentRestartDaemonTest, AnAgentOfADaemonOwnedWorktreeIsResumedInThatWorktree) {
  const std::filesystem::path worktree = root_ / "worktrees" / "agent-1";
  sandbox_.Git(work_, {"worktree", "add", "-b", "brindaval/agent-1", worktree.string()});
  sandbox_.WriteFile(worktree / "work-in-progress.txt", "not committed\n");
  const std::string agent_id(32, '7');
  const std::string session = kHandMadeSession;
  ResumeLedgerEntry running = StandInEntry(agent_id, ResumeState::kRunning);
  running.session_id = session;
  running.launch = ResumeLaunchDescriptor{.repo_path = work_.string(),
                                          .worktree_path = worktree.string(),
                                          .work = WorkLocation::kOwnedWorktree,
                                          .origin = "server",
                                          .worktree_branch = "brindaval/agent-1",
                                          .worktree_is_standalone = false,
                                          .worktree_source_repo = work_.string(),
                                          .worktree_owns_branch = true};
  ASSERT_TRUE(WriteToLedger(running));

  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + agent_id + " resumed its own session",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::string in_worktree = "stand-in resumed " + session + " in " + worktree.string();
  const std::string replay = ReplayOnceItHas(agent_id, in_worktree);
  EXPECT_NE(replay.find(in_worktree), std::string::npos) << replay << daemon->Text();
  // The worktree is the agent's again, its work still there; no other was
  // made for it.
  EXPECT_EQ(sandbox_.ReadFile(worktree / "work-in-progress.txt"), "not committed\n");
  EXPECT_FALSE(std::filesystem::exists(work_ / ".git" / "worktrees" / "agent-1" / "locked"));
  const std::string listed = sandbox_.Git(work_, {"worktree", "list", "--porcelain"});
  size_t worktrees = 0;
  for (size_t at = listed.find("worktree "); at != std::string::npos; at = listed.find("worktree ", at + 1)) ++worktrees;
  EXPECT_EQ(worktrees, 2u) << listed;
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return EntryText(agent_id).find("\"state\":\"Running\"") != std::string::npos; }))
      << EntryText(agent_id);
  EXPECT_NE(EntryText(agent_id).find("\"work\":\"OwnedWorktree\""), std::string::npos) << EntryText(agent_id);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: the real daemon over a ledger made by hand.
TEST_F(AgentRestartDaemonTest, AnIdleAgentThatLostBackgroundWorkIsNudgedOnceItIsBack) {
  const std::string agent_id(32, '9');
  const std::string session = kHandMadeSession;
  // Its transcript ends with a background task the restart stopped.
  const std::filesystem::path project = ClaudePaths::ProjectDir((root_ / "claude").string(), work_.string());
  std::filesystem::create_directories(project);
  std::ofstream(project / (session + ".jsonl"))
      << R"({"type":"assistant","message":{"content":[{"type":"text","text":"started the build"}]}})" "\n"
      << R"({"type":"user","origin":{"kind":"task-notification"},"message":{"role":"user",)"
         R"("content":"<task-notification>\n<status>stopped</status>\n</task-notification>"}})" "\n";
  ResumeLedgerEntry idle = StandInEntry(agent_id, ResumeState::kRunning);
  idle.awaiting_input = true;
  idle.launch->is_private = true;
  ASSERT_TRUE(WriteToLedger(idle));

  auto daemon = StartDaemon("2");
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + agent_id + " resumed its own session",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + agent_id + " lost background work to the restart and was nudged",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  // It came back without a prompt; the nudge is the one thing it was told.
  const std::string heard = HeardOnceItHas("where you left off.");
  EXPECT_NE(heard.find("where you left off."), std::string::npos) << heard;
  EXPECT_EQ(heard.find("This session was interrupted by a drav daemon restart at "),
            heard.rfind("This session was interrupted by a drav daemon restart at "))
      << heard;
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: the real daemon over a ledger made by hand.
TEST_F(AgentRestartDaemonTest, AnInterruptedAgentComesBackOnRequest) {
  const std::string agent_id(32, 'f');
  const std::string session = kHandMadeSession;
  ResumeLedgerEntry interrupted = StandInEntry(agent_id, ResumeState::kInterrupted);
  interrupted.last_error = "runtime_exited (exit code 1)";
  ASSERT_TRUE(WriteToLedger(interrupted));

  auto daemon = StartDaemon();
  auto resume = [&] {
    BlockingControlClient client(Socket());
    if (!client.Send(FrameType::kAgentResume, agent_id)) return std::string();
    std::optional<LocalFrame> answer = client.Read();
    return answer ? answer->text : std::string();
  };
  // Interrupted entries wait for a request; the first one starts the
  // resume, a second finds it no longer interrupted.
  EXPECT_EQ(resume(), "resuming") << daemon->Text();
  EXPECT_EQ(resume(), "not_interrupted") << daemon->Text();
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + agent_id + " resumed its own session",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  std::string replay;
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    replay = AttachReplay(agent_id);
    return replay.find("stand-in resumed " + session) != std::string::npos;
  })) << replay << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// A stop that ends agents holds the daemon's name until they are ended: an
// agent that neither leaves when asked nor on SIGTERM keeps the stop busy
// until it is killed, and a second daemon of the name tried meanwhile is
// refused.
TEST_F(AgentRestartDaemonTest, ASecondDaemonOfTheNameIsRefusedWhileTheFirstEndsItsAgents) {
  testing_support::FakeClaudeScript()
      .Line(
          "[ \"${1:-}\" = --version ] && { echo 0.0.0; exit 0; }\n"
          "trap '' TERM HUP INT\n"
          "echo $$ > '" +
          (root_ / "agent.pid").string() +
          "'\n"
          "echo 'stand-in wrote a session'\n"
          "printf '\\033[?2004h'\n"
          "while :; do sleep 0.2; done\n")
      .WriteAs(root_ / "claude-stand-in");
  auto daemon = StartDaemon();
  BlockingControlClient owner(Socket());
  const auto [id, seen] = Spawn(owner);
  ASSERT_FALSE(id.empty()) << daemon->Text();
  const ProcessResult stopped = Ctl({"stop", "end"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
  // The agent outlasts its stop's graceful window and its SIGTERM, so the
  // daemon is still ending it from here until it kills it.
  ASSERT_TRUE(daemon->WaitForLine("Cleanup: disposing daemon resources")) << daemon->Text();

  auto second = std::make_unique<DaemonProcess>(testing_support::DaemonProcessOptions{
      .args = {"--name", "keeper"},
      .env =
          testing_support::IsolatedDaemonEnvironment(root_, {{"DRAV_CLAUDE_PATH", (root_ / "claude-stand-in").string()},
                                                             {"CLAUDE_CONFIG_DIR", (root_ / "claude").string()},
                                                             {"DRAV_URL", server_.base_url()},
                                                             {"DRAV_CLIENT_ID", "machine-keeper"},
                                                             {"DRAV_CLIENT_SECRET", "secret-keeper"}}),
      .new_session = true});
  EXPECT_EQ(second->WaitForExit(testing_support::kDaemonEventLimit), 2) << second->Text();
  EXPECT_NE(second->Text().find("Another drav-daemon is already running under the name 'keeper'"), std::string::npos)
      << second->Text();
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
  // The agent was ended before the name was let go.
  const pid_t agent = std::stoi(SharedFileText::ReadAllTextShared((root_ / "agent.pid").string()).value());
  EXPECT_TRUE(testing_support::WaitUntil([&] { return ::kill(agent, 0) != 0; })) << agent;
}

// A burst of requests for one interrupted entry, all written before the
// daemon reads the first, lands together: each request's read of the entry
// comes back while another's is still marking it. Beside them the start-up
// resumes an entry of its own, which the same burst asks for too.
TEST_F(AgentRestartDaemonTest, SimultaneousResumeRequestsAndTheStartUpLaunchEachEntryOnce) {
  const std::string asked(32, 'a');
  const std::string kept(32, 'b');
  ResumeLedgerEntry interrupted = StandInEntry(asked, ResumeState::kInterrupted);
  interrupted.last_error = "runtime_exited (exit code 1)";
  ASSERT_TRUE(WriteToLedger(interrupted));
  ResumeLedgerEntry resuming = StandInEntry(kept, ResumeState::kResuming);
  resuming.resuming_at = resuming.updated_at;
  resuming.vendor_session = "2b1d1c7e-55f4-4a51-9d39-0cf7e0c3a6b1";
  ASSERT_TRUE(WriteToLedger(resuming));

  auto daemon = StartDaemon();
  constexpr int kRequests = 12;
  std::vector<std::unique_ptr<BlockingControlClient>> clients;
  for (int i = 0; i < 2 * kRequests; ++i) clients.push_back(std::make_unique<BlockingControlClient>(Socket()));
  for (int i = 0; i < 2 * kRequests; ++i) {
    ASSERT_TRUE(clients[i]->Send(FrameType::kAgentResume, i % 2 == 0 ? asked : kept)) << daemon->Text();
  }
  std::map<std::string, int> asked_answers;
  std::map<std::string, int> kept_answers;
  for (int i = 0; i < 2 * kRequests; ++i) {
    std::optional<LocalFrame> answer = clients[i]->Read();
    ++(i % 2 == 0 ? asked_answers : kept_answers)[answer ? answer->text : "(no answer)"];
  }
  EXPECT_EQ(asked_answers, (std::map<std::string, int>{{"resuming", 1}, {"not_interrupted", kRequests - 1}}))
      << daemon->Text();
  EXPECT_EQ(kept_answers, (std::map<std::string, int>{{"not_interrupted", kRequests}})) << daemon->Text();
  for (const std::string& id : {asked, kept}) {
    EXPECT_TRUE(
        daemon->WaitForLine("Resume: agent " + id + " resumed its own session", testing_support::kDaemonEventLimit))
        << daemon->Text();
  }
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
  // Every attempt that started has logged its launch by the end of the stop.
  const std::string text = daemon->Text();
  for (const std::string& id : {asked, kept}) {
    size_t launches = 0;
    for (size_t at = text.find("Launching agent " + id); at != std::string::npos;
         at = text.find("Launching agent " + id, at + 1)) {
      ++launches;
    }
    EXPECT_EQ(launches, 1u) << id << "\n" << text;
  }
}

// Over 2 s on a loaded machine: the real daemon over a participants ledger
// made by hand.
TEST_F(AgentRestartDaemonTest, FlowParticipantsThatMayNotComeBackAreFailedAndSettledTombstonesSwept) {
  LeavePriorInstance();
  const auto hours_ago = [](int hours) {
    return json::DateTimeOffset::FromSystemTime(SystemClock().UtcNow() - std::chrono::hours(hours));
  };
  struct Case {
    std::string reason;
    std::function<void(ResumeLedgerEntry&)> change;
  };
  const std::vector<Case> cases = {
      {"not_planned", [](ResumeLedgerEntry& e) { e.state = ResumeState::kRunning; }},
      {"stale", [&](ResumeLedgerEntry& e) { e.resuming_at = hours_ago(1); }},
      {"not_predecessor", [](ResumeLedgerEntry& e) { e.predecessor_instance_id = "another-daemon"; }},
      {"session_missing", [](ResumeLedgerEntry& e) { e.vendor_session.reset(); }},
  };
  std::vector<std::string> ids;
  for (size_t i = 0; i < cases.size(); ++i) {
    ResumeLedgerEntry entry = ParticipantEntry(std::string(32, static_cast<char>('a' + i)), "p" + std::to_string(i));
    cases[i].change(entry);
    ASSERT_TRUE(ParticipantsStore().Write(entry)) << cases[i].reason;
    ids.push_back(entry.agent_id);
  }
  // A participant failed by an earlier daemon while its process still ran;
  // nothing of it is left now.
  ResumeLedgerEntry tombstone = ParticipantEntry(std::string(32, 'e'), "p-tombstone");
  tombstone.state = ResumeState::kInterrupted;
  tombstone.last_error = "tombstone:runtime_exited";
  ASSERT_TRUE(ParticipantsStore().Write(tombstone));

  auto daemon = StartDaemon("0", {{"DRAV_DEBUG_AGENT_HEARTBEAT_TICK_MS", "100"}});
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(daemon->WaitForLine("Resume: flow participant " + ids[i] + " was not resumed: " + cases[i].reason,
                                    testing_support::kDaemonEventLimit))
        << cases[i].reason << daemon->Text();
    EXPECT_TRUE(ReportedResumeFailed(ids[i], cases[i].reason)) << cases[i].reason;
    // Nothing of it may still run: its entry is gone, no tombstone kept.
    EXPECT_TRUE(testing_support::WaitUntil([&] { return !ParticipantEntryExists(ids[i]); })) << cases[i].reason;
  }
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !ParticipantEntryExists(tombstone.agent_id); }));
  // A tombstone was failed before: the server is not told again.
  for (const std::string& record : Invoked(server_.Records(), "EndAgentSession")) {
    EXPECT_EQ(record.find(tombstone.agent_id), std::string::npos) << record;
  }
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: the real daemon over a participants ledger
// made by hand, resuming one participant at a time.
TEST_F(AgentRestartDaemonTest, AParticipantIsResumedAndGetsTheRoundsHeldForItInOrder) {
  // One attempt at a time, each held up by its readiness wait: while one is
  // coming back, the other is still awaited and its input is held.
  OneAtATime run = ResumeTwoParticipantsOneAtATime("3");
  const std::unique_ptr<DaemonProcess>& daemon = run.daemon;
  const std::string awaited = run.waiting;
  ASSERT_FALSE(awaited.empty()) << daemon->Text();
  for (int round = 1; round <= 9; ++round) {
    server_.InvokeClient("SendInput", {R"({"agent_id":")" + awaited + R"(","text":"held round )" +
                                       std::to_string(round) + R"(","dispatch_id":"5e000000-0000-0000-0000-00000000000)" +
                                       std::to_string(round) + "\"}"});
  }
  EXPECT_TRUE(server_.WaitFor(
      [&](const test_server::ServerRecords& records) {
        for (const std::string& record : Invoked(records, "SendInputRejected")) {
          if (record.find("5e000000-0000-0000-0000-000000000009") != std::string::npos &&
              record.find("\"queue_full\"") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + awaited + " resumed its own session",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  // The eight held rounds reach it once it is back, in order; the ninth was
  // refused.
  const std::string heard = HeardOnceItHas("held round 8");
  size_t at = 0;
  for (int round = 1; round <= 8; ++round) {
    const size_t found = heard.find("held round " + std::to_string(round), at);
    ASSERT_NE(found, std::string::npos) << round << heard;
    at = found;
  }
  EXPECT_EQ(heard.find("held round 9"), std::string::npos) << heard;
  // Both came back as the reviewers they were, their entries running again.
  for (const std::string& id : {run.back, run.waiting}) {
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      Result<std::string> text = SharedFileText::ReadAllBytesShared(ParticipantsStore().EntryPath(id));
      return text && text->find("\"state\":\"Running\"") != std::string::npos;
    })) << id;
  }
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: the real daemon and the stand-in.
TEST_F(AgentRestartDaemonTest, AServerLaunchResumesASessionInPlaceUnderItsLeaseAndItComesBackAfterARestart) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Connected and registered as 'keeper'", testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::string agent_id = "in-place-1";
  // The vendor program resumes that very session, in the checkout itself;
  // its entry is a running one that stays where it ran, on the account
  // directory the session was stored in.
  const std::string resumed = LaunchInPlaceUntilRunning(agent_id, *daemon);
  EXPECT_NE(EntryText(agent_id).find("\"account_directory\":\"" + (root_ / "claude").string() + "\""),
            std::string::npos)
      << EntryText(agent_id);
  // The lease was confirmed before the launch and ended once the agent was
  // up; nothing was reported failed.
  EXPECT_TRUE(server_.WaitFor(
      [&](const test_server::ServerRecords& records) {
        const std::vector<std::string> renewed = Invoked(records, "RenewHandoffTakeover");
        const std::vector<std::string> ended = Invoked(records, "EndHandoffTakeover");
        return !renewed.empty() && renewed[0].find("lease-9") != std::string::npos && ended.size() == 1 &&
               ended[0].find("lease-9") != std::string::npos;
      },
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_TRUE(LaunchFailures(agent_id).empty());
  // Kept at a stop, it comes back in its own session, where it ran.
  const ProcessResult stopped = Ctl({"stop", "keep"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
  daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + agent_id + " resumed its own session",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::string replay = ReplayOnceItHas(agent_id, std::string(kRestartBanner) + resumed);
  EXPECT_NE(replay.find(std::string(kRestartBanner) + resumed), std::string::npos) << replay;
  EXPECT_NE(EntryText(agent_id).find("\"work\":\"InPlace\""), std::string::npos) << EntryText(agent_id);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// A session resumed in place that will not resume in its own session after
// a restart is continued by a new agent in the same checkout, which takes
// its entry over.
TEST_F(AgentRestartDaemonTest, AnInPlaceSessionThatWillNotResumeAfterARestartIsContinuedWhereItRan) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Connected and registered as 'keeper'", testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::string agent_id = "in-place-2";
  LaunchInPlaceUntilRunning(agent_id, *daemon);
  const ProcessResult stopped = Ctl({"stop", "keep"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
  // The vendor's own resume now exits at once.
  std::ofstream(root_ / "refuse-resume") << "";
  std::filesystem::remove(root_ / "heard");

  daemon = StartDaemon("2");
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + agent_id + " continued its work as a new agent",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::string heard = HeardOnceItHas("which was interrupted (runtime_exited)");
  EXPECT_NE(heard.find("which was interrupted (runtime_exited)"), std::string::npos) << heard << daemon->Text();
  // The new agent's entry names the old one as inherited and works in the
  // checkout the session ran in; the old entry is gone.
  const std::string successor = SuccessorEntryText(agent_id);
  ASSERT_FALSE(successor.empty()) << daemon->Text();
  EXPECT_NE(successor.find("\"work\":\"InPlace\""), std::string::npos) << successor;
  EXPECT_NE(successor.find("\"worktree_path\":\"" + std::filesystem::canonical(work_).string() + "\""),
            std::string::npos)
      << successor;
  EXPECT_FALSE(LedgerFile(agent_id, ".json"));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: one daemon, four refused launches.
TEST_F(AgentRestartDaemonTest, AnInPlaceLaunchThatMayNotResumeIsRefusedWithItsReason) {
  std::filesystem::create_directories(root_ / "elsewhere");
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Connected and registered as 'keeper'", testing_support::kDaemonEventLimit))
      << daemon->Text();
  std::string upper = work_.string();
  upper.replace(upper.size() - 4, 4, "WORK");
  struct Case {
    std::string agent_id;
    std::string repo_path;
    std::string directory;
    std::string config_dir;
    bool lease_lost;
    std::string refusal;
  };
  const std::string work = work_.string();
  const std::string claude = (root_ / "claude").string();
  // The lost lease goes last: renewals fail from then on.
  for (const Case& c : std::vector<Case>{
           {"case-differs", upper, work, claude, false, "resume_invalid"},
           {"gone", (root_ / "gone").string(), (root_ / "gone").string(), claude, false, "resume_directory_missing"},
           {"other-store", work, work, (root_ / "elsewhere").string(), false, "resume_store_changed"},
           {"lease-lost", work, work, claude, true, "resume_failed: source_lease_lost"}}) {
    if (c.lease_lost) AnswerRenewals("false");
    LaunchInPlace(c.agent_id, c.repo_path, c.directory, c.config_dir);
    EXPECT_TRUE(testing_support::WaitUntil([&] { return !LaunchFailures(c.agent_id).empty(); }))
        << c.agent_id << daemon->Text();
    EXPECT_EQ(LaunchFailures(c.agent_id), std::vector<std::string>{c.refusal}) << c.agent_id;
  }
  // No vendor program was started for any of them.
  EXPECT_FALSE(std::filesystem::exists(root_ / "resumed.pid"));
  EXPECT_EQ(daemon->Text().find("spawned"), std::string::npos) << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: the real daemon and the stand-in.
TEST_F(AgentRestartDaemonTest, AnInPlaceResumeWhoseProcessDiesDuringReadinessIsReportedOnceAndLeavesNoEntry) {
  auto daemon = StartDaemon("600");
  ASSERT_TRUE(daemon->WaitForLine("Connected and registered as 'keeper'", testing_support::kDaemonEventLimit))
      << daemon->Text();
  const std::string agent_id = "in-place-dies";
  LaunchInPlace(agent_id, work_.string(), work_.string(), (root_ / "claude").string());
  // Once the server saw it running (the launch has answered), the resumed
  // process dies inside its readiness window.
  ASSERT_TRUE(server_.WaitFor(
      [&](const test_server::ServerRecords& records) {
        for (const std::string& record : Invoked(records, "AgentStatusChanged")) {
          if (record.find(agent_id) != std::string::npos && record.find("Running") != std::string::npos) return true;
        }
        return false;
      },
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  std::string pid;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    Result<std::string> text = SharedFileText::ReadAllBytesShared((root_ / "resumed.pid").string());
    pid = text ? *text : "";
    return !pid.empty() && pid.back() == '\n';
  }));
  // The agent is the daemon's to reap: the kill goes to it while its pid
  // still names it.
  const std::optional<std::string> token = ProcessStartToken::ForPid(std::stoi(pid));
  ASSERT_TRUE(token.has_value()) << "the resumed agent already ended\n" << daemon->Text();
  ASSERT_TRUE(ProcessTree::SignalIfSame(std::stoi(pid), *token, SIGKILL));
  ASSERT_TRUE(daemon->WaitForLine("In-place resume: agent " + agent_id + " could not resume session " +
                                      kHandMadeSession + ": runtime_exited",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !LaunchFailures(agent_id).empty(); })) << daemon->Text();
  EXPECT_EQ(LaunchFailures(agent_id), std::vector<std::string>{"resume_failed: runtime_exited"});
  EXPECT_FALSE(LedgerFile(agent_id, ".json")) << EntryText(agent_id);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: the real daemon and the stand-in.
TEST_F(AgentRestartDaemonTest, AnInPlaceResumeWhoseRegistrationIsRefusedEndsItsProcessAndIsReportedOnce) {
  const std::string agent_id = "in-place-refused";
  server_.AnswerInvocations("AgentRegisteredAcked", [agent_id](const signalr::HubMessage& message) {
    const bool refused = !message.arguments.empty() && message.arguments[0].find(agent_id) != std::string::npos;
    return std::optional(test_server::InvocationAnswer{
        refused ? R"({"registered":false,"refused_reason":"agent_unknown"})" : R"({"registered":true})", {}});
  });
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Connected and registered as 'keeper'", testing_support::kDaemonEventLimit))
      << daemon->Text();
  LaunchInPlace(agent_id, work_.string(), work_.string(), (root_ / "claude").string());
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !LaunchFailures(agent_id).empty(); })) << daemon->Text();
  EXPECT_EQ(LaunchFailures(agent_id), std::vector<std::string>{"resume_failed: registration_refused"});
  // The resumed process was started, then ended; nothing of the agent is
  // left, and the lease on the session ended with the launch.
  std::string pid;
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    Result<std::string> text = SharedFileText::ReadAllBytesShared((root_ / "resumed.pid").string());
    pid = text ? *text : "";
    return !pid.empty() && pid.back() == '\n';
  }));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return ::kill(std::stoi(pid), 0) != 0; })) << daemon->Text();
  EXPECT_TRUE(server_.WaitFor(
      [](const test_server::ServerRecords& records) {
        const std::vector<std::string> ended = Invoked(records, "EndHandoffTakeover");
        return ended.size() == 1 && ended[0].find("lease-9") != std::string::npos;
      },
      testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_FALSE(LedgerFile(agent_id, ".json")) << EntryText(agent_id);
  EXPECT_EQ(daemon->Text().find("left running"), std::string::npos) << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: two runs of the real daemon.
TEST_F(AgentRestartDaemonTest, AReviewFlowParticipantTheDaemonLaunchedComesBackAsTheReviewerItWas) {
  const std::string agent_id = "participant-1";
  auto participant_entry = [&] {
    Result<std::string> text = SharedFileText::ReadAllBytesShared(ParticipantsStore().EntryPath(agent_id));
    return text ? *text : std::string();
  };
  std::string first_run;
  {
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon->WaitForLine("Connected and registered as 'keeper'", testing_support::kDaemonEventLimit))
        << daemon->Text();
    ASSERT_TRUE(LaunchReviewerUntilRegistered(
        agent_id, *daemon, {{"tools", boost::json::array{"Read"}}, {"mcp_allowlist", boost::json::array{"review"}}}));
    // Its entry is a participant's, in the participants' store, with what
    // its launch asked for.
    ASSERT_TRUE(testing_support::WaitUntil([&] {
      const std::string entry = participant_entry();
      return entry.find("\"kind\":\"ReviewFlow\"") != std::string::npos &&
             entry.find("\"vendor_session\":\"") != std::string::npos;
    })) << participant_entry() << daemon->Text();
    EXPECT_NE(participant_entry().find("\"tools\":[\"Read\"]"), std::string::npos) << participant_entry();
    EXPECT_NE(participant_entry().find("\"mcp_allowlist\":[\"review\"]"), std::string::npos) << participant_entry();
    EXPECT_FALSE(std::filesystem::exists(LedgerDirectory() / (ResumeLedgerStore::FileStem(agent_id) + ".json")));
    const ProcessResult stopped = Ctl({"stop", "keep"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
    EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
    first_run = daemon->Text();
  }
  EXPECT_NE(participant_entry().find("\"state\":\"Resuming\""), std::string::npos)
      << participant_entry() << "\nthe first run:\n"
      << first_run;

  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + agent_id + " resumed its own session",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    const std::string entry = participant_entry();
    return entry.find("\"state\":\"Running\"") != std::string::npos &&
           entry.find("\"tools\":[\"Read\"]") != std::string::npos;
  })) << participant_entry();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: the real daemon over a participants ledger
// made by hand, resuming one participant at a time (the first held in its
// readiness window, the second waiting for the lane).
TEST_F(AgentRestartDaemonTest, AParticipantStillToBeResumedIsStoppedOnlyWithForceAndThenNeverStarts) {
  OneAtATime run = ResumeTwoParticipantsOneAtATime("300");
  const std::unique_ptr<DaemonProcess>& daemon = run.daemon;
  const std::string back = run.back;
  const std::string waiting = run.waiting;
  ASSERT_FALSE(back.empty()) << daemon->Text();
  auto stop = [&](const std::string& target, bool force) {
    BlockingControlClient client(Socket());
    EXPECT_TRUE(client.Send(FrameType::kStopV2, FrameCodec::BuildStopV2({.agent_id = target, .force = force})));
    std::optional<LocalFrame> reply = client.Read();
    return reply ? *reply : LocalFrame::Error("no reply");
  };

  // Without force both are left alone: the one back as a review-flow agent,
  // the one still to come back as a pending participant.
  const LocalFrame unforced = stop("", false);
  EXPECT_EQ(unforced.type, FrameType::kStopAck) << unforced.text;
  EXPECT_NE(unforced.text.find(back + "\tskipped"), std::string::npos) << unforced.text;
  EXPECT_NE(unforced.text.find(waiting + "\tskipped"), std::string::npos) << unforced.text;
  const LocalFrame refused = stop(waiting, false);
  EXPECT_EQ(refused.type, FrameType::kError);
  EXPECT_EQ(refused.text, waiting +
                              " is a review-flow agent. Stopping it mid-round leaves the flow without a participant. "
                              "Pass --force to stop it anyway.");
  EXPECT_TRUE(ParticipantEntryExists(waiting));

  // With force the one back is stopped and the other withdrawn: its entry
  // goes and its program is never started.
  const LocalFrame forced = stop("", true);
  EXPECT_EQ(forced.type, FrameType::kStopAck) << forced.text;
  EXPECT_NE(forced.text.find(back + "\tstopped"), std::string::npos) << forced.text;
  EXPECT_NE(forced.text.find(waiting + "\tstopped"), std::string::npos) << forced.text;
  EXPECT_FALSE(ParticipantEntryExists(waiting));
  EXPECT_TRUE(daemon->WaitForLine("Resume: agent " + back + " was stopped before it came back",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !ParticipantEntryExists(back); })) << daemon->Text();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
  EXPECT_EQ(Registrations(server_.Records(), waiting), 0u);
  EXPECT_EQ(daemon->Text().find("Resume: agent " + waiting), std::string::npos) << daemon->Text();
}

// Over 2 s on a loaded machine: as above, then a daemon stop that ends the
// agents.
TEST_F(AgentRestartDaemonTest, AStopThatEndsAgentsLeavesNoParticipantToResume) {
  OneAtATime run = ResumeTwoParticipantsOneAtATime("300");
  ASSERT_FALSE(run.back.empty()) << run.daemon->Text();

  const ProcessResult stopped = Ctl({"stop", "end"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
  EXPECT_EQ(run.daemon->WaitForExit(std::chrono::seconds(60)), 0) << run.daemon->Text();
  EXPECT_FALSE(ParticipantEntryExists(run.back)) << run.daemon->Text();
  EXPECT_FALSE(ParticipantEntryExists(run.waiting)) << run.daemon->Text();
}

// Over 2 s on a loaded machine: two runs of the real daemon.
TEST_F(AgentRestartDaemonTest, TheReaperKnowsTheAgentsThePreviousRunStoppedToBeResumed) {
  const std::string participant = "participant-2";
  std::string spawned;
  size_t connects_before = 0;
  {
    auto daemon = StartDaemon();
    ASSERT_TRUE(daemon->WaitForLine("Connected and registered as 'keeper'", testing_support::kDaemonEventLimit))
        << daemon->Text();
    BlockingControlClient owner(Socket());
    spawned = Spawn(owner).first;
    ASSERT_FALSE(spawned.empty()) << daemon->Text();
    ASSERT_TRUE(LaunchReviewerUntilRegistered(participant, *daemon));
    const ProcessResult stopped = Ctl({"stop", "keep"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.stdout_text << stopped.stderr_text;
    EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
    connects_before = Invoked(server_.Records(), "DaemonConnect").size();
  }

  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + participant + " resumed its own session",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  // Both processes were ended by the shutdown that kept them; the reaper
  // says why they are gone.
  for (const std::string& id : {spawned, participant}) {
    EXPECT_NE(daemon->Text().find("OrphanReaper: agent " + id + " (pid "), std::string::npos) << daemon->Text();
    const size_t line = daemon->Text().find("OrphanReaper: agent " + id + " (pid ");
    const std::string said = daemon->Text().substr(line, daemon->Text().find('\n', line) - line);
    EXPECT_NE(said.find("was stopped by the prior daemon run to be resumed"), std::string::npos) << said;
  }
  EXPECT_EQ(daemon->Text().find("had already exited"), std::string::npos) << daemon->Text();
  // The server is told the participant's earlier process is gone, but not
  // as the end of its part in the flow: it comes back in that part.
  const std::map<std::string, boost::json::object> resolved = ResolvedCandidatesOfConnect(connects_before);
  ASSERT_TRUE(resolved.contains(participant)) << ::testing::PrintToString(Invoked(server_.Records(), "DaemonConnect"));
  EXPECT_TRUE(resolved.at(participant).at("flow_run_id").is_null()) << resolved.at(participant);
  EXPECT_TRUE(resolved.at(participant).at("flow_role").is_null()) << resolved.at(participant);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: two runs of the real daemon.
TEST_F(AgentRestartDaemonTest, AnAgentWithoutATitleComesBackWithoutOne) {
  const std::string agent_id = SpawnSharedAndStopKeeping().first;
  ASSERT_FALSE(agent_id.empty());
  EXPECT_NE(EntryText(agent_id).find("\"title\":null"), std::string::npos) << EntryText(agent_id);

  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + agent_id + " resumed its own session",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  // The nudge it was brought back with is its prompt, not its title.
  const std::vector<std::string> row = ListedRow(agent_id);
  ASSERT_GE(row.size(), 8u) << daemon->Text();
  EXPECT_EQ(row[1], "Running");
  EXPECT_EQ(row[6], "");
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return EntryText(agent_id).find("\"state\":\"Running\"") != std::string::npos; }))
      << EntryText(agent_id);
  EXPECT_NE(EntryText(agent_id).find("\"title\":null"), std::string::npos) << EntryText(agent_id);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: the real daemon over a ledger made by hand.
TEST_F(AgentRestartDaemonTest, EntriesOfAnotherDaemonAreLeftAlone) {
  LeavePriorInstance();
  // One entry of this daemon, to know when the resume ran; one of another
  // daemon in each store, as copied in from its ledger.
  const std::string own(32, 'a');
  ResumeLedgerEntry mine = StandInEntry(own, ResumeState::kResuming);
  mine.daemon_id = HostedAgent::DaemonId("keeper");
  ASSERT_TRUE(WriteToLedger(mine));
  const std::string other_daemon = HostedAgent::DaemonId("elsewhere");
  ResumeLedgerEntry copied = StandInEntry(std::string(32, 'b'), ResumeState::kResuming);
  copied.daemon_id = other_daemon;
  ASSERT_TRUE(WriteToLedger(copied));
  ResumeLedgerEntry copied_participant = ParticipantEntry(std::string(32, 'c'), "copied");
  copied_participant.daemon_id = other_daemon;
  ASSERT_TRUE(ParticipantsStore().Write(copied_participant));
  const std::string copied_bytes = EntryText(copied.agent_id);
  Result<std::string> participant_bytes =
      SharedFileText::ReadAllBytesShared(ParticipantsStore().EntryPath(copied_participant.agent_id));
  ASSERT_TRUE(participant_bytes);

  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("Resume: agent " + own + " resumed its own session",
                                  testing_support::kDaemonEventLimit))
      << daemon->Text();
  for (const ResumeLedgerEntry* entry : {&copied, &copied_participant}) {
    EXPECT_NE(daemon->Text().find("Resume: the entry of agent " + entry->agent_id + " belongs to another daemon (" +
                                  other_daemon + "); left alone"),
              std::string::npos)
        << daemon->Text();
    EXPECT_EQ(daemon->Text().find("Resume: agent " + entry->agent_id), std::string::npos) << daemon->Text();
    EXPECT_EQ(Registrations(server_.Records(), entry->agent_id), 0u);
  }
  EXPECT_EQ(EntryText(copied.agent_id), copied_bytes);
  Result<std::string> participant_now =
      SharedFileText::ReadAllBytesShared(ParticipantsStore().EntryPath(copied_participant.agent_id));
  ASSERT_TRUE(participant_now);
  EXPECT_EQ(*participant_now, *participant_bytes);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: the real daemon over a ledger made by hand.
TEST_F(AgentRestartDaemonTest, TheStartUpSortFindsTheTranscriptOfAnEntryWrittenWithoutItsPath) {
  const std::string project = ClaudePaths::ProjectDir((root_ / "claude").string(), work_.string());
  std::filesystem::create_directories(project);
  const std::string transcript = project + "/" + kHandMadeSession + ".jsonl";
  std::ofstream(transcript) << "{\"type\":\"user\"}\n";
  struct Case {
    std::string agent_id;
    std::string session;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {std::string(32, 'd'), kHandMadeSession, transcript},
      // No transcript of that session anywhere: the entry stays as it was.
      {std::string(32, 'e'), "9b2f1c7e-0000-4000-8000-000000000001", std::nullopt},
  };
  for (const Case& c : cases) {
    ResumeLedgerEntry entry = StandInEntry(c.agent_id, ResumeState::kInterrupted);
    entry.vendor_session = c.session;
    entry.last_error = "runtime_exited";
    ASSERT_TRUE(WriteToLedger(entry));
  }

  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon->WaitForLine("startup phase: resume ledger loaded", testing_support::kDaemonEventLimit))
      << daemon->Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent_id);
    const std::string expected = c.found ? "\"transcript_path\":\"" + *c.found + "\"" : "\"transcript_path\":null";
    EXPECT_NE(EntryText(c.agent_id).find(expected), std::string::npos) << EntryText(c.agent_id);
    EXPECT_NE(EntryText(c.agent_id).find("\"state\":\"Interrupted\""), std::string::npos) << EntryText(c.agent_id);
  }
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

}  // namespace
}  // namespace drav
