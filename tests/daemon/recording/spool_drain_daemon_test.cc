// The spools reach the server through the built daemon: what a hook handler
// and a recorder left on disk before the daemon started is posted on the
// drain loop's first tick (two seconds after the start here, a minute
// outside the tests), in the session's order; a session whose end went out earlier gets its leftover transcript
// reported with the command that sends it; Cursor's quarantine and barrier
// markers keep a session's spooled lines back; a what's-done summary the
// server asks for at a spooled session end starts the command-line tool,
// found on the login shell's PATH. A release build ignores the
// shortened tick and drains once a minute: the tests that wait for a few
// ticks in turn skip there, the others take a minute or two.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/fs/watcher_heartbeat.h"
#include "core/json/values.h"
#include "core/recording/hook_spool.h"
#include "core/recording/transcript_spool.h"
#include "recording/vendor_markers.h"
#include "tests/support/daemon_process.h"
#include "tests/support/debug_ticks.h"
#include "tests/support/flock_holder.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;

class SpoolDrainDaemonTest : public testing_support::ScratchDirTest {
 protected:
  // A daemon named `name` that signs in to `server` as "machine-<name>" and
  // ticks its drain every two seconds. Spools are posted only with usable
  // credentials.
  testing_support::DaemonProcessOptions DrainingDaemon(const test_server::TestHubServer& server,
                                                       const std::string& name) const {
    return testing_support::DrainingDaemonOptions(root_, server.base_url(), name);
  }
};

// A Codex session end handed over ten minutes ago that no recorder claimed:
// each tick moves such an end into the hook spool, so its file going away
// shows that a tick ran.
std::filesystem::path ParkOldHandedEnd(const std::filesystem::path& root, const std::string& session_id) {
  const std::filesystem::path watchers = root / "config" / "watchers";
  std::filesystem::create_directories(watchers);
  const std::filesystem::path path = watchers / (session_id + ".t-end-requested");
  std::ofstream(path) << R"({"session_id":")" << session_id << R"(","drav_handoff":{"vendor":"codex"}})";
  const auto ten_minutes_ago =
      std::chrono::duration_cast<std::chrono::seconds>(SystemClock().UtcNow().time_since_epoch()).count() - 600;
  const timespec times[2] = {{ten_minutes_ago, 0}, {ten_minutes_ago, 0}};
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  return path;
}

