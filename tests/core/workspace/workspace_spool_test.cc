/*
 * Checks the on-disk spool of change requests and its upload to a test server. Spool writes
 * requests as one file each and dates them a minute apart, and Drain or DrainIfDue then posts
 * them, oldest first, while the test looks at the requests received, the files left and the marker
 * files in the spool's root. Those markers carry state from one drain to the next: the lease, the
 * time of the last drain, the pause after a missing route and the posts without an answer. The
 * clock is moved by hand, so pauses and pacing are tested without waiting.
 */
#include "core/workspace/workspace_spool.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/harness/disabled_sessions.h"
#include "core/http/curl_transport.h"
#include "core/recording/spool_drain_lease.h"
#include "tests/support/flock_holder.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using test_server::IngestRequest;
using test_server::TestHubServer;

constexpr std::string_view kRoute = "/hooks/workspace-changes";

// 2026-12-30T08:00:00Z.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1798617600)};

// The file name is the id without dashes: SpanId(7) gives ab000000000000000000000000000007.json.
json::Guid SpanId(uint8_t last) {
  json::Guid id;
  id.bytes[0] = 0xab;
  id.bytes[15] = last;
  return id;
}

// The path is a parameter because its length sets the size of the file, which the test of the
// session cap needs. All times are fixed, so equal arguments give equal requests.
WorkspaceChangesRequest Request(std::string session, uint8_t span, std::string path = "src/a.cc") {
  return {.session_id = std::move(session),
          .span_id = SpanId(span),
          .repo_root = "/work/repo",
          .span_opened_at = json::DateTimeOffset::FromSystemTime(kNow - std::chrono::minutes(5)),
          .observed_at = json::DateTimeOffset::FromSystemTime(kNow),
          .changes = std::vector<WorkspaceChange>{{std::move(path), "edit"}},
          .truncated = false};
}

