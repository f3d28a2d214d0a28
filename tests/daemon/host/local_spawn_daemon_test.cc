// A local spawn against the real daemon binary: the spawned Claude Code
// agent is linked to the session whose transcript it writes, a spawn for an
// account the daemon cannot honour starts nothing, and a spawn that asks for
// a worktree runs in one the daemon cut from the repository, even when it
// was cut while the start-up sweep of earlier runs' worktrees ran. A spawned
// agent's permission hooks meet the approval policy of its directory, as a
// server launch's do. A flood of output reaches the owner and a client that
// attaches while it runs whole and in order; a client that stops reading is
// given up on once it holds up the bytes of 4096 terminal reads. The owner
// answers Claude Code's workspace-trust dialog itself: a person's own
// session is never failed at it. Every agent's terminal is read by the
// daemon's one reader thread: more agents add no threads.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/control/local_frame.h"
#include "core/fs/unique_fd.h"
#include "core/harness/claude/claude_paths.h"
#include "core/recording/session_ids.h"
#include "daemon/control/local_socket_sink.h"
#include "daemon/orchestrator/local/local_terminal_attach.h"
#include "daemon/pty/unix_pty_reader.h"
#include "tests/support/blocking_control_client.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/hooked_claude.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using testing_support::BlockingControlClient;
using testing_support::DaemonProcess;

class LocalSpawnDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    for (const char* folder : {"home", "claude", "work"}) std::filesystem::create_directories(root_ / folder);
    // A stand-in for Claude Code: it writes the transcript of the session
    // the daemon pinned with --session-id where Claude Code keeps it, then
    // waits for its input to end.
    const std::string project = ClaudePaths::ProjectDir((root_ / "claude").string(), (root_ / "work").string());
    testing_support::FakeClaudeScript()
        .Line(std::string("[ \"${1:-}\" = --version ] && { echo 0.0.0; exit 0; }\n"
                          "session=\n"
                          "while [ $# -gt 0 ]; do [ \"$1\" = --session-id ] && session=\"$2\"; shift; done\n"
                          "mkdir -p '" +
                          project +
                          "'\n"
                          "echo '{\"type\":\"user\"}' > '" +
                          project +
                          "'/\"$session\".jsonl\n"
                          "echo \"stand-in wrote $session\"\n"
                          "echo \"stand-in at $(pwd -P)\"\n"
                          "while IFS= read -r line; do :; done\n"))
        .WriteAs(root_ / "claude-stand-in");
  }

  std::string Socket() const { return (root_ / "daemons" / "spawner.sock").string(); }

  std::unique_ptr<DaemonProcess> StartDaemon() {
    auto daemon = std::make_unique<DaemonProcess>(
        testing_support::DaemonProcessOptions{.args = {"--name", "spawner"},
                                              .env = testing_support::IsolatedDaemonEnvironment(
                                                  root_, {{"DRAV_CLAUDE_PATH", (root_ / "claude-stand-in").string()},
                                                          {"CLAUDE_CONFIG_DIR", (root_ / "claude").string()}}),
                                              .new_session = true});
    EXPECT_TRUE(daemon->WaitForLine("Local control socket listening at", std::chrono::seconds(60))) << daemon->Text();
    return daemon;
  }

  // `owner` spawns `request`'s agent and is attached to it; none, with the
  // failure noted, when the daemon did not attach it.
  std::optional<FrameCodec::AttachedParts> SpawnAttached(BlockingControlClient& owner, const LocalSpawnRequest& request,
                                                         const DaemonProcess& daemon) {
    std::optional<LocalFrame> attached;
    if (owner.Send(FrameType::kSpawn, FrameCodec::BuildSpawn(request))) attached = owner.Read();
    if (!attached || attached->type != FrameType::kAttached) {
      ADD_FAILURE() << (attached ? attached->text : "no answer") << daemon.Text();
      return std::nullopt;
    }
    Result<FrameCodec::AttachedParts> parts = FrameCodec::ParseAttached(*attached);
    if (!parts) {
      ADD_FAILURE() << "an Attached frame that does not parse";
      return std::nullopt;
    }
    return std::move(*parts);
  }

  // Reads `owner`'s terminal into `seen` until `marker` is in it; false once
  // the agent ended or the connection did.
  static bool ReadUntil(BlockingControlClient& owner, std::string& seen, std::string_view marker) {
    while (seen.find(marker) == std::string::npos) {
      if (!ReadMore(owner, seen)) return false;
    }
    return true;
  }

  // The rest of the line that `marker` starts on `owner`'s terminal, read
  // into `seen` as far as that line's end; none as ReadUntil's false.
  static std::optional<std::string> ReadLineAfter(BlockingControlClient& owner, std::string& seen,
                                                  std::string_view marker) {
    for (;;) {
      if (const size_t at = seen.find(marker); at != std::string::npos) {
        const size_t from = at + marker.size();
        if (const size_t end = seen.find_first_of("\r\n", from); end != std::string::npos) {
          return seen.substr(from, end - from);
        }
      }
      if (!ReadMore(owner, seen)) return std::nullopt;
    }
  }

  // One more frame of `owner`'s terminal into `seen`; false once the agent
  // ended or the connection did.
  static bool ReadMore(BlockingControlClient& owner, std::string& seen) {
    std::optional<LocalFrame> frame = owner.Read();
    if (!frame || frame->type == FrameType::kExited || frame->type == FrameType::kError) return false;
    if (frame->type == FrameType::kStdout) seen += frame->bytes;
    return true;
  }

  // What SpawnThenAttachAViewer leaves: the agent, the owner's terminal up
  // to and with the marker, and the viewer's replay.
  struct Attachments {
    std::string agent_id;
    std::string owner_seen;
    std::string viewer_replay;
  };

  // `owner` spawns an agent and reads its terminal until `marker`; then
  // `viewer` attaches to it.
  void SpawnThenAttachAViewer(BlockingControlClient& owner, BlockingControlClient& viewer, std::string_view marker,
                              DaemonProcess& daemon, Attachments& out) {
    std::optional<FrameCodec::AttachedParts> parts = SpawnAttached(owner, Request(), daemon);
    ASSERT_TRUE(parts);
    out.agent_id = parts->agent_id;
    out.owner_seen = parts->replay;
    ASSERT_TRUE(ReadUntil(owner, out.owner_seen, marker)) << out.owner_seen << daemon.Text();
    ASSERT_TRUE(viewer.Send(FrameType::kAttach, out.agent_id));
    std::optional<LocalFrame> viewer_attached = viewer.Read();
    ASSERT_TRUE(viewer_attached && viewer_attached->type == FrameType::kAttached) << daemon.Text();
    Result<FrameCodec::AttachedParts> viewer_parts = FrameCodec::ParseAttached(*viewer_attached);
    ASSERT_TRUE(viewer_parts);
    out.viewer_replay = viewer_parts->replay;
  }

  LocalSpawnRequest Request(std::optional<std::string> account = std::nullopt) const {
    LocalSpawnRequest request;
    request.vendor = "claude";
    request.cwd = (root_ / "work").string();
    request.cols = 80;
    request.rows = 24;
    request.account = std::move(account);
    return request;
  }

  // The daemon's answer to AgentSession for `agent_id`.
  std::string SessionOf(const std::string& agent_id) {
    BlockingControlClient client(Socket());
    if (!client.Send(FrameType::kAgentSession, agent_id)) return "";
    std::optional<LocalFrame> reply = client.Read();
    return reply && reply->type == FrameType::kAgentSessionReply ? reply->text : "";
  }
};

