/*
 * Checks the on-disk spool that holds transcript lines until they can be posted, and the markers
 * that ask for an import when lines could not be kept. Append adds to a session's live file, and
 * DrainAsync moves that file to a draining name and posts its lines in order, older files first. A
 * transient stop leaves the unposted rest for the next drain. The last test covers
 * UnansweredPosts, which keeps a marker file for a post whose outcome is unknown.
 */
#include "core/recording/transcript_spool.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/http/http_error.h"
#include "core/json/codec.h"
#include "core/recording/unanswered_posts.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::ManualClock;
using testing_support::ModeBits;
using testing_support::ReadText;
using testing_support::RunAwaitable;
using testing_support::TempDir;
using testing_support::WriteText;

const std::chrono::system_clock::time_point kSpoolNow =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s;

// Stands in for the server: it records what is posted and answers by the text of the line, with
// delivered as the default.
struct SpooledLines {
  std::vector<std::string> posted;
  std::map<std::string, DrainOutcome> answers;

  // The callback holds a pointer to this object, so the object must outlive the drain that uses
  // it.
  TranscriptSpool::Post Post() {
    return [this](std::string line) -> asio::awaitable<DrainOutcome> {
      // Recorded before the answer is chosen, so a line that gets a transient stop shows up in
      // `posted` too.
      posted.push_back(line);
      auto answer = answers.find(line);
      co_return answer == answers.end() ? DrainOutcome::kDelivered : answer->second;
    };
  }
};

class TranscriptSpoolTest : public ::testing::Test {
 protected:
  // Each call gives a new spool over the same directory, clock and failure list, so what carries
  // over between spools is on disk.
  TranscriptSpool Spool(size_t cap = TranscriptSpool::kDefaultCapBytes) {
    return TranscriptSpool(SpoolPartition::Server(dir_ / "transcript-spool", "https://drav.example"), clock_,
                           failure_lines_, SystemAtomicWriteCalls(), cap);
  }
  std::string Dir() { return Spool().Partition().directory; }
  void Drain(const TranscriptSpool& spool, std::string_view id, SpooledLines& lines,
             TranscriptSpool::StopTest stop = {}) {
    RunAwaitable(spool.DrainAsync(std::string(id), lines.Post(), std::move(stop), {}));
  }

  // `failure_lines_` keeps a reference to `failures_`, so the vector has to be declared first and
  // destroyed last.
  TempDir dir_;
  ManualClock clock_{kSpoolNow};
  std::vector<std::string> failures_;
  // Keeps every failure line in `failures_`.
  class FailureLines final : public ISpoolFailureSink {
   public:
    explicit FailureLines(std::vector<std::string>& lines) : lines_(lines) {}
    void WriteFailure(std::string_view line) override { lines_.emplace_back(line); }

   private:
    std::vector<std::string>& lines_;
  } failure_lines_{failures_};
};

TEST_F(TranscriptSpoolTest, UnusableIdsAreIgnored) {
  TranscriptSpool spool = Spool();
  // A dot would clash with the dots that part the id from the rest of a file name, and a slash
  // would leave the directory. Each call must refuse the id before it touches the disk, which is
  // why not even the spool directory exists at the end.
  for (std::string id : {std::string("a.b"), std::string("a/b"), std::string(65, 'x'), std::string("ab\n")}) {
    EXPECT_EQ(spool.Append(id, "line"), TranscriptAppendResult::kIgnored) << id;
    EXPECT_FALSE(spool.MarkNeedsImport(id, "r"));
    EXPECT_FALSE(spool.HasBacklog(id));
    spool.Discard(id);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "transcript-spool"));
}