// Sets a file's last-write time, so that the spool's order is the test's.
void SetWrittenAt(const fs::path& path, std::chrono::system_clock::time_point at) {
  // Whole seconds are enough, as the files of a test are dated at least a minute apart.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The clock starts at kNow, the moment from which the files' write times and the expected dates
// are reckoned.
class WorkspaceSpoolTest : public testing_support::ScratchDirTest {
 protected:
  WorkspaceSpoolTest() : clock_(kNow) {}

  ConfigRoot Root() const { return ConfigRoot((root_ / "config").string()); }

  // Spools `requests` with last-write times a minute apart, the first oldest.
  std::vector<fs::path> Spool(const WorkspaceSpool& spool, const std::vector<WorkspaceChangesRequest>& requests) {
    // Paths come back in the order of the requests, so index 0 is the oldest file.
    std::vector<fs::path> paths;
    for (size_t i = 0; i < requests.size(); ++i) {
      // A non-fatal check, because ASSERT needs a function that returns nothing.
      EXPECT_TRUE(spool.Write(requests[i]));
      paths.push_back(fs::path(*spool.SessionDir(*requests[i].session_id)) /
                      WorkspaceSpool::FileName(requests[i].span_id));
      // This has to follow the write, which sets a time of its own. With kNow at 08:00 the first
      // file is dated 07:00, the second 07:01 and so on.
      SetWrittenAt(paths.back(), kNow - std::chrono::hours(1) + std::chrono::minutes(i));
    }
    return paths;
  }

  // The transport works on io_, the loop that the drain helpers run, so its transfers make
  // progress while a drain is awaited.
  HttpClient Client() { return HttpClient("workspace", std::make_shared<CurlTransport>(io_, TransportOptions{})); }

  // By default no session is skipped.
  WorkspaceDrainStop Drain(
      const WorkspaceSpool& spool, const std::string& url, std::chrono::nanoseconds budget = std::chrono::seconds(3),
      WorkspaceSessionSkip skip = [](std::string_view) { return false; }) {
    return testing_support::RunOnLoop(io_, spool.DrainAsync(Client(), url, budget, {}, std::move(skip)));
  }

  // Returns two things: whether a drain was run at all, and how it stopped.
  WorkspaceDrainRun DrainIfDue(const WorkspaceSpool& spool, const std::string& url) {
    return testing_support::RunOnLoop(
        io_, spool.DrainIfDueAsync(Client(), url, std::chrono::seconds(3), {}, [](std::string_view) { return false; }));
  }

  static std::vector<IngestRequest> Requests(TestHubServer& server) { return server.transcript_ingest().Requests(); }
  // The method is kept with the path because uploads and probes go to the same route and differ
  // only in that.
  static std::vector<std::string> Targets(TestHubServer& server) {
    std::vector<std::string> targets;
    for (const IngestRequest& request : Requests(server)) targets.push_back(request.method + " " + request.path);
    return targets;
  }
  // A server that answers `post` to every upload and `probe` to every probe.
  static std::unique_ptr<TestHubServer> Server(int post = 200, int probe = 405) {
    // On the heap, so that the running server keeps its address when it is handed to the test.
    auto server = std::make_unique<TestHubServer>();
    EXPECT_TRUE(server->Start());
    server->transcript_ingest().SetHookReply(std::string(kRoute), post);
    server->transcript_ingest().SetProbeReply(std::string(kRoute), probe);
    return server;
  }

  boost::asio::io_context io_;
  testing_support::ManualClock clock_;
};

TEST_F(WorkspaceSpoolTest, FilesAreCompactCamelCaseJsonNamedBySpan) {
  const WorkspaceSpool spool(Root(), "http://server.test", clock_, SystemAtomicWriteCalls());
  WorkspaceChangesRequest request = Request("s-1", 7);
  // A value that is not set is written as null and not left out, as the expected text below shows.
  request.repo_root = std::nullopt;
  ASSERT_TRUE(spool.Write(request));
  const fs::path file = fs::path(*spool.SessionDir("s-1")) / "ab000000000000000000000000000007.json";
  EXPECT_EQ(WorkspaceSpool::FileName(request.span_id), file.filename().string());
  EXPECT_EQ(ReadText(file), R"({"sessionId":"s-1","spanId":"ab000000-0000-0000-0000-000000000007","repoRoot":null,)"
                            R"("spanOpenedAt":"2026-12-30T07:55:00+00:00","observedAt":"2026-12-30T08:00:00+00:00",)"
                            R"("changes":[{"path":"src/a.cc","changeType":"edit"}],"truncated":false})");
  // The spool's own root lies one level further down, inside workspace-spool.
  EXPECT_EQ(fs::path(spool.Root()).parent_path(), root_ / "config" / "workspace-spool");
  EXPECT_TRUE(spool.HasPending());

  // A session id that cannot name a directory is not spooled.
  EXPECT_EQ(spool.SessionDir("../x"), std::nullopt);
  EXPECT_FALSE(spool.Write(Request("../x", 8)));
}

// Every prefix of a spooled request reads as the request or fails cleanly.
TEST_F(WorkspaceSpoolTest, EveryTruncationOfARequestReadsOrFailsCleanly) {
  // The text has to end with its closing brace, since that is what makes each shorter prefix
  // incomplete.
  const std::string text = *json::Write(Request("s-1", 1), json::ContextOptions());
  for (size_t length = 0; length < text.size(); ++length) {
    Result<WorkspaceChangesRequest> read =
        json::Read<WorkspaceChangesRequest>(std::string_view(text).substr(0, length), json::ContextOptions());
    EXPECT_FALSE(read.has_value()) << length;
  }
  EXPECT_EQ(*json::Read<WorkspaceChangesRequest>(text, json::ContextOptions()), Request("s-1", 1));
}

TEST_F(WorkspaceSpoolTest, ASessionOverItsCapDropsItsOldestFilesFirst) {
  const WorkspaceSpool spool(Root(), "http://server.test", clock_, SystemAtomicWriteCalls());
  // Eight files of about 1 MiB each fill the session to just under 8 MiB.
  const std::string big_path(1'048'000, 'p');
  std::vector<WorkspaceChangesRequest> requests;
  for (uint8_t i = 0; i < 8; ++i) requests.push_back(Request("s-1", i, big_path));
  const std::vector<fs::path> files = Spool(spool, requests);
  for (const fs::path& file : files) ASSERT_TRUE(fs::exists(file)) << file;
  // Another session's files are not counted.
  const std::vector<fs::path> other = Spool(spool, {Request("s-2", 20, big_path)});

  // 100 KiB more: the oldest file goes; then about 2.4 MiB: the next two.
  ASSERT_TRUE(spool.Write(Request("s-1", 9, std::string(100 * 1024, 'q'))));
  EXPECT_FALSE(fs::exists(files[0]));
  for (size_t i = 1; i < files.size(); ++i) EXPECT_TRUE(fs::exists(files[i])) << i;
  // This would bring the total to about 9,940,000 bytes. With one file dropped it is still about
  // 8,892,000, over the cap of 8,388,608; with two it is about 7,844,000.
  ASSERT_TRUE(spool.Write(Request("s-1", 10, std::string(2'500'000, 'r'))));
  EXPECT_FALSE(fs::exists(files[1]));
  EXPECT_FALSE(fs::exists(files[2]));
  EXPECT_TRUE(fs::exists(files[3]));
  EXPECT_TRUE(fs::exists(other[0]));

  // A request over the cap on its own empties the session and is written.
  ASSERT_TRUE(spool.Write(Request("s-1", 11, std::string(9 << 20, 's'))));
  EXPECT_EQ(std::distance(fs::directory_iterator(*spool.SessionDir("s-1")), fs::directory_iterator()), 1);
}

// The server's answers to two spooled files, oldest first; a status of 0
// is a server that does not listen.
TEST_F(WorkspaceSpoolTest, DrainOutcomes) {
  // A row gives the replies to uploads and probes, then the expected stop, the requests in order
  // of arrival, and whether the files and the pause marker are there afterwards. One flag serves
  // for both files, as they share their fate in each row.
  struct Case {
    std::string name;
    int post;
    int probe;
    WorkspaceDrainStop stop;
    std::vector<std::string> targets;
    bool files_stay;
    bool route_missing;
  };
  const std::string post = "POST " + std::string(kRoute);
  const std::string get = "GET " + std::string(kRoute);
  // Accepted and refused files are both removed and the drain goes on to the next. Replies that
  // may change later stop it after one post and keep the files. A 404 is ambiguous, so a GET
  // settles it: the route exists and refused the file, the route is missing and the spool pauses,
  // or the probe itself failed and nothing is concluded.
  const std::vector<Case> cases = {
      {"accepted", 200, 405, WorkspaceDrainStop::kDrained, {post, post}, false, false},
      {"accepted later", 202, 405, WorkspaceDrainStop::kDrained, {post, post}, false, false},
      {"unavailable", 503, 405, WorkspaceDrainStop::kRetryable, {post}, true, false},
      {"unauthorized", 401, 405, WorkspaceDrainStop::kRetryable, {post}, true, false},
      {"timed out", 408, 405, WorkspaceDrainStop::kRetryable, {post}, true, false},
      {"throttled", 429, 405, WorkspaceDrainStop::kRetryable, {post}, true, false},
      {"refused", 400, 405, WorkspaceDrainStop::kDrained, {post, post}, false, false},
      {"redirected", 302, 405, WorkspaceDrainStop::kDrained, {post, post}, false, false},
      {"unreachable", 0, 405, WorkspaceDrainStop::kRetryable, {}, true, false},
      // One probe a drain: the second 404 is a refusal of that file.
      {"route there", 404, 204, WorkspaceDrainStop::kDrained, {post, get, post}, false, false},
      {"route missing", 404, 404, WorkspaceDrainStop::kRouteMissing, {post, get}, true, true},
      {"probe unsettled", 404, 500, WorkspaceDrainStop::kProbeUnsettled, {post, get}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting without a configuration directory keeps the files and markers of one row from
    // deciding the next.
    fs::remove_all(root_ / "config");
    std::unique_ptr<TestHubServer> server = Server(c.post, c.probe);
    // The URL's trailing "/" is not doubled.
    const std::string url = server->base_url() + "/";
    // Stopped only after its URL was read, so that the drain goes to a port where nothing listens
    // any more.
    if (c.post == 0) server->Stop();
    const WorkspaceSpool spool(Root(), url, clock_, SystemAtomicWriteCalls());
    const std::vector<fs::path> files = Spool(spool, {Request("s-1", 1), Request("s-2", 2)});
    // Read before the drain, which deletes the file once it is accepted.
    const std::string oldest = ReadText(files[0]);

    EXPECT_EQ(Drain(spool, url), c.stop);
    EXPECT_EQ(Targets(*server), c.targets);
    if (!c.targets.empty()) {
      // The file's bytes are the body, as they stand.
      EXPECT_EQ(Requests(*server)[0].body, oldest);
      EXPECT_EQ(Requests(*server)[0].content_type, "application/json; charset=utf-8");
    }
    for (const fs::path& file : files) EXPECT_EQ(fs::exists(file), c.files_stay) << file;
    const fs::path marker = fs::path(spool.Root()) / ".route-missing-until";
    EXPECT_EQ(fs::exists(marker), c.route_missing);
    EXPECT_EQ(spool.IsPaused(), c.route_missing);
    if (c.route_missing) {
      // The marker holds the end of the pause, 24 hours after the clock's time.
      EXPECT_EQ(ReadText(marker), "2026-12-31T08:00:00.0000000+00:00");
      EXPECT_EQ(Drain(spool, url), WorkspaceDrainStop::kPaused);
      // One second past the marked date, so the pause is over although the marker has not been
      // removed here.
      clock_.Advance(std::chrono::hours(24) + std::chrono::seconds(1));
      EXPECT_FALSE(spool.IsPaused());
      // The next row expects dates reckoned from kNow again.
      clock_.SetUtcNow(kNow);
    }
    // Answered posts, and a post that never reached the server, leave no
    // marker of a post in flight.
    const fs::path unanswered = fs::path(spool.Root()) / ".unanswered";
    EXPECT_TRUE(!fs::exists(unanswered) || fs::is_empty(unanswered));
  }
}

// The steps build on one another: neither the busy try nor the one with a spent budget may start
// the pacing, or the first real drain would not be due while the clock stands still.
TEST_F(WorkspaceSpoolTest, DrainsArePacedLeasedAndBudgeted) {
  std::unique_ptr<TestHubServer> server = Server();
  const std::string url = server->base_url();
  const WorkspaceSpool spool(Root(), url, clock_, SystemAtomicWriteCalls());
  const fs::path last_drain = fs::path(spool.Root()) / ".last-drain";
  std::vector<fs::path> files = Spool(spool, {Request("s-1", 1)});

  // Another process holds the lease: nothing is posted, nor paced.
  {
    fs::create_directories(spool.Root());
    testing_support::FlockHolder lease((fs::path(spool.Root()) / ".drain-lease").string());
    // Busy counts as run: the drain was due and tried, but could not take the lease.
    EXPECT_EQ(DrainIfDue(spool, url), (WorkspaceDrainRun{true, WorkspaceDrainStop::kBusy}));
    EXPECT_FALSE(fs::exists(last_drain));
    EXPECT_TRUE(fs::exists(files[0]));
  }

  // A spent budget posts nothing.
  EXPECT_EQ(Drain(spool, url, std::chrono::nanoseconds(0)), WorkspaceDrainStop::kBudget);
  EXPECT_TRUE(Requests(*server).empty());

  EXPECT_EQ(DrainIfDue(spool, url), (WorkspaceDrainRun{true, WorkspaceDrainStop::kDrained}));
  EXPECT_EQ(Requests(*server).size(), 1u);
  EXPECT_FALSE(fs::exists(files[0]));
  ASSERT_TRUE(fs::exists(last_drain));
  // The file has no content. Its write time is the whole record, and it is taken from the test's
  // clock, not from the system's, as the check below shows.
  EXPECT_EQ(fs::file_size(last_drain), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(last_drain.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, std::chrono::system_clock::to_time_t(kNow));

  // Ten seconds later the next drain is not due and touches nothing: with
  // the lease taken elsewhere it is still not run rather than busy.
  files = Spool(spool, {Request("s-1", 2)});
  clock_.Advance(std::chrono::seconds(10));
  {
    testing_support::FlockHolder lease((fs::path(spool.Root()) / ".drain-lease").string());
    EXPECT_EQ(DrainIfDue(spool, url), (WorkspaceDrainRun{false, WorkspaceDrainStop::kDrained}));
  }
  EXPECT_TRUE(fs::exists(files[0]));
  // 10 + 21 = 31 seconds have now passed since the recorded drain, and the next one is due.
  clock_.Advance(std::chrono::seconds(21));
  EXPECT_EQ(DrainIfDue(spool, url), (WorkspaceDrainRun{true, WorkspaceDrainStop::kDrained}));
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_EQ(Requests(*server).size(), 2u);
}

TEST_F(WorkspaceSpoolTest, ADisabledSessionsFilesAreDroppedUnsent) {
  std::unique_ptr<TestHubServer> server = Server();
  const std::string url = server->base_url();
  const WorkspaceSpool spool(Root(), url, clock_, SystemAtomicWriteCalls());
  const std::vector<fs::path> files = Spool(spool, {Request("s-off", 1), Request("s-on", 2)});
  // A file that does not parse is still uploaded, as it stands.
  const fs::path foreign = fs::path(*spool.SessionDir("s-off")) / "ff000000000000000000000000000000.json";
  // The closing brace is missing. The temporary stream is closed at the end of the statement, so
  // the text is on disk before the file is dated.
  std::ofstream(foreign) << R"({"sessionId":"s-off","spanId":7)";
  // The others are dated 07:00 and 07:01, so at 08:00 this file is the newest and its upload is
  // the second request.
  SetWrittenAt(foreign, kNow);
  ASSERT_TRUE(DisabledSessions::Mark("s-off", Root()));
  // Kept in a local because the skip function captures it by reference and is called while the
  // drain runs.
  const ConfigRoot root = Root();
  EXPECT_EQ(Drain(spool, url, std::chrono::seconds(3),
                  [&](std::string_view session) { return DisabledSessions::IsDisabledByPerson(session, root); }),
            WorkspaceDrainStop::kDrained);
  const std::vector<IngestRequest> requests = Requests(*server);
  // Three files but two uploads: the well-formed one of the disabled session is deleted unsent.
  // The broken file lies in that session's directory too, so the directory name alone does not get
  // a file dropped.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("\"s-on\""), std::string::npos);
  EXPECT_EQ(requests[1].body, R"({"sessionId":"s-off","spanId":7)");
  for (const fs::path& file : files) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_FALSE(spool.HasPending());
}

TEST_F(WorkspaceSpoolTest, OnlyADateAheadPausesTheSpool) {
  const WorkspaceSpool spool(Root(), "http://server.test", clock_, SystemAtomicWriteCalls());
  const fs::path marker = fs::path(spool.Root()) / ".route-missing-until";
  EXPECT_FALSE(spool.IsPaused());
  fs::create_directories(spool.Root());
  // Dates are compared as instants: 10:00 at +01:00 is 09:00 UTC, an hour ahead of the clock. A
  // date equal to the clock's time is no longer ahead, and text that is not a date must not hold
  // the spool back for good.
  for (const auto& [text, paused] :
       std::vector<std::pair<std::string, bool>>{{"2026-12-30T08:00:01.0000000+00:00", true},
                                                 {"2026-12-30T10:00:00+01:00", true},
                                                 {"2026-12-30T08:00:00.0000000+00:00", false},
                                                 {"tomorrow", false},
                                                 {"", false}}) {
    // The stream is a temporary, closed at the end of this statement, so IsPaused reads the
    // finished marker.
    std::ofstream(marker, std::ios::trunc) << text;
    EXPECT_EQ(spool.IsPaused(), paused) << text;
  }
}

}  // namespace
}  // namespace drav
