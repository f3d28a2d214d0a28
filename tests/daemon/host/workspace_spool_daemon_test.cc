// The workspace change spool reaches the server through the built daemon:
// the drain loop (ticking every two seconds here) uploads each spooled span
// to /hooks/workspace-changes and settles the file by the server's answer;
// a route the server does not offer pauses the spool for a day, across a
// restart; two daemons over one configuration root post each file once. A
// release build ignores the shortened tick and drains once a minute: the
// tests that wait for ticks in turn skip there, the other takes a minute or
// two.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/clock.h"
#include "core/base/round_trip_time.h"
#include "core/config/config_root.h"
#include "core/json/values.h"
#include "core/process/process_runner.h"
#include "core/recording/hook_spool.h"
#include "core/workspace/workspace_span_store.h"
#include "core/workspace/workspace_spool.h"
#include "tests/support/daemon_process.h"
#include "tests/support/debug_ticks.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

constexpr std::string_view kRoute = "/hooks/workspace-changes";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class WorkspaceSpoolDaemonTest : public testing_support::ScratchDirTest {
 protected:
  ConfigRoot Config() const { return ConfigRoot((root_ / "config").string()); }

  // A daemon named `name` that signs in to `server` and ticks its drain
  // every two seconds.
  testing_support::DaemonProcessOptions DrainingDaemon(test_server::TestHubServer& server,
                                                       const std::string& name) const {
    server.auth().AcceptClientCredentials("machine-" + name, "secret-" + name);
    return testing_support::DrainingDaemonOptions(root_, server.base_url(), name);
  }

  // Spools the changes of span `span` of `session` and answers its file.
  fs::path SpoolSpan(const WorkspaceSpool& spool, const std::string& session, uint8_t span) const {
    json::Guid id;
    id.bytes[0] = 0x5a;
    id.bytes[15] = span;
    const json::DateTimeOffset now = json::DateTimeOffset::FromSystemTime(SystemClock().UtcNow());
    const WorkspaceChangesRequest request{
        .session_id = session,
        .span_id = id,
        .repo_root = (root_ / "repo").string(),
        .span_opened_at = now,
        .observed_at = now,
        .changes = std::vector<WorkspaceChange>{{"a.txt", "create"}, {"b.txt", "edit"}, {"c.txt", "delete"}},
        .truncated = false};
    EXPECT_TRUE(spool.Write(request));
    return fs::path(*spool.SessionDir(session)) / WorkspaceSpool::FileName(id);
  }

  static std::vector<test_server::IngestRequest> WorkspacePosts(test_server::TestHubServer& server) {
    std::vector<test_server::IngestRequest> posts;
    for (const test_server::IngestRequest& request : server.transcript_ingest().Requests()) {
      if (request.method == "POST" && request.path == kRoute) posts.push_back(request);
    }
    return posts;
  }

  static void Stop(DaemonProcess& daemon) {
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
  }
};

// The server's answer to the upload (and to the probe of the route that a
// 404 sends) settles the spooled file.
TEST_F(WorkspaceSpoolDaemonTest, TheServersAnswerSettlesASpooledSpan) {
  // Three daemons in turn, each waiting for its first tick within a minute.
  if (std::string unavailable = testing_support::DebugTicksUnavailable(); !unavailable.empty()) {
    GTEST_SKIP() << unavailable;
  }
  struct Case {
    std::string name;
    int post;
    int probe;
    std::vector<std::string> requests;
    bool file_stays;
  };
  const std::string post = "POST " + std::string(kRoute);
  const std::string get = "GET " + std::string(kRoute);
  for (const Case& c : std::vector<Case>{{"accepted", 200, 405, {post}, false},
                                         {"route there", 404, 204, {post, get}, false},
                                         {"unavailable", 503, 405, {post}, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "config");
    fs::create_directories(root_ / "home");
    test_server::TestHubServer server;
    ASSERT_TRUE(server.Start());
    server.transcript_ingest().SetHookReply(std::string(kRoute), c.post);
    server.transcript_ingest().SetProbeReply(std::string(kRoute), c.probe);
    const WorkspaceSpool spool(Config(), server.base_url(), SystemClock(), SystemAtomicWriteCalls());
    const fs::path file = SpoolSpan(spool, "sess-ws", 1);
    const std::string text = ReadText(file);

    DaemonProcess daemon(DrainingDaemon(server, "ws"));
    const fs::path last_drain = fs::path(spool.Root()) / ".last-drain";
    ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(last_drain); }, std::chrono::seconds(60)))
        << daemon.Text();
    std::vector<std::string> requests;
    for (const test_server::IngestRequest& request : server.transcript_ingest().Requests()) {
      if (request.path == kRoute) requests.push_back(request.method + " " + request.path);
    }
    EXPECT_EQ(requests, c.requests);
    const std::vector<test_server::IngestRequest> posts = WorkspacePosts(server);
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts[0].body, text);
    EXPECT_EQ(posts[0].content_type, "application/json; charset=utf-8");
    EXPECT_EQ(fs::exists(file), c.file_stays);
    EXPECT_FALSE(fs::exists(fs::path(spool.Root()) / ".route-missing-until"));
    Stop(daemon);
  }
}