TEST_F(TranscriptSpoolTest, AppendStripsLineBreaksAndChecksTheCapExactly) {
  TranscriptSpool spool = Spool();
  ASSERT_EQ(spool.Append("Ab", "one\r\ntwo\nthree"), TranscriptAppendResult::kAppended);
  const std::string live = *spool.LivePathFor("Ab");
  EXPECT_EQ(live, Dir() + "/~ab.transcript.jsonl");
  // The spool stores one entry per line, so breaks inside an entry are removed and a single LF
  // ends it.
  EXPECT_EQ(ReadText(live), "onetwothree\n");
  EXPECT_EQ(ModeBits(live), 0600u);
  EXPECT_EQ(ModeBits(Dir()), 0700u);
  EXPECT_EQ(ModeBits(dir_ / "transcript-spool"), 0700u);

  WriteText(live, std::string(8'388'600, 'x'));
  ASSERT_EQ(spool.Append("Ab", "7bytes!"), TranscriptAppendResult::kAppended);  // 8,388,600 + 7 + 1
  EXPECT_EQ(std::filesystem::file_size(live), 8'388'608u);
  WriteText(live, std::string(8'388'600, 'x'));
  // 8,388,600 + 8 + 1 is 8,388,609, one byte over the cap. The line is left out whole, the live
  // file keeps its size and the marker records why.
  EXPECT_EQ(spool.Append("Ab", "8bytes!!"), TranscriptAppendResult::kMarkedNeedsImport);
  EXPECT_EQ(std::filesystem::file_size(live), 8'388'600u);
  EXPECT_EQ(ReadText(*spool.MarkerPathFor("Ab", std::nullopt)),
            "2026-03-04T05:06:07.0000000+00:00 transcript tail exceeded 8388608-byte spool cap\n");
  EXPECT_EQ(ModeBits(*spool.MarkerPathFor("Ab", std::nullopt)), 0600u);
}

TEST_F(TranscriptSpoolTest, TheReserveLineMustStillFit) {
  TranscriptSpool spool = Spool(100);
  const std::string reserve(10, 'r');
  // 60 + 1 + 10 + 1 = 72 fits in 100 after 28 bytes, not after 29.
  std::filesystem::create_directories(Dir());
  WriteText(*spool.LivePathFor("s"), std::string(28, 'x'));
  EXPECT_EQ(spool.Append("s", std::string(60, 'a'), reserve), TranscriptAppendResult::kAppended);
  WriteText(*spool.LivePathFor("s"), std::string(29, 'x'));
  // With 29 bytes present the total is 29 + 72 = 101, over the cap of 100. The same line without a
  // reserve needs 29 + 61 = 90 and is accepted below.
  EXPECT_EQ(spool.Append("s", std::string(60, 'a'), reserve), TranscriptAppendResult::kMarkedNeedsImport);
  EXPECT_EQ(spool.Append("s", std::string(60, 'a')), TranscriptAppendResult::kAppended);
}

TEST_F(TranscriptSpoolTest, AFailedAppendLeavesTheMarkerWithItsReason) {
  TranscriptSpool spool = Spool();
  std::filesystem::create_directories(*spool.LivePathFor("s"));  // a directory where the file goes
  EXPECT_EQ(spool.Append("s", "x"), TranscriptAppendResult::kMarkedNeedsImport);
  EXPECT_TRUE(ReadText(*spool.MarkerPathFor("s", std::nullopt)).find(" append failed: ") != std::string::npos);
}