// A damaged line among a session's spooled hooks is dropped with one
// warning that says how many records and bytes went; the entries around it
// are posted in order.
TEST_F(SpoolDrainDaemonTest, ADamagedSpoolLineIsReportedOnceAndTheRestPosted) {
  std::filesystem::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.auth().AcceptClientCredentials("machine-damaged-spool", "secret-damaged-spool");
  const HookSpool hooks(ConfigRoot((root_ / "config").string()), SystemClock(), server.base_url(),
                        SystemAtomicWriteCalls());
  ASSERT_TRUE(hooks.Append("d1", "session-start", R"({"session_id":"d1"})"));
  const std::string damaged = "{\"route\":\"user-pro";
  {
    std::ofstream live(*hooks.LivePathFor("d1"), std::ios::app);
    live << damaged << "\n";
  }
  ASSERT_TRUE(hooks.Append("d1", "user-prompt", R"({"session_id":"d1","prompt":"hi"})"));

  DaemonProcess daemon(DrainingDaemon(server, "damaged-spool"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'damaged-spool'")) << daemon.Text();
  const auto posted = [&] {
    std::vector<std::string> paths;
    for (const test_server::IngestRequest& request : server.transcript_ingest().Requests()) {
      if (request.body.find("\"session_id\":\"d1\"") != std::string::npos) paths.push_back(request.path);
    }
    return paths;
  };
  ASSERT_TRUE(testing_support::WaitUntil([&] { return posted().size() >= 2; }, std::chrono::seconds(90)))
      << daemon.Text();
  EXPECT_EQ(posted(), (std::vector<std::string>{"/hooks/session-start", "/hooks/user-prompt"}));
  const std::string report =
      "dropped 1 record(s), " + std::to_string(damaged.size() + 1) + " byte(s): a line does not read as a spool entry";
  ASSERT_TRUE(daemon.WaitForLine(report)) << daemon.Text();
  const std::string text = daemon.Text();
  EXPECT_EQ(text.find(report), text.rfind(report)) << text;
}

TEST_F(SpoolDrainDaemonTest, SpooledHooksAndTranscriptReachTheServerInOrder) {
  std::filesystem::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.auth().AcceptClientCredentials("machine-spools", "secret-spools");
  const ConfigRoot config((root_ / "config").string());
  const HookSpool hooks(config, SystemClock(), server.base_url(), SystemAtomicWriteCalls());
  const TranscriptSpool transcripts(SpoolPartition::Server(config.Path("transcript-spool"), server.base_url()),
                                    SystemClock(), TranscriptSpool::StandardErrorSink(), SystemAtomicWriteCalls());
  const std::string end = R"({"session_id":"s1","agent_host_id":"host-1","daemon_epoch":"e-1"})";
  ASSERT_TRUE(hooks.Append("s1", "session-start", R"({"session_id":"s1"})"));
  ASSERT_TRUE(hooks.Append("s1", "user-prompt", R"({"session_id":"s1","prompt":"hi"})"));
  const std::string batch = TranscriptSpool::BuildTranscriptSpoolBatch(
      "s1", std::nullopt, "codex", {R"({"type":"message"})"}, {0}, std::nullopt, false, std::nullopt);
  ASSERT_EQ(transcripts.Append("s1", batch), TranscriptAppendResult::kAppended);
  // An entry whose route would leave /hooks/ is dropped, never posted.
  ASSERT_TRUE(hooks.Append("s1", "../x", R"({"session_id":"s1"})"));
  ASSERT_TRUE(hooks.Append("s1", "session-end/claude", end));
  // s2 ended earlier; its leftover transcript is reported, not posted.
  hooks.Markers().MarkEnded("s2", R"({"session_id":"s2"})");
  ASSERT_EQ(transcripts.Append("s2", TranscriptSpool::BuildTranscriptSpoolBatch(
                                         "s2", std::nullopt, "codex", {"{}"}, {3}, std::nullopt, false, std::nullopt)),
            TranscriptAppendResult::kAppended);
  // s3's transcript is refused with 503: its end waits for it.
  server.transcript_ingest().SetSessionReply(std::string(test_server::kRawTranscriptPath), "s3", 503);
  ASSERT_TRUE(hooks.Append("s3", "session-start", R"({"session_id":"s3"})"));
  ASSERT_EQ(transcripts.Append(
                "s3", TranscriptSpool::BuildTranscriptSpoolBatch("s3", std::nullopt, "codex", {R"({"type":"message"})"},
                                                                 {0}, std::nullopt, false, std::nullopt)),
            TranscriptAppendResult::kAppended);
  ASSERT_TRUE(hooks.Append("s3", "session-end/claude", R"({"session_id":"s3"})"));

  DaemonProcess daemon(DrainingDaemon(server, "spools"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'spools'")) << daemon.Text();
  const auto of_session = [&](const std::string& session_id) {
    std::vector<test_server::IngestRequest> posts;
    for (const test_server::IngestRequest& request : server.transcript_ingest().Requests()) {
      if (request.body.find("\"session_id\":\"" + session_id + "\"") != std::string::npos) posts.push_back(request);
    }
    return posts;
  };
  const auto targets = [](const std::vector<test_server::IngestRequest>& requests) {
    std::vector<std::string> posts;
    for (const test_server::IngestRequest& request : requests) posts.push_back(request.method + " " + request.path);
    return posts;
  };
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return hooks.Markers().IsMarkedEnded("s1") && of_session("s3").size() >= 2; }, std::chrono::seconds(90)))
      << daemon.Text();

  const std::vector<test_server::IngestRequest> requests = of_session("s1");
  EXPECT_EQ(targets(requests), (std::vector<std::string>{"POST /hooks/session-start", "POST /hooks/user-prompt",
                                                         "POST /hooks/transcript", "POST /hooks/session-end/claude"}));
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].body, batch);
  EXPECT_EQ(requests[3].body, end);
  // The 503 stops s3's drain for the pass: its end stays spooled behind its
  // transcript, and s3 is not marked ended.
  EXPECT_EQ(targets(of_session("s3")),
            (std::vector<std::string>{"POST /hooks/session-start", "POST /hooks/transcript"}));
  EXPECT_FALSE(hooks.Markers().IsMarkedEnded("s3"));
  EXPECT_TRUE(hooks.HasBacklog("s3"));
  EXPECT_TRUE(transcripts.HasBacklog("s3"));
  EXPECT_EQ(hooks.Markers().EndedRun("s1"), (SpoolRunIdentity{"host-1", "e-1"}));
  EXPECT_FALSE(hooks.HasBacklog("s1"));
  EXPECT_TRUE(daemon.WaitForLine("names the route ../x, which is no hook route; dropping it")) << daemon.Text();
  EXPECT_TRUE(
      daemon.WaitForLine("Part of a session's transcript was not sent; to send it, run: drav import --session s2"))
      << daemon.Text();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