// 404 to the upload and to the probe: the spool pauses for a day, and a
// daemon started again posts nothing (two later ticks deliver hook posts
// meanwhile, so the drain loop ran past its workspace step).
TEST_F(WorkspaceSpoolDaemonTest, AMissingRoutePausesTheSpoolForADayAcrossARestart) {
  // Three ticks in turn, each within a minute.
  if (std::string unavailable = testing_support::DebugTicksUnavailable(); !unavailable.empty()) {
    GTEST_SKIP() << unavailable;
  }
  fs::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.transcript_ingest().SetHookReply(std::string(kRoute), 404);
  server.transcript_ingest().SetProbeReply(std::string(kRoute), 404);
  const WorkspaceSpool spool(Config(), server.base_url(), SystemClock(), SystemAtomicWriteCalls());
  const fs::path file = SpoolSpan(spool, "sess-ws", 1);
  const fs::path marker = fs::path(spool.Root()) / ".route-missing-until";
  {
    DaemonProcess daemon(DrainingDaemon(server, "ws"));
    ASSERT_TRUE(testing_support::WaitUntil([&] { return fs::exists(marker); }, std::chrono::seconds(60)))
        << daemon.Text();
    Stop(daemon);
  }
  const std::optional<json::DateTimeOffset> until = json::DateTimeOffset::Parse(ReadText(marker));
  ASSERT_TRUE(until) << ReadText(marker);
  const auto ahead = std::chrono::nanoseconds(
      until->ToUnixNanos() - json::DateTimeOffset::FromSystemTime(SystemClock().UtcNow()).ToUnixNanos());
  EXPECT_GT(ahead, std::chrono::hours(23));
  EXPECT_LE(ahead, std::chrono::hours(24));
  EXPECT_EQ(WorkspacePosts(server).size(), 1u);
  EXPECT_TRUE(fs::exists(file));

  // Without the pacing marker only the pause holds the next drain back.
  fs::remove(fs::path(spool.Root()) / ".last-drain");
  const HookSpool hooks(Config(), SystemClock(), server.base_url(), SystemAtomicWriteCalls());
  DaemonProcess daemon(DrainingDaemon(server, "ws"));
  for (const std::string session : {"sess-tick-1", "sess-tick-2"}) {
    ASSERT_TRUE(hooks.Append(session, "session-start", R"({"session_id":")" + session + R"("})"));
    ASSERT_TRUE(testing_support::WaitUntil([&] { return !hooks.HasBacklog(session); }, std::chrono::seconds(60)))
        << daemon.Text();
  }
  EXPECT_EQ(WorkspacePosts(server).size(), 1u);
  EXPECT_TRUE(fs::exists(file));
  Stop(daemon);
}