TEST_F(TranscriptSpoolTest, NamesKeysAndOwners) {
  TranscriptSpool spool = Spool();
  // An id of 32 uppercase hex digits keeps its spelling, while "Ab" is lowercased and gets a
  // leading tilde.
  EXPECT_EQ(spool.LivePathFor("0B6E2A105F4C4D0B9E8A3C2D1B0A9F8E"),
            Dir() + "/0B6E2A105F4C4D0B9E8A3C2D1B0A9F8E.transcript.jsonl");
  EXPECT_EQ(spool.MarkerPathFor("Ab", 42), Dir() + "/~ab.p42.needs-import");
  // The owner is the number after ".p" just before the suffix, and it counts only when an id comes
  // before it. A missing or non-numeric value gives no owner, but a negative number is accepted.
  const std::pair<std::string_view, std::optional<int64_t>> owners[] = {
      {"abc.p4242.needs-import", 4242},      {"abc.px.needs-import", std::nullopt}, {"abc.needs-import", std::nullopt},
      {".p4242.needs-import", std::nullopt}, {"a.p.needs-import", std::nullopt},    {"a.p1.needs-import", 1},
      {"ab.p-3.needs-import", -3},
  };
  for (const auto& [name, owner] : owners) EXPECT_EQ(TranscriptSpool::OwnerOf(name), owner) << name;
  const std::string batch = TranscriptSpool::BuildTranscriptSpoolBatch("s", "a", "claude", {"l1", "l2"}, {3, 4},
                                                                       std::vector<ObservedCommit>{}, true, "/t.jsonl");
  // The text is compared exactly, so the order of the fields matters as well as their values. The
  // line numbers run parallel to the lines, and a missing repository is written as null.
  EXPECT_EQ(batch, R"({"session_id":"s","agent_id":"a","lines":["l1","l2"],"line_numbers":[3,4],"repository":null,)"
                   R"("vendor":"claude","observed_commits":[],"more_follows":true,"transcript_path":"/t.jsonl"})");
  EXPECT_TRUE(json::Read<TranscriptBatch>(batch).has_value());
}

TEST_F(TranscriptSpoolTest, DrainStopsAtATransientStopAndKeepsOrder) {
  TranscriptSpool spool = Spool();
  for (std::string line : {"1", "2", "3", "4", "5"})
    ASSERT_EQ(spool.Append("s", line), TranscriptAppendResult::kAppended);
  SpooledLines lines;
  lines.answers["3"] = DrainOutcome::kTransientStop;
  lines.answers["2"] = DrainOutcome::kDrop;
  Drain(spool, "s", lines);
  EXPECT_EQ(lines.posted, (std::vector<std::string>{"1", "2", "3"}));
  // The first drain renamed the live file, so this append starts a new one and the directory then
  // holds two files.
  ASSERT_EQ(spool.Append("s", "6"), TranscriptAppendResult::kAppended);
  std::vector<std::string> names = testing_support::ListNames(Dir());
  ASSERT_EQ(names.size(), 2u);
  // The draining file's name is not fixed, so it is found by its suffix among the two.
  const std::string draining = Dir() + "/" + (names[0].ends_with(".draining") ? names[0] : names[1]);
  EXPECT_EQ(ReadText(draining), "3\n4\n5\n");
  // A stop on the first file leaves the live file alone.
  SpooledLines again;
  again.answers["3"] = DrainOutcome::kTransientStop;
  Drain(spool, "s", again);
  EXPECT_EQ(again.posted, (std::vector<std::string>{"3"}));
  EXPECT_TRUE(std::filesystem::exists(*spool.LivePathFor("s")));
  SpooledLines out_of_time;
  // The stop test is asked before the first post, so a drain that is already out of time sends
  // nothing.
  Drain(spool, "s", out_of_time, [] { return true; });
  EXPECT_TRUE(out_of_time.posted.empty());
  SpooledLines rest;
  Drain(spool, "s", rest);
  // The draining file goes before the live one, which keeps 6 behind the older lines.
  EXPECT_EQ(rest.posted, (std::vector<std::string>{"3", "4", "5", "6"}));
  EXPECT_FALSE(spool.HasBacklog("s"));
  EXPECT_TRUE(testing_support::ListNames(Dir()).empty());
}

