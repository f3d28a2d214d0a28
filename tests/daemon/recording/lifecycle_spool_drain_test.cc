/*
 * Runs the spool drain against a loopback server and checks which posts arrive, in which order,
 * and what stays behind. A test fills the hook spool and the transcript spool in a scratch
 * directory, sets the server's replies, and then runs one or more passes. Passes within a test
 * share the spools and the ended markers, so whatever one pass keeps is the input of the next.
 * Replies, faults and log capture therefore have to be in place before the pass they are meant
 * for.
 */
#include "daemon/recording/lifecycle_spool_drain.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/harness/disabled_sessions.h"
#include "core/http/curl_transport.h"
#include "core/recording/spool_drain_lease.h"
#include "recording/redaction/transcript_capture.h"
#include "tests/support/captured_log.h"
#include "tests/support/daemon_recorder_doubles.h"
#include "tests/support/faulty_atomic_write_calls.h"
#include "tests/support/flock_holder.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/spool_drain_doubles.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

constexpr char kDrainSession[] = "s1";
const std::string kStart = R"({"session_id":"s1","hook":"start"})";
const std::string kPrompt = R"({"session_id":"s1","hook":"prompt"})";
// The host and epoch in this body are what the ended marker is later expected to hold as the run's
// identity.
const std::string kEnd = R"({"session_id":"s1","agent_host_id":"host-7","daemon_epoch":"epoch-3"})";

// Redacts nothing: the drain's replay is not what these tests look at.
class KeepLine final : public ILineRedaction {
 public:
  // Copies the view into the outcome, so the result does not depend on the caller's buffer. The
  // second argument is ignored.
  RedactionOutcome Redact(std::string_view line, int) const override {
    RedactionOutcome outcome;
    outcome.line = std::string(line);
    return outcome;
  }
};

// Stands in for the generator and notes each ask as session and vendor joined by a space, for
// example "s1 claude".
class RecordingWhatsDone final : public IWhatsDoneGenerator {
 public:
  void Start(std::string session_id, std::string vendor) override { started.push_back(session_id + " " + vendor); }
  std::vector<std::string> started;
};

class LifecycleSpoolDrainTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_TRUE(server_.Start());
    // The address is known only once the server runs, and both spools and the drain are built with
    // it, so the start comes first.
    url_ = server_.base_url();
    hooks_ = std::make_unique<HookSpool>(ConfigRoot(root_.string()), clock_, url_, writes_);
    // This spool gets the plain system calls, so a fault set on writes_ touches the hook spool and
    // leaves transcripts alone.
    transcripts_ =
        std::make_unique<TranscriptSpool>(SpoolPartition::Server((root_ / "transcript-spool").string(), url_), clock_,
                                          TranscriptSpool::StandardErrorSink(), SystemAtomicWriteCalls());
    // Built last because it works on the two spools created above.
    drain_ = std::make_unique<LifecycleSpoolDrain>(ConfigRoot(root_.string()), url_, *hooks_, *transcripts_, clock_,
                                                   cursor_, watch_, whats_done_, *capture_, roots_,
                                                   LoggerFactory::Instance().CreateLogger("test"));
  }

  // Runs one drain pass with a budget of three seconds. The client and the cancel token are new
  // each time, so state carries over from one pass to the next only through the fixture's members.
  void Pass() {
    HttpClient client("test", std::make_shared<CurlTransport>(io_, TransportOptions{}));
    testing_support::RunOnLoop(io_, drain_->RunAsync(client, std::nullopt, std::chrono::seconds(3), CancelToken()));
  }

  // "POST /hooks/…" in the order the server saw them.
  std::vector<std::string> Posts() { return server_.transcript_ingest().Targets(); }
  std::vector<test_server::IngestRequest> Requests() { return server_.transcript_ingest().Requests(); }
  void Reply(const std::string& path, int status, std::string body = "") {
    server_.transcript_ingest().SetHookReply(path, status, std::move(body));
  }
  // A raw batch of two lines, as a recorder spools it.
  static std::string Batch(int first) {
    return TranscriptSpool::BuildTranscriptSpoolBatch(kDrainSession, std::nullopt, "codex", {"{\"a\":1}", "{\"a\":2}"},
                                                      {first, first + 1}, std::nullopt, false, std::nullopt);
  }
  // Spools a complete session: two hooks, one transcript batch and the end. The batch lives in
  // another spool than the hooks, so placing it before the end is the drain's work and does not
  // follow from the order within one file.
  void SpoolSession(const std::string& end_route = "session-end/claude") {
    ASSERT_TRUE(hooks_->Append(kDrainSession, "session-start", kStart));
    ASSERT_TRUE(hooks_->Append(kDrainSession, "user-prompt", kPrompt));
    ASSERT_EQ(transcripts_->Append(kDrainSession, Batch(0)), TranscriptAppendResult::kAppended);
    ASSERT_TRUE(hooks_->Append(kDrainSession, end_route, kEnd));
  }

  boost::asio::io_context io_;
  test_server::TestHubServer server_;
  std::string url_;
  testing_support::ManualClock clock_;
  testing_support::NoCursorMarkers cursor_;
  testing_support::NoHookPostWatch watch_;
  RecordingWhatsDone whats_done_;
  std::unique_ptr<LineCaptureDecider> capture_ = ReplayCapture::With(MakeShared<KeepLine>());
  TranscriptRoots roots_{{}};
  // The hook spool's writes: each reaches the system unless a test fails it.
  testing_support::FaultyAtomicWriteCalls writes_;
  // These three come last among the members and are therefore destroyed first, the drain before
  // the spools, and the spools before the clock and write calls they were given.
  std::unique_ptr<HookSpool> hooks_;
  std::unique_ptr<TranscriptSpool> transcripts_;
  std::unique_ptr<LifecycleSpoolDrain> drain_;
};