// Two daemons over one configuration root share the spool's lease: each
// spooled span is posted once.
TEST_F(WorkspaceSpoolDaemonTest, TwoDaemonsPostEachSpooledSpanOnce) {
  fs::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  const WorkspaceSpool spool(Config(), server.base_url(), SystemClock(), SystemAtomicWriteCalls());
  std::vector<fs::path> files;
  for (uint8_t span = 1; span <= 6; ++span) files.push_back(SpoolSpan(spool, "sess-" + std::to_string(span % 2), span));

  DaemonProcess a(DrainingDaemon(server, "a"));
  DaemonProcess b(DrainingDaemon(server, "b"));
  // One tick: two seconds here, a minute on a release build.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !spool.HasPending(); }, std::chrono::seconds(90)))
      << a.Text() << b.Text();
  const std::vector<test_server::IngestRequest> posts = WorkspacePosts(server);
  std::multiset<std::string> bodies;
  for (const test_server::IngestRequest& post : posts) bodies.insert(post.body);
  EXPECT_EQ(posts.size(), files.size());
  EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()).size(), files.size());
  Stop(a);
  Stop(b);
}

// A span over a real repository, closed by the span store over the same
// configuration root as the daemon (as the session end does), reaches the
// server through the daemon's drain: a committed create, an edit, a stashed
// change and a rename with its old path deleted, sorted; the span directory
// is gone.
TEST_F(WorkspaceSpoolDaemonTest, AClosedSpanOfARealRepositoryReachesTheServer) {
  fs::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  testing_support::GitSandbox git;
  const fs::path repo = git.InitRepo("repo");
  git.WriteFile(repo / "old.txt", "a text long enough to be found as a rename\n");
  git.WriteFile(repo / "stashed.txt", "1\n");
  git.Git(repo, {"add", "-A"});
  git.Git(repo, {"commit", "-q", "-m", "base"});

  ProcessRunner processes;
  GitRunner runner(processes, SystemClock());
  const WorkspaceGit workspace_git(runner);
  const WorkspaceSnapshotter snapshotter(workspace_git);
  const WorkspaceSpool spool(Config(), server.base_url(), SystemClock(), SystemAtomicWriteCalls());
  const WorkspaceSpanStore store(WorkspaceSpanStore::SpansRoot(Config(), server.base_url()), spool, snapshotter,
                                 SystemClock());
  json::Guid id;
  id.bytes[0] = 0x5b;
  const WorkspaceSpan span{
      .span_id = id,
      .session_id = "sess-real",
      .repo_root = repo.string(),
      .opened_at = json::DateTimeOffset::FromSystemTime(SystemClock().UtcNow()),
      .snapshot = testing_support::RunAwaitable(snapshotter.TakeAsync(repo.string(), std::chrono::seconds(30))),
      .run = std::nullopt};
  const fs::path session_dir = *store.SessionDir("sess-real");
  git.WriteFile(session_dir / "opened.json", *json::Write(span));

  git.WriteFile(repo / "src/made.cc", "int x;\n");
  git.Git(repo, {"add", "-A"});
  git.Git(repo, {"commit", "-q", "-m", "made"});
  git.WriteFile(repo / "stashed.txt", "2\n");
  git.Git(repo, {"stash", "-q"});
  git.Git(repo, {"mv", "old.txt", "new.txt"});
  git.WriteFile(repo / "README", "edited\n");
  testing_support::RunAwaitable(store.EndSessionAsync("sess-real", std::chrono::seconds(3), std::nullopt));
  EXPECT_FALSE(fs::exists(session_dir));
  ASSERT_TRUE(spool.HasPending());

  DaemonProcess daemon(DrainingDaemon(server, "ws"));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !spool.HasPending(); }, std::chrono::seconds(90)))
      << daemon.Text();
  const std::vector<test_server::IngestRequest> posts = WorkspacePosts(server);
  ASSERT_EQ(posts.size(), 1u);
  Result<WorkspaceChangesRequest> posted = json::Read<WorkspaceChangesRequest>(posts[0].body);
  ASSERT_TRUE(posted.has_value()) << posts[0].body;
  EXPECT_EQ(posted->session_id, "sess-real");
  EXPECT_EQ(posted->span_id, id);
  EXPECT_EQ(posted->changes, (std::vector<WorkspaceChange>{{"README", "edit"},
                                                           {"new.txt", "edit"},
                                                           {"old.txt", "delete"},
                                                           {"src/made.cc", "create"},
                                                           {"stashed.txt", "edit"}}));
  Stop(daemon);
}