// Over 2 s on a loaded machine: the real daemon with a spawned agent.
TEST_F(LocalSpawnDaemonTest, ASpawnedAgentIsLinkedToItsSessionAndAnAccountItCannotHonourIsRefused) {
  auto daemon = StartDaemon();

  // An account the registry does not hold is refused, never silently the
  // default one.
  {
    BlockingControlClient refused(Socket());
    ASSERT_TRUE(refused.Send(FrameType::kSpawn, FrameCodec::BuildSpawn(Request("work"))));
    std::optional<LocalFrame> answer = refused.Read();
    ASSERT_TRUE(answer) << daemon->Text();
    EXPECT_EQ(*answer, LocalFrame::Error("account_unavailable: no Claude account work"));
  }

  BlockingControlClient owner(Socket());
  std::optional<FrameCodec::AttachedParts> parts = SpawnAttached(owner, Request(), *daemon);
  ASSERT_TRUE(parts);
  std::string seen = parts->replay;
  const std::optional<std::string> pinned = ReadLineAfter(owner, seen, "stand-in wrote ");
  ASSERT_TRUE(pinned) << seen << daemon->Text();
  ASSERT_EQ(pinned->size(), 36u) << seen;

  // The session detection finds the transcript and links the agent to it.
  std::string session;
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    session = SessionOf(parts->agent_id);
    return !session.empty();
  })) << daemon->Text();
  EXPECT_EQ(SessionIds::Canonical(session), SessionIds::Canonical(*pinned)) << daemon->Text();

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: the real daemon with a spawned agent.
TEST_F(LocalSpawnDaemonTest, ASpawnThatAsksForAWorktreeRunsInOneCutFromTheRepository) {
  testing_support::GitSandbox sandbox;
  const std::filesystem::path repo = sandbox.InitRepo("repo");
  sandbox.WriteFile(repo / ".mcp.json", "{\"mcpServers\":{\"x\":{\"command\":\"./run\"}}}\n");
  sandbox.Git(repo, {"add", "-A"});
  sandbox.Git(repo, {"commit", "-q", "-m", "committed MCP configuration"});
  auto daemon = StartDaemon();

  LocalSpawnRequest request = Request();
  request.cwd = repo.string();
  request.work = WorkLocation::kOwnedWorktree;
  BlockingControlClient owner(Socket());
  std::optional<FrameCodec::AttachedParts> parts = SpawnAttached(owner, request, *daemon);
  ASSERT_TRUE(parts);
  std::string seen = parts->replay;
  const std::optional<std::string> at = ReadLineAfter(owner, seen, "stand-in at ");
  ASSERT_TRUE(at) << seen << daemon->Text();
  const std::filesystem::path worktree = *at;
  EXPECT_EQ(worktree.parent_path(), std::filesystem::canonical(repo) / ".brindaval" / "worktrees") << seen;
  EXPECT_TRUE(std::filesystem::exists(worktree / "README"));
  EXPECT_FALSE(std::filesystem::exists(worktree / ".mcp.json"));
  EXPECT_EQ(sandbox.Git(worktree, {"status", "--porcelain"}), "");
  EXPECT_EQ(sandbox.Git(worktree, {"branch", "--show-current"}), "");

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// The control socket takes spawns before the start-up sweep has run. These
// hold the sweep (a git on PATH waits at the sweep's first read of a
// half-made worktree an earlier run left) while a spawn cuts its worktree,
// and release it at a chosen point of the spawn.
class StartUpSweepSpawnTest : public LocalSpawnDaemonTest {
 protected:
  void SetUp() override {
    LocalSpawnDaemonTest::SetUp();
    repo_ = sandbox_.InitRepo("repo");
    cut_root_ = repo_ / ".brindaval" / "worktrees";
    // What an earlier run left: a marker whose checkout was never made
    // beside the spawn's, and a half-made worktree in the daemon's root.
    sandbox_.WriteFile(cut_root_ / "never-made.creating", "");
    const std::filesystem::path other = sandbox_.InitRepo("other");
    std::filesystem::create_directories(root_ / "home" / ".brindaval" / "worktrees");
    earlier_ = std::filesystem::canonical(root_ / "home" / ".brindaval" / "worktrees") / "earlier-run";
    sandbox_.Git(other, {"worktree", "add", "-q", "--no-checkout", "--detach", earlier_.string()});
    sandbox_.WriteFile(earlier_.string() + ".creating", "");
    for (const char* fifo : {"sweep.go", "cut.go"}) ASSERT_EQ(::mkfifo((root_ / fifo).c_str(), 0600), 0);
    // Held open by the test, a release is one line written, whenever the
    // wrapper comes to read it.
    release_sweep_ = UniqueFd(::open((root_ / "sweep.go").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    release_cut_ = UniqueFd(::open((root_ / "cut.go").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(release_sweep_.valid() && release_cut_.valid());
  }

  // The real git, except that the sweep's first read of the earlier run's
  // worktree, and the first run of `held` (a command of the spawn's
  // creation) when given, each say so and wait for their release.
  void InstallGit(std::optional<std::string> held) {
    const std::string& git = testing_support::GitSandbox::Program();
    ASSERT_TRUE(std::filesystem::path(git).is_absolute());
    auto hold = [this](const char* step) {
      const std::string done = (root_ / (std::string(step) + ".held")).string();
      const std::string go = (root_ / (std::string(step) + ".go")).string();
      return "if [ ! -e '" + done + "' ]; then : > '" + done + "'; read -r _ < '" + go + "'; fi ;;\n";
    };
    std::string wrapper = "#!/bin/sh\ncase \" $* \" in\n  *\" --git-common-dir \"*)\n    [ \"$(pwd -P)\" = '" +
                          earlier_.string() + "' ] && " + hold("sweep");
    if (held) wrapper += "  *\" " + *held + " \"*)\n    " + hold("cut");
    wrapper += "esac\nexec '" + git + "' \"$@\"\n";
    sandbox_.WriteFile(root_ / "bin" / "git", wrapper);
    std::filesystem::permissions(root_ / "bin" / "git", std::filesystem::perms::owner_all);
  }

  // Started, with its sweep held.
  std::unique_ptr<DaemonProcess> StartHeld() {
    const char* path = std::getenv("PATH");
    auto daemon = std::make_unique<DaemonProcess>(testing_support::DaemonProcessOptions{
        .args = {"--name", "spawner"},
        .env = testing_support::IsolatedDaemonEnvironment(
            root_, {{"DRAV_URL", std::string(kServer)},
                    {"DRAV_CLAUDE_PATH", (root_ / "claude-stand-in").string()},
                    {"CLAUDE_CONFIG_DIR", (root_ / "claude").string()},
                    {"PATH", (root_ / "bin").string() + ":" + (path ? path : "")}}),
        .new_session = true});
    EXPECT_TRUE(testing_support::WaitUntil([&] { return Held("sweep"); }, std::chrono::seconds(60))) << daemon->Text();
    return daemon;
  }

  bool Held(const char* step) const { return std::filesystem::exists(root_ / (std::string(step) + ".held")); }

  // Lets the sweep go on and waits for its end: the start-up goes on to the
  // server once it is over.
  void ReleaseSweep(DaemonProcess& daemon) {
    ASSERT_EQ(::write(release_sweep_.get(), "\n", 1), 1);
    ASSERT_TRUE(daemon.WaitForLine("Connecting to " + std::string(kServer) + "...", std::chrono::seconds(60)))
        << daemon.Text();
    EXPECT_FALSE(std::filesystem::exists(earlier_)) << daemon.Text();
    EXPECT_NE(daemon.Text().find("Removing half-made worktree " + earlier_.string() + ":"), std::string::npos)
        << daemon.Text();
  }

  // The worktree of the spawn that `owner` asked for, once its agent runs
  // there; empty, with the failure noted, when it does not.
  std::filesystem::path SpawnedWorktree(BlockingControlClient& owner, const DaemonProcess& daemon) {
    std::optional<LocalFrame> attached = owner.Read();
    if (!attached || attached->type != FrameType::kAttached) {
      ADD_FAILURE() << (attached ? attached->text : "no answer") << daemon.Text();
      return {};
    }
    Result<FrameCodec::AttachedParts> parts = FrameCodec::ParseAttached(*attached);
    std::string seen = parts ? parts->replay : "";
    const std::optional<std::string> at = ReadLineAfter(owner, seen, "stand-in at ");
    if (!at) ADD_FAILURE() << seen << daemon.Text();
    return at ? std::filesystem::path(*at) : std::filesystem::path();
  }

  void SendSpawn(BlockingControlClient& owner) {
    LocalSpawnRequest request = Request();
    request.cwd = repo_.string();
    request.work = WorkLocation::kOwnedWorktree;
    ASSERT_TRUE(owner.Send(FrameType::kSpawn, FrameCodec::BuildSpawn(request)));
  }

  // The names of the markers beside the spawn's worktree.
  std::vector<std::string> Markers() const {
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(cut_root_)) {
      if (entry.path().extension() == ".creating") names.push_back(entry.path().filename().string());
    }
    return names;
  }

  static constexpr std::string_view kServer = "http://127.0.0.1:9";
  testing_support::GitSandbox sandbox_;
  std::filesystem::path repo_;
  std::filesystem::path cut_root_;
  std::filesystem::path earlier_;
  UniqueFd release_sweep_;
  UniqueFd release_cut_;
};

// Where the spawn's creation is held while the sweep runs: the git command
// it is about to run.
struct HeldCreation {
  const char* name;
  const char* command;
  friend void PrintTo(const HeldCreation& held, std::ostream* out) { *out << held.name; }
};

class HeldCreationTest : public StartUpSweepSpawnTest, public ::testing::WithParamInterface<HeldCreation> {};

// The spawn's worktree, marked being made as a checkout a killed run left
// half-made is, is cut while the sweep runs: the sweep passes over its
// checkout and its marker, and still removes what the earlier run left.
TEST_P(HeldCreationTest, AWorktreeCutDuringTheStartUpIsNotSweptAsHalfMade) {
  InstallGit(GetParam().command);
  std::unique_ptr<DaemonProcess> daemon = StartHeld();
  BlockingControlClient owner(Socket());
  SendSpawn(owner);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Held("cut"); }, std::chrono::seconds(60))) << daemon->Text();
  ReleaseSweep(*daemon);
  // Only the spawn's; the earlier run's went.
  const std::vector<std::string> markers = Markers();
  EXPECT_EQ(markers.size(), 1u) << daemon->Text();
  ASSERT_EQ(::write(release_cut_.get(), "\n", 1), 1);

  const std::filesystem::path worktree = SpawnedWorktree(owner, *daemon);
  ASSERT_FALSE(worktree.empty());
  EXPECT_EQ(markers, std::vector<std::string>{worktree.filename().string() + ".creating"});
  EXPECT_EQ(worktree.parent_path(), cut_root_);
  EXPECT_TRUE(std::filesystem::exists(worktree / "README"));
  EXPECT_EQ(sandbox_.Git(worktree, {"status", "--porcelain"}), "");
  EXPECT_EQ(daemon->Text().find("Removing half-made worktree " + worktree.string()), std::string::npos)
      << daemon->Text();

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

INSTANTIATE_TEST_SUITE_P(HeldCreations, HeldCreationTest,
                         ::testing::Values(HeldCreation{"BeforeItsCheckoutIsRegistered", "worktree add"},
                                           HeldCreation{"BeforeItsCheckoutIsPopulated", "reset --hard HEAD"}),
                         [](const ::testing::TestParamInfo<HeldCreation>& info) { return info.param.name; });

// A spawn whose agent already runs when the sweep comes to its clean
// worktree keeps it: nothing of this run is an earlier run's leftover.
TEST_F(StartUpSweepSpawnTest, AWorktreeWhoseAgentStartedDuringTheStartUpIsNotSwept) {
  InstallGit(std::nullopt);
  std::unique_ptr<DaemonProcess> daemon = StartHeld();
  BlockingControlClient owner(Socket());
  SendSpawn(owner);
  const std::filesystem::path worktree = SpawnedWorktree(owner, *daemon);
  ASSERT_FALSE(worktree.empty());
  ReleaseSweep(*daemon);

  EXPECT_TRUE(std::filesystem::exists(worktree / "README")) << daemon->Text();
  EXPECT_EQ(daemon->Text().find("orphaned worktree: " + worktree.string()), std::string::npos) << daemon->Text();
  EXPECT_TRUE(Markers().empty());

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// Over 2 s on a loaded machine: the real daemon with a spawned agent.
TEST_F(LocalSpawnDaemonTest, ASpawnedAgentsPermissionHooksMeetTheApprovalPolicy) {
  std::filesystem::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "approvals.yaml")
      << "version: 1\nrules:\n  - {match: {kind: shell, command: ['rm *']}, outcome: deny}\n";
  testing_support::InstallHookedClaude(root_ / "bin", root_);
  DaemonProcess daemon(testing_support::DaemonProcessOptions{
      .args = {"--name", "spawner"},
      .env =
          testing_support::IsolatedDaemonEnvironment(root_, {{"DRAV_CLAUDE_PATH", (root_ / "bin" / "claude").string()},
                                                             {"CLAUDE_CONFIG_DIR", (root_ / "claude").string()}}),
      .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Local control socket listening at", std::chrono::seconds(60))) << daemon.Text();

  // Not private: the agent's hooks reach the daemon's bridge.
  LocalSpawnRequest request = Request();
  request.is_private = false;
  BlockingControlClient owner(Socket());
  std::optional<FrameCodec::AttachedParts> parts = SpawnAttached(owner, request, daemon);
  ASSERT_TRUE(parts);
  const std::filesystem::path started = root_ / (parts->agent_id + ".session-start");
  ASSERT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(started); })) << daemon.Text();
  // The person pastes a prompt that makes the agent ask to run rm.
  ASSERT_TRUE(owner.Send(FrameType::kStdin, "\x1b[200~ask rm -rf build\x1b[201~"));
  const std::filesystem::path answer = root_ / (parts->agent_id + ".permission");
  ASSERT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(answer); }, std::chrono::seconds(30)))
      << daemon.Text();
  EXPECT_TRUE(testing_support::ReadText(answer).starts_with("200 ")) << testing_support::ReadText(answer);
  EXPECT_NE(testing_support::ReadText(answer).find("deny"), std::string::npos) << testing_support::ReadText(answer);
  // The policy decided, not a fallback.
  const std::string decisions = testing_support::ReadText(root_ / "daemons" / "spawner" / "permission-decisions.jsonl");
  EXPECT_NE(decisions.find(R"("source":"policy")"), std::string::npos) << decisions << daemon.Text();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