TEST_F(TranscriptSpoolTest, BlankFilesGoWithoutAPostAndUnreadableOnesHoldTheSession) {
  TranscriptSpool spool = Spool();
  std::filesystem::create_directories(Dir());
  // A file with nothing but blank lines has nothing to post and is deleted by the drain.
  WriteText(Dir() + "/s.1-1.transcript.draining", "\n   \n\n");
  SpooledLines lines;
  Drain(spool, "s", lines);
  EXPECT_TRUE(lines.posted.empty());
  EXPECT_FALSE(spool.HasBacklog("s"));

  // A link where a draining file belongs is never read through.
  WriteText(dir_ / "elsewhere", "held\n");
  testing_support::MakeLink(dir_ / "elsewhere", Dir() + "/s.1-2.transcript.draining");
  // The later line waits in the live file, because posting it past an unreadable older file would
  // break the order.
  ASSERT_EQ(spool.Append("s", "later"), TranscriptAppendResult::kAppended);
  Drain(spool, "s", lines);
  EXPECT_TRUE(lines.posted.empty());
  EXPECT_TRUE(std::filesystem::exists(*spool.LivePathFor("s")));
}

TEST_F(TranscriptSpoolTest, MarkersAreReportedOnceAndOnlyForGoneOwners) {
  TranscriptSpool spool = Spool();
  EXPECT_TRUE(spool.MarkNeedsImport("s", "first"));
  clock_.Advance(1s);
  clock_.SetUtcNow(kSpoolNow + 1s);
  EXPECT_TRUE(spool.MarkNeedsImport("s", "second"));
  // A second marker for the same session and owner replaces the first, and its time comes from the
  // moved clock.
  EXPECT_EQ(ReadText(*spool.MarkerPathFor("s", std::nullopt)), "2026-03-04T05:06:08.0000000+00:00 second\n");
  // The child exits at once and is then reaped by waitpid; until that happens its process id would
  // still exist.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  EXPECT_TRUE(spool.MarkNeedsImport("s", "live owner", ::getpid()));
  EXPECT_TRUE(spool.MarkNeedsImport("s", "dead owner", dead));
  std::vector<std::string> reports;
  // Two markers are due here, the one without an owner and the one whose owner is gone, yet the
  // session is reported once. Both are removed, and the marker of the running process stays.
  spool.ReportNeedsImport("s", [&](std::string_view id) { reports.emplace_back(id); });
  EXPECT_EQ(reports, (std::vector<std::string>{"s"}));
  EXPECT_EQ(testing_support::ListNames(Dir()),
            (std::vector<std::string>{"s.p" + std::to_string(::getpid()) + ".needs-import"}));
  spool.ReportNeedsImport("s", [&](std::string_view id) { reports.emplace_back(id); });
  EXPECT_EQ(reports.size(), 1u);
  // A session with only a marker still counts for the drain's visit.
  EXPECT_EQ(spool.SessionIdsWithBacklog(), (std::vector<std::string>{"s"}));
  // Backlog here means lines waiting to be posted, so a marker alone does not count.
  EXPECT_FALSE(spool.HasBacklog("s"));
  // Discard also removes the marker whose owner is still running, which reporting leaves in place.
  spool.Discard("s");
  EXPECT_TRUE(testing_support::ListNames(Dir()).empty());
}

TEST_F(TranscriptSpoolTest, AMarkerThatCannotBeWrittenIsReported) {
  TranscriptSpool spool = Spool();
  // A directory at the marker's own path makes the write fail. The caller gets false and the sink
  // gets one line naming the session.
  std::filesystem::create_directories(*spool.MarkerPathFor("s", std::nullopt));
  EXPECT_FALSE(spool.MarkNeedsImport("s", "r"));
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_TRUE(failures_[0].starts_with("[drav] transcript spool: failed to write needs-import marker for s: "))
      << failures_[0];
}