TEST_F(LifecycleSpoolDrainTest, HooksThenTranscriptThenTheEndWhichMarksTheSessionEnded) {
  SpoolSession();
  Pass();
  EXPECT_EQ(Posts(), (std::vector<std::string>{"POST /hooks/session-start", "POST /hooks/user-prompt",
                                               "POST /hooks/transcript", "POST /hooks/session-end/claude"}));
  const std::vector<test_server::IngestRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, kStart);
  EXPECT_EQ(requests[2].body, Batch(0)) << "a raw batch goes out as it was spooled";
  EXPECT_EQ(requests[3].body, kEnd);
  EXPECT_TRUE(hooks_->Markers().IsMarkedEnded(kDrainSession));
  // The identity comes from the fields of kEnd: agent_host_id gives host-7 and daemon_epoch gives
  // epoch-3.
  EXPECT_EQ(hooks_->Markers().EndedRun(kDrainSession), (SpoolRunIdentity{"host-7", "epoch-3"}));
  EXPECT_FALSE(hooks_->HasBacklog(kDrainSession));
  EXPECT_FALSE(transcripts_->HasBacklog(kDrainSession));
}

// A refused transcript holds the end back; the next pass sends the
// transcript first. A refused end is kept or dropped by its status.
TEST_F(LifecycleSpoolDrainTest, TheEndWaitsForTheTranscriptAndItsOwnStatusDecides) {
  SpoolSession();
  Reply("/hooks/transcript", 503);
  Pass();
  EXPECT_EQ(Posts(), (std::vector<std::string>{"POST /hooks/session-start", "POST /hooks/user-prompt",
                                               "POST /hooks/transcript"}));
  EXPECT_FALSE(hooks_->Markers().IsMarkedEnded(kDrainSession));

  struct Case {
    int end_status;
    bool ended;
    bool end_kept;
  };
  // The order of the cases matters, since both use the same spooled session. 503 keeps the end,
  // which gives the 400 case something to send; 400 drops it and still marks the session ended.
  for (const Case& c : {Case{503, false, true}, Case{400, true, false}}) {
    SCOPED_TRACE(c.end_status);
    Reply("/hooks/transcript", 200);
    Reply("/hooks/session-end/claude", c.end_status);
    // The first pass made three posts, so before is 3 in the 503 case: posts[3] is the held
    // transcript and the last post is the end.
    const size_t before = Posts().size();
    Pass();
    const std::vector<std::string> posts = Posts();
    ASSERT_GE(posts.size(), before + 1);
    EXPECT_EQ(posts.back(), "POST /hooks/session-end/claude");
    if (c.end_status == 503) EXPECT_EQ(posts[before], "POST /hooks/transcript") << "the held transcript goes first";
    EXPECT_EQ(hooks_->Markers().IsMarkedEnded(kDrainSession), c.ended);
    EXPECT_EQ(hooks_->HasBacklog(kDrainSession), c.end_kept);
  }
}