// Over 2 s on a loaded machine: the real daemon with a spawned agent.
// Far more output than the reader holds at a time, joined into hand-overs
// while the loop lags behind: the owner (attached from the first byte) and
// a viewer that attaches while it flows each get every byte exactly once
// and in order, through the replay and the live frames.
TEST_F(LocalSpawnDaemonTest, AFloodReachesTheOwnerAndALateViewerWholeAndInOrder) {
  constexpr int kLines = 150000;
  testing_support::FakeClaudeScript()
      .AnswersVersion()
      .Line("echo flood-begin\nseq 1 " + std::to_string(kLines) + "\necho flood-end\n")
      .Line("while IFS= read -r line; do :; done\n")
      .WriteAs(root_ / "claude-stand-in");
  std::string expected;
  for (int line = 1; line <= kLines; ++line) expected += std::to_string(line) + "\r\n";
  ASSERT_GT(expected.size(), 8 * UnixPtyReader::kQueueBudget);
  auto daemon = StartDaemon();

  // Reads `client`'s terminal until the flood's end, after `seen` (the
  // replay); answers the flood's lines as the client got them.
  const auto read_flood = [&](BlockingControlClient& client, std::string seen) -> std::string {
    const auto ended = [&seen] { return seen.find("flood-end") != std::string::npos; };
    while (!ended()) {
      std::optional<LocalFrame> frame = client.Read();
      if (!frame) break;
      if (frame->type != FrameType::kStdout) continue;
      EXPECT_LE(frame->bytes.size(), UnixPtyReader::kLargestChunk);
      seen += frame->bytes;
    }
    const std::string begin = "flood-begin\r\n";
    const size_t from = seen.find(begin);
    const size_t to = seen.find("flood-end");
    if (from == std::string::npos || to == std::string::npos) return "no whole flood in " + seen.substr(0, 200);
    return seen.substr(from + begin.size(), to - from - begin.size());
  };

  BlockingControlClient owner(Socket());
  BlockingControlClient viewer(Socket());
  // The viewer attaches once the flood has begun.
  Attachments attachments;
  ASSERT_NO_FATAL_FAILURE(SpawnThenAttachAViewer(owner, viewer, "flood-begin", *daemon, attachments));

  const std::string owner_flood = read_flood(owner, attachments.owner_seen);
  EXPECT_EQ(owner_flood.size(), expected.size());
  EXPECT_TRUE(owner_flood == expected) << "the owner's output was reordered, lost or duplicated";
  const std::string viewer_flood = read_flood(viewer, attachments.viewer_replay);
  EXPECT_EQ(viewer_flood.size(), expected.size());
  EXPECT_TRUE(viewer_flood == expected) << "the viewer's output was reordered, lost or duplicated";

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// A person's own session is not an unattended launch: Claude Code's
// workspace-trust dialog (drawn with colours, as Claude Code draws it) waits
// for the person at the terminal, who answers it, and the agent goes on.
// Over 2 s on a loaded machine: the real daemon with a spawned agent.
TEST_F(LocalSpawnDaemonTest, TheOwnerAnswersTheWorkspaceTrustDialogItself) {
  testing_support::FakeClaudeScript()
      .AnswersVersion()
      .Line(
          "printf '\\033[1mDo you trust the files in this\\033[0m folder?\\r\\n'\n"
          "printf '> 1. Yes, proceed\\r\\n  2. No, exit\\r\\n'\n"
          "IFS= read -r answer\n"
          "echo \"answered $answer\"\n"
          "while IFS= read -r line; do :; done\n")
      .WriteAs(root_ / "claude-stand-in");
  auto daemon = StartDaemon();

  BlockingControlClient owner(Socket());
  std::optional<FrameCodec::AttachedParts> parts = SpawnAttached(owner, Request(), *daemon);
  ASSERT_TRUE(parts);
  std::string seen = parts->replay;
  ASSERT_TRUE(ReadUntil(owner, seen, "2. No, exit")) << seen << daemon->Text();
  ASSERT_TRUE(owner.Send(FrameType::kStdin, "1\r"));
  EXPECT_TRUE(ReadUntil(owner, seen, "answered 1")) << seen << daemon->Text();
  EXPECT_EQ(daemon->Text().find("workspace-trust dialog"), std::string::npos) << daemon->Text();

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// A viewer that stops reading while the agent writes 28 MiB holds up at most
// the sink's byte capacity (and what the sockets buffer) before the daemon
// gives up on it with the overflow error. The owner starts the flood and
// hangs up, and the viewer reads only once the flood is written, so that no
// client's pace matters. Counted in chunks alone,
// the 64 KiB hand-overs of a flood would let the viewer hold all 28 MiB.
TEST_F(LocalSpawnDaemonTest, AViewerThatStopsReadingIsGivenUpOnAtTheByteCapacity) {
  constexpr size_t kFloodBytes = size_t{28} << 20;
  testing_support::FakeClaudeScript()
      .AnswersVersion()
      .Line("echo flood-ready\nIFS= read -r go\n")
      .Line("head -c " + std::to_string(kFloodBytes) + " /dev/zero | tr '\\0' x\necho\necho flood-end\n")
      .Line("touch '" + (root_ / "flood-written").string() + "'\n")
      .Line("while IFS= read -r line; do :; done\n")
      .WriteAs(root_ / "claude-stand-in");
  auto daemon = StartDaemon();

  BlockingControlClient owner(Socket());
  BlockingControlClient viewer(Socket());
  Attachments attachments;
  ASSERT_NO_FATAL_FAILURE(SpawnThenAttachAViewer(owner, viewer, "flood-ready", *daemon, attachments));

  ASSERT_TRUE(owner.Send(FrameType::kStdin, "go\r"));
  ASSERT_EQ(::shutdown(owner.fd(), SHUT_RDWR), 0);
  // The viewer reads nothing until the whole flood went through the
  // terminal.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(root_ / "flood-written"); },
                                         std::chrono::seconds(120)))
      << daemon->Text();

  size_t viewer_bytes = 0;
  std::optional<std::string> error;
  while (std::optional<LocalFrame> frame = viewer.Read()) {
    if (frame->type == FrameType::kStdout) viewer_bytes += frame->bytes.size();
    if (frame->type == FrameType::kError) {
      error = frame->text;
      break;
    }
  }
  ASSERT_TRUE(error) << "the viewer was not given up on after " << viewer_bytes << " bytes";
  EXPECT_EQ(*error, LocalTerminalAttach::kOverflowText);
  EXPECT_GT(viewer_bytes, LocalSocketSink::kCapacityBytes / 2);
  EXPECT_LT(viewer_bytes, LocalSocketSink::kCapacityBytes + (size_t{4} << 20));

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

// The daemon's threads by name: for each name, the fewest seen in five looks
// a short pause apart, so that a thread that only comes and goes (a probe's,
// a pool's short-lived helper) is not taken for one that an agent keeps.
std::map<std::string, int> LastingThreadsOf(pid_t pid) {
  std::map<std::string, int> lasting;
  int looks = 0;
  testing_support::WaitUntil([&] {
    std::map<std::string, int> threads;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      ++threads[name];
    }
    if (looks++ == 0) {
      lasting = threads;
    } else {
      for (auto& [name, count] : lasting) {
        auto seen = threads.find(name);
        count = std::min(count, seen == threads.end() ? 0 : seen->second);
      }
    }
    return looks == 5;
  });
  std::erase_if(lasting, [](const auto& entry) { return entry.second == 0; });
  return lasting;
}