// Transcript lines that Cursor recorders left in the spool, under the marker
// files they keep beside it: an unmarked session's lines are posted; a
// quarantined session's (its transcript was found rewritten) are dropped and
// never posted; a session behind a barrier younger than a minute keeps its
// lines through later ticks and sends them once the barrier is older.
TEST_F(SpoolDrainDaemonTest, CursorQuarantineDropsASessionsSpooledLinesAndABarrierHoldsThem) {
  // Three ticks in turn, each within 90 s.
  if (std::string unavailable = testing_support::DebugTicksUnavailable(); !unavailable.empty()) {
    GTEST_SKIP() << unavailable;
  }
  std::filesystem::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.auth().AcceptClientCredentials("machine-cursor", "secret-cursor");
  const ConfigRoot config((root_ / "config").string());
  const TranscriptSpool transcripts(SpoolPartition::Server(config.Path("transcript-spool"), server.base_url()),
                                    SystemClock(), TranscriptSpool::StandardErrorSink(), SystemAtomicWriteCalls());
  std::map<std::string, std::string> batches;
  for (const std::string session_id : {"cur-plain", "cur-quarantined", "cur-barrier"}) {
    batches[session_id] = TranscriptSpool::BuildTranscriptSpoolBatch(session_id, std::nullopt, "cursor",
                                                                     {R"({"role":"user","message":{"content":"hi"}})"},
                                                                     {0}, std::nullopt, false, std::nullopt);
    ASSERT_EQ(transcripts.Append(session_id, batches[session_id]), TranscriptAppendResult::kAppended);
  }
  testing_support::LineLog marker_failures;
  const CursorMarkers markers(config, SystemClock(), marker_failures);
  markers.Quarantine("cur-quarantined", "transcript shrank below the acknowledged cursor");
  ASSERT_TRUE(markers.IsQuarantined("cur-quarantined")) << testing::PrintToString(marker_failures.Lines());
  const std::string barrier = config.Path({CursorMarkers::kBarrierFolder, "cur-barrier.json"});
  ASSERT_TRUE(WatcherHeartbeat::Touch(barrier, json::DateTimeOffset::FromSystemTime(SystemClock().UtcNow())));

  DaemonProcess daemon(DrainingDaemon(server, "cursor"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'cursor'")) << daemon.Text();
  const auto posts_of = [&](const std::string& session_id) {
    std::vector<std::string> bodies;
    for (const test_server::IngestRequest& request : server.transcript_ingest().Requests()) {
      if (request.path == "/hooks/transcript" &&
          request.body.find("\"session_id\":\"" + session_id + "\"") != std::string::npos) {
        bodies.push_back(request.body);
      }
    }
    return bodies;
  };
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] { return !posts_of("cur-plain").empty() && !transcripts.HasBacklog("cur-quarantined"); },
      std::chrono::seconds(90)))
      << daemon.Text();
  // A tick that started after that pass has run to its end.
  const std::filesystem::path later_tick = ParkOldHandedEnd(root_, "sess-later-tick");
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return !std::filesystem::exists(later_tick); }, std::chrono::seconds(90)))
      << daemon.Text();
  EXPECT_EQ(posts_of("cur-plain"), std::vector<std::string>{batches["cur-plain"]});
  EXPECT_EQ(posts_of("cur-quarantined"), std::vector<std::string>{});
  EXPECT_TRUE(markers.IsQuarantined("cur-quarantined"));
  EXPECT_EQ(posts_of("cur-barrier"), std::vector<std::string>{});
  EXPECT_TRUE(transcripts.HasBacklog("cur-barrier"));

  // The barrier is now older than a minute.
  ASSERT_TRUE(WatcherHeartbeat::Touch(
      barrier, json::DateTimeOffset::FromSystemTime(SystemClock().UtcNow() - std::chrono::minutes(2))));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !posts_of("cur-barrier").empty(); }, std::chrono::seconds(90)))
      << daemon.Text();
  EXPECT_EQ(posts_of("cur-barrier"), std::vector<std::string>{batches["cur-barrier"]});
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !transcripts.HasBacklog("cur-barrier"); })) << daemon.Text();
  EXPECT_EQ(posts_of("cur-quarantined"), std::vector<std::string>{});

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