TEST_F(LifecycleSpoolDrainTest, ALeaseHeldByAnotherProcessStopsEveryPost) {
  SpoolSession();
  // The lock file lies inside the partition's directory, which has to exist before the holder can
  // take the lock.
  ASSERT_TRUE(hooks_->Partition().EnsureDirectory());
  {
    testing_support::FlockHolder holder(hooks_->Partition().directory + "/.drain-lease");
    Pass();
    EXPECT_TRUE(Posts().empty());
    EXPECT_TRUE(hooks_->HasBacklog(kDrainSession));
  }
  // The holder is gone with its scope, so this pass gets the lease. Four posts show that the
  // blocked pass lost nothing.
  Pass();
  EXPECT_EQ(Posts().size(), 4u);
}

// Routes come from files any process of the user writes: only plain ones
// reach a URL; the others are dropped with a warning and the rest goes on.
TEST_F(LifecycleSpoolDrainTest, ARouteThatIsNoHookRouteIsDropped) {
  // Each entry breaks the form in its own way: a climb at the start, a climb further in, a capital
  // letter, a third segment, no text, and a query. The accepted list below shows that two
  // segments, digits and hyphens are fine.
  for (const char* route : {"../x", "session-end/../../api", "Session-start", "a/b/c", "", "user-prompt?x=1"}) {
    SCOPED_TRACE(route);
    EXPECT_FALSE(LifecycleSpoolDrain::IsPlainRoute(route));
  }
  for (const char* route : {"session-start", "session-end/claude", "subagent-stop", "a1/b-2"}) {
    EXPECT_TRUE(LifecycleSpoolDrain::IsPlainRoute(route)) << route;
  }
  testing_support::CapturedLog log;
  // The bad route is spooled ahead of the good one, so the post of user-prompt proves that a
  // dropped line does not stop those behind it.
  ASSERT_TRUE(hooks_->Append(kDrainSession, "../x", kStart));
  ASSERT_TRUE(hooks_->Append(kDrainSession, "user-prompt", kPrompt));
  Pass();
  EXPECT_EQ(Posts(), (std::vector<std::string>{"POST /hooks/user-prompt"}));
  EXPECT_TRUE(log.Contains("names the route ../x, which is no hook route")) << ::testing::PrintToString(log.Texts());
  EXPECT_FALSE(hooks_->HasBacklog(kDrainSession));
}

TEST_F(LifecycleSpoolDrainTest, ADisabledSessionIsDiscardedUnposted) {
  SpoolSession();
  // The mark is set after spooling, so the pass meets entries that are already there and has to
  // empty both spools without a post.
  ASSERT_TRUE(DisabledSessions::Mark(kDrainSession, ConfigRoot(root_.string())));
  Pass();
  EXPECT_TRUE(Posts().empty());
  EXPECT_FALSE(hooks_->HasBacklog(kDrainSession));
  EXPECT_FALSE(transcripts_->HasBacklog(kDrainSession));
}