TEST_F(TranscriptSpoolTest, LegacyFilesAreAdoptedUnderFreshNames) {
  TranscriptSpool spool = Spool();
  std::filesystem::create_directories(Dir());
  // Legacy files lie directly in the spool root, above the directory for one server. Adoption
  // gives the old lines a name of their own, so they do not overwrite the current live file, and
  // they drain before it. The legacy marker stays where it is in this setup, where the server's
  // directory already has one of that name.
  WriteText(dir_ / "transcript-spool/abc.transcript.jsonl", "legacy\n");
  WriteText(Dir() + "/abc.transcript.jsonl", "current\n");
  WriteText(dir_ / "transcript-spool/abc.needs-import", "x");
  WriteText(Dir() + "/abc.needs-import", "y");
  spool.AdoptLegacyFiles();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "transcript-spool/abc.transcript.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "transcript-spool/abc.needs-import"));
  SpooledLines lines;
  Drain(spool, "abc", lines);
  EXPECT_EQ(lines.posted, (std::vector<std::string>{"legacy", "current"}));
}

TEST(UnansweredPostsTest, MarkersLiveWhileThePostRunsAndStayWhenItMayHaveBeenSent) {
  TempDir dir;
  std::optional<std::string> seen;
  auto post = [&](Result<DrainOutcome> answer) {
    // The answer is captured by value because the outer call has returned by the time the
    // coroutine runs. `seen` is taken by reference, so the test can look at the marker name
    // noticed during the post.
    return [&, answer]() -> asio::awaitable<Result<DrainOutcome>> {
      std::vector<std::string> names = testing_support::ListNames(dir / ".unanswered");
      if (names.size() == 1) seen = names[0];
      co_return answer;
    };
  };
  EXPECT_EQ(RunAwaitable(UnansweredPosts::TrackAsync(dir.path(), "0B6E2A10-5F4C-4D0B-9E8A-3C2D1B0A9F8E",
                                                     post(DrainOutcome::kDrop))),
            DrainOutcome::kDrop);
  ASSERT_TRUE(seen.has_value());
  // The name is the id without dashes and in lowercase, a dot, and 32 more characters.
  EXPECT_EQ(seen->size(), 32u + 1 + 32);
  EXPECT_TRUE(seen->starts_with("0b6e2a105f4c4d0b9e8a3c2d1b0a9f8e."));
  EXPECT_TRUE(testing_support::ListNames(dir / ".unanswered").empty());
  EXPECT_EQ(ModeBits(dir / ".unanswered"), 0700u);

  Error never_sent = Error::Make(HttpReason::kRequestFailed, "could not resolve");
  never_sent.system = std::error_code(6, CurlErrorCategory());  // CURLE_COULDNT_RESOLVE_HOST
  // When the host name can't be resolved no request has left, so the marker goes away although the
  // outcome is a transient stop.
  EXPECT_FALSE(UnansweredPosts::Sent(never_sent));
  EXPECT_EQ(RunAwaitable(UnansweredPosts::TrackAsync(dir.path(), "s", post(never_sent))), DrainOutcome::kTransientStop);
  EXPECT_TRUE(testing_support::ListNames(dir / ".unanswered").empty());

  Error maybe_sent = Error::Make(HttpReason::kRequestFailed, "connection reset");
  maybe_sent.system = std::error_code(56, CurlErrorCategory());  // CURLE_RECV_ERROR
  // A failure while receiving comes after the request may have reached the server. The marker
  // therefore stays, and a cancelled post is judged the same way.
  EXPECT_TRUE(UnansweredPosts::Sent(maybe_sent));
  EXPECT_TRUE(UnansweredPosts::Sent(Error::Cancelled()));
  EXPECT_EQ(RunAwaitable(UnansweredPosts::TrackAsync(dir.path(), "s", post(maybe_sent))), DrainOutcome::kTransientStop);
  EXPECT_EQ(testing_support::ListNames(dir / ".unanswered").size(), 1u);

  // The id becomes part of a file name, so one with a path in it gets no marker.
  EXPECT_EQ(UnansweredPosts::Begin(dir.path(), "../x"), std::nullopt);
}

}  // namespace
}  // namespace drav