// A session end a Codex hook handed over ten minutes ago, which no recorder
// claimed, goes out on the first tick as the hook's own post; one handed
// over a moment ago stays for its recorder.
TEST_F(SpoolDrainDaemonTest, HandedSessionEndsNobodyClaimedAreSpooledAndPosted) {
  std::filesystem::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.auth().AcceptClientCredentials("machine-handed", "secret-handed");
  const std::filesystem::path watchers = root_ / "config" / "watchers";
  std::filesystem::create_directories(watchers);
  const std::filesystem::path old_end = watchers / "sess-old.t-end-requested";
  const std::filesystem::path fresh_end = watchers / "sess-fresh.t-end-requested";
  std::ofstream(old_end) << R"({"session_id":"sess-old","reason":"exit","drav_handoff":{"vendor":"codex"}})";
  std::ofstream(fresh_end) << R"({"session_id":"sess-fresh","drav_handoff":{"vendor":"codex"}})";
  const auto ten_minutes_ago =
      std::chrono::duration_cast<std::chrono::seconds>(SystemClock().UtcNow().time_since_epoch()).count() - 600;
  const timespec times[2] = {{ten_minutes_ago, 0}, {ten_minutes_ago, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old_end.c_str(), times, 0), 0);

  DaemonProcess daemon(DrainingDaemon(server, "handed"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'handed'")) << daemon.Text();
  const auto posted = [&] {
    for (const test_server::IngestRequest& request : server.transcript_ingest().Requests()) {
      if (request.path == "/hooks/session-end/codex") return true;
    }
    return false;
  };
  ASSERT_TRUE(testing_support::WaitUntil(posted, std::chrono::seconds(90))) << daemon.Text();
  std::vector<test_server::IngestRequest> ends;
  for (const test_server::IngestRequest& request : server.transcript_ingest().Requests()) {
    if (request.path.rfind("/hooks/session-end/", 0) == 0) ends.push_back(request);
  }
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].method, "POST");
  EXPECT_EQ(
      ends[0].body,
      R"({"session_id":"sess-old","reason":"exit","transcript_path":"","cwd":"","hook_event_name":"SessionEnd"})");
  EXPECT_FALSE(std::filesystem::exists(old_end));
  EXPECT_TRUE(std::filesystem::exists(fresh_end));

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

// Another process holding the drain lease (as `flock -n .drain-lease sleep
// 300` would) keeps every spooled entry where it is. Two ticks pass (each
// moves a parked handed end into the hook spool, which shows that it ran, so
// the first tick's pass is over once the second end is moved) and the server
// has seen no post at all.
TEST_F(SpoolDrainDaemonTest, ADrainLeaseHeldByAnotherProcessBlocksEveryPost) {
  std::filesystem::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.auth().AcceptClientCredentials("machine-lease", "secret-lease");
  const ConfigRoot config((root_ / "config").string());
  const HookSpool hooks(config, SystemClock(), server.base_url(), SystemAtomicWriteCalls());
  ASSERT_TRUE(hooks.Append("s1", "session-start", R"({"session_id":"s1"})"));
  ASSERT_TRUE(hooks.Append("s1", "session-end/claude", R"({"session_id":"s1"})"));
  std::filesystem::create_directories(hooks.Partition().directory);
  testing_support::FlockHolder lease((std::filesystem::path(hooks.Partition().directory) / ".drain-lease").string());
  const auto park_old_end = [&](const std::string& session_id) { return ParkOldHandedEnd(root_, session_id); };
  const std::filesystem::path first_end = park_old_end("sess-tick-1");

  DaemonProcess daemon(DrainingDaemon(server, "lease"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'lease'")) << daemon.Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !std::filesystem::exists(first_end); }, std::chrono::seconds(90)))
      << daemon.Text();
  const std::filesystem::path second_end = park_old_end("sess-tick-2");
  ASSERT_TRUE(
      testing_support::WaitUntil([&] { return !std::filesystem::exists(second_end); }, std::chrono::seconds(90)))
      << daemon.Text();

  EXPECT_EQ(server.transcript_ingest().Targets(), std::vector<std::string>{});
  EXPECT_TRUE(hooks.HasBacklog("s1"));
  EXPECT_FALSE(hooks.Markers().IsMarkedEnded("s1"));
  EXPECT_TRUE(hooks.HasBacklog("sess-tick-1"));

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

// The server asks for a what's-done summary when a spooled session end
// reaches it: with no tool beside the daemon, the drain starts the one on
// the login shell's PATH (the daemon's own PATH lacks it).
TEST_F(SpoolDrainDaemonTest, AWhatsDoneSummaryTheServerAsksForStartsTheToolOnTheLoginShellsPath) {
  const std::filesystem::path bin = root_ / "login-bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(root_ / "home");
  {
    std::ofstream tool(bin / "drav");
    tool << "#!/bin/sh\necho \"$@\" >> '" << (root_ / "tool.args").string() << "'\n";
  }
  std::filesystem::permissions(bin / "drav", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  std::ofstream(root_ / "home" / ".profile")
      << "PATH='" << bin.string() << ":" << (path ? path : "/usr/bin:/bin") << "'\nexport PATH\n";
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  server.auth().AcceptClientCredentials("machine-summaries", "secret-summaries");
  server.transcript_ingest().SetHookReply("/hooks/session-end/claude", 200, R"({"generate_whats_done":true})");
  const ConfigRoot config((root_ / "config").string());
  const HookSpool hooks(config, SystemClock(), server.base_url(), SystemAtomicWriteCalls());
  ASSERT_TRUE(hooks.Append("s-sum", "session-start", R"({"session_id":"s-sum"})"));
  ASSERT_TRUE(hooks.Append("s-sum", "session-end/claude", R"({"session_id":"s-sum"})"));

  DaemonProcess daemon(DrainingDaemon(server, "summaries"));
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'summaries'")) << daemon.Text();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return std::filesystem::exists(root_ / "tool.args"); },
                                         std::chrono::seconds(150)))
      << daemon.Text();
  std::ifstream args(root_ / "tool.args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "generate-whats-done s-sum");
  EXPECT_EQ(daemon.Text().find("Starting the CLI's generate-whats-done"), std::string::npos) << daemon.Text();

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