TEST_F(LifecycleSpoolDrainTest, AnUnreadableSpooledLineGoesAsItIsAndAWhatsDoneAskIsPassedOn) {
  ASSERT_EQ(transcripts_->Append(kDrainSession, R"({"not":"a batch"})"), TranscriptAppendResult::kAppended);
  ASSERT_TRUE(hooks_->Append(kDrainSession, "session-end", kEnd));
  // The ask travels in the reply to the end: generate_whats_done in its body is what leads to the
  // call on whats_done_.
  Reply("/hooks/session-end", 200, R"({"generate_whats_done":true})");
  Pass();
  const std::vector<test_server::IngestRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/hooks/transcript");
  EXPECT_EQ(requests[0].body, R"({"not":"a batch"})");
  // The route here is plain session-end with no vendor segment, and the vendor passed on is still
  // claude.
  EXPECT_EQ(whats_done_.started, (std::vector<std::string>{"s1 claude"}));
}

// A session whose end went out earlier: its later transcript is never
// posted, but its loss is reported, once.
TEST_F(LifecycleSpoolDrainTest, LeftoverTranscriptOfAnEndedSessionIsReportedOnceAndNotPosted) {
  // Sets the marker directly, with no end in the hook spool, so the session counts as ended before
  // the first pass.
  hooks_->Markers().MarkEnded(kDrainSession, kEnd);
  ASSERT_EQ(transcripts_->Append(kDrainSession, Batch(5)), TranscriptAppendResult::kAppended);
  testing_support::CapturedLog log;
  Pass();
  // The second pass is what tests "once": a report repeated on each pass would bring the count to
  // 2.
  Pass();
  EXPECT_TRUE(Posts().empty());
  int reports = 0;
  for (const std::string& text : log.Texts()) {
    if (text.find("drav import --session s1") != std::string::npos) ++reports;
  }
  EXPECT_EQ(reports, 1) << ::testing::PrintToString(log.Texts());
}

// The end goes out but its marker cannot be written: the drain says so and
// does not take the session as ended, so a hook spooled after the end is
// posted on the next pass rather than dropped as a straggler of an ended run.
TEST_F(LifecycleSpoolDrainTest, AnEndWhoseMarkerCannotBeWrittenIsLoggedAndLeavesTheSessionOpen) {
  ASSERT_TRUE(hooks_->Append(kDrainSession, "session-end/claude", kEnd));
  // The fault is set after the append, so the end itself is spooled normally and only later
  // renames fail. Assigning to writes_ changes the object the hook spool already uses.
  writes_ = testing_support::FaultyAtomicWriteCalls::FailingEvery("rename");
  testing_support::CapturedLog log;
  Pass();
  EXPECT_EQ(Posts(), (std::vector<std::string>{"POST /hooks/session-end/claude"}));
  // Shows that a rename was really attempted; without it, a drain that never tried to write the
  // marker would pass the next check too.
  EXPECT_GT(writes_.Count("rename"), 0u);
  EXPECT_FALSE(hooks_->Markers().IsMarkedEnded(kDrainSession));
  EXPECT_TRUE(log.Contains("The end of session s1 was delivered but could not be marked"))
      << ::testing::PrintToString(log.Texts());

  writes_.Heal();
  ASSERT_TRUE(hooks_->Append(kDrainSession, "user-prompt", kPrompt));
  Pass();
  // The end appears once in the full list, so the second pass posted the new hook without sending
  // the end again.
  EXPECT_EQ(Posts(), (std::vector<std::string>{"POST /hooks/session-end/claude", "POST /hooks/user-prompt"}));
  EXPECT_FALSE(hooks_->HasBacklog(kDrainSession));
}

TEST_F(LifecycleSpoolDrainTest, ThePassStopsAtItsBudget) {
  SpoolSession();
  // The end waits for a pass with time left: a pass whose budget is gone
  // posts nothing.
  HttpClient client("test", std::make_shared<CurlTransport>(io_, TransportOptions{}));
  // Calls the drain directly because Pass() has a fixed budget of three seconds, and this test
  // needs zero.
  testing_support::RunOnLoop(io_, drain_->RunAsync(client, std::nullopt, std::chrono::seconds(0), CancelToken()));
  EXPECT_TRUE(Posts().empty());
  EXPECT_TRUE(hooks_->HasBacklog(kDrainSession));
}

}  // namespace
}  // namespace drav