std::string ThreadNames(const std::map<std::string, int>& threads) {
  std::string text;
  for (const auto& [name, count] : threads) text += name + " x" + std::to_string(count) + "; ";
  return text;
}

// Over 2 s on a loaded machine: the real daemon with five spawned agents.
// One thread reads every terminal: the threads the first agent brought are
// all the daemon keeps once four more run beside it.
TEST_F(LocalSpawnDaemonTest, OneThreadReadsTheTerminalsOfEveryAgent) {
  auto daemon = StartDaemon();
  std::vector<std::unique_ptr<BlockingControlClient>> owners;
  const auto spawn = [&] {
    owners.push_back(std::make_unique<BlockingControlClient>(Socket()));
    std::optional<FrameCodec::AttachedParts> parts = SpawnAttached(*owners.back(), Request(), *daemon);
    ASSERT_TRUE(parts);
    std::string seen = parts->replay;
    ASSERT_TRUE(ReadUntil(*owners.back(), seen, "stand-in at ")) << seen << daemon->Text();
  };
  ASSERT_NO_FATAL_FAILURE(spawn());
  const std::map<std::string, int> with_one = LastingThreadsOf(daemon->pid());
  for (int more = 0; more < 4; ++more) ASSERT_NO_FATAL_FAILURE(spawn());
  const std::map<std::string, int> with_five = LastingThreadsOf(daemon->pid());

  // A thread an agent kept would be four more of one name with five agents.
  // The shared pool has one thread per core whenever it starts, which may
  // be while the agents start.
  for (const auto& [name, count] : with_five) {
    if (name == "drav-pool") {
      EXPECT_LE(count, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
      continue;
    }
    const auto before = with_one.find(name);
    EXPECT_LT(count - (before == with_one.end() ? 0 : before->second), 4)
        << name << "\none agent: " << ThreadNames(with_one) << "\nfive agents: " << ThreadNames(with_five);
  }
  EXPECT_EQ(with_five.count("drav-pty-reader") == 0 ? 0 : with_five.at("drav-pty-reader"), 1) << ThreadNames(with_five);

  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(std::chrono::seconds(60)), 0) << daemon->Text();
}

}  // namespace
}  // namespace drav