// The daemon closes a Copilot session's span itself: a span file over a real
// repository and a delivered span-close marker in the watcher directory give
// an uploaded change set with the committed create, the edit, the stashed
// change and the rename; the span directory and the marker go.
TEST_F(WorkspaceSpoolDaemonTest, ADeliveredCopilotEndClosesItsSpanInTheDaemon) {
  fs::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  testing_support::GitSandbox git;
  const fs::path repo = git.InitRepo("repo");
  git.WriteFile(repo / "old.txt", "a text long enough to be found as a rename\n");
  git.WriteFile(repo / "stashed.txt", "1\n");
  git.Git(repo, {"add", "-A"});
  git.Git(repo, {"commit", "-q", "-m", "base"});

  ProcessRunner processes;
  GitRunner runner(processes, SystemClock());
  const WorkspaceGit workspace_git(runner);
  const WorkspaceSnapshotter snapshotter(workspace_git);
  const WorkspaceSpool spool(Config(), server.base_url(), SystemClock(), SystemAtomicWriteCalls());
  const WorkspaceSpanStore store(WorkspaceSpanStore::SpansRoot(Config(), server.base_url()), spool, snapshotter,
                                 SystemClock());
  const std::string session = "sess-copilot";
  json::Guid id;
  id.bytes[0] = 0x5c;
  const WorkspaceSpan span{
      .span_id = id,
      .session_id = session,
      .repo_root = repo.string(),
      .opened_at = json::DateTimeOffset::FromSystemTime(SystemClock().UtcNow()),
      .snapshot = testing_support::RunAwaitable(snapshotter.TakeAsync(repo.string(), std::chrono::seconds(30))),
      .run = std::nullopt};
  const fs::path session_dir = *store.SessionDir(session);
  git.WriteFile(session_dir / "opened.json", *json::Write(span));

  git.WriteFile(repo / "src/made.cc", "int x;\n");
  git.Git(repo, {"add", "-A"});
  git.Git(repo, {"commit", "-q", "-m", "made"});
  git.WriteFile(repo / "stashed.txt", "2\n");
  git.Git(repo, {"stash", "-q"});
  git.Git(repo, {"mv", "old.txt", "new.txt"});
  git.WriteFile(repo / "README", "edited\n");
  const fs::path watchers = root_ / "watchers";
  const fs::path marker = watchers / (session + ".span-close-pending");
  git.WriteFile(marker, R"({"server":")" + server.base_url() + R"(","end":"{}","delivered":true,"recorded_at":")" +
                            FormatRoundTripUtc(SystemClock().UtcNow() + std::chrono::seconds(1)) +
                            R"(","run_id":null})");

  testing_support::DaemonProcessOptions options = DrainingDaemon(server, "ws");
  options.env["DRAV_WATCHER_DIR"] = watchers.string();
  DaemonProcess daemon(options);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !WorkspacePosts(server).empty(); }, std::chrono::seconds(90)))
      << daemon.Text();
  const std::vector<test_server::IngestRequest> posts = WorkspacePosts(server);
  ASSERT_EQ(posts.size(), 1u);
  Result<WorkspaceChangesRequest> posted = json::Read<WorkspaceChangesRequest>(posts[0].body);
  ASSERT_TRUE(posted.has_value()) << posts[0].body;
  EXPECT_EQ(posted->session_id, session);
  EXPECT_EQ(posted->span_id, id);
  EXPECT_EQ(posted->changes, (std::vector<WorkspaceChange>{{"README", "edit"},
                                                           {"new.txt", "edit"},
                                                           {"old.txt", "delete"},
                                                           {"src/made.cc", "create"},
                                                           {"stashed.txt", "edit"}}));
  EXPECT_FALSE(fs::exists(session_dir));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !fs::exists(marker); })) << daemon.Text();
  Stop(daemon);
}

}  // namespace
}  // namespace drav
