/*
 * Pins the on-disk record by which processes agree on who may handle the end of a session, and the
 * journal of commits kept for a session. TryClaim answers kClaimed, kHeld or kFinished from the
 * state on the record's first line and, for a claim, the time on its second. A claim's expiry is
 * tested without waiting, by passing kEndNow plus an offset. The commit tests carry the byte
 * offset from one ReadFrom into the next, then check the CommitObservation values built on such a
 * journal.
 */
#include "core/recording/session_end_record.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/async/clock.h"
#include "core/base/sha256_hex.h"
#include "core/recording/session_commits.h"
#include "tests/support/captured_log.h"
#include "tests/support/child_run.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::ModeBits;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

// A fixed UTC instant, 2026-03-04 05:06:07. The expected record texts below spell it out, so
// changing it means changing them as well.
const std::chrono::system_clock::time_point kEndNow =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s;
const ProcessIncarnation kEndProcess{4242, "linux:boot:1234"};

// Sets both the access and the modification time, in whole seconds. The ASSERT returns from this
// helper alone: after a failure the calling test goes on, though it is marked as failed.
void SetRecordMtime(const std::string& path, std::chrono::system_clock::time_point time) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  timespec times[2] = {{since, 0}, {since, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// On Linux this link names the running executable, which lets a test start this same binary again
// as a second process.
std::string EndRecordTestBinary() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(SessionEndRecordTest, PathNamesTheCanonicalIdThePidAndTheTokensDigest) {
  WatcherPaths paths{"/w"};
  // The id is lowercased and loses its dashes, so spellings of one id share a record. The token
  // enters as the first 16 hex digits of its SHA-256, which keeps its colons out of the file name.
  EXPECT_EQ(SessionEndRecord::PathOf(paths, "0B6E2A10-5F4C-4D0B-9E8A-3C2D1B0A9F8E", kEndProcess),
            "/w/0b6e2a105f4c4d0b9e8a3c2d1b0a9f8e.4242-" + Sha256Hex("linux:boot:1234").substr(0, 16) + ".session-end");
  // A negative pid is written with its sign, hence the dot followed by a dash.
  EXPECT_EQ(SessionEndRecord::PathOf(paths, "abc", ProcessIncarnation{-3, "t"}),
            "/w/abc.-3-" + Sha256Hex("t").substr(0, 16) + ".session-end");
  // An outside id never names a path outside the directory.
  for (std::string_view id : {"../x", "a/b", "/etc/passwd"}) {
    EXPECT_EQ(SessionEndRecord::PathOf(paths, id, kEndProcess), std::nullopt) << id;
  }
}

TEST(SessionEndRecordTest, ClaimIsHeldWithinThirtySecondsEitherWayThenTakenOver) {
  TempDir dir;
  WatcherPaths paths{dir / "watchers"};
  EXPECT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "abc", kEndProcess, kEndNow),
            SessionEndClaim::kClaimed);
  const std::string path = *SessionEndRecord::PathOf(paths, "abc", kEndProcess);
  EXPECT_EQ(ReadText(path), "claimed\n2026-03-04T05:06:07.0000000+00:00");
  EXPECT_EQ(ModeBits(path), 0600u);
  // The directory did not exist before: TryClaim made it, open to its owner alone.
  EXPECT_EQ(ModeBits(paths.directory), 0700u);
  EXPECT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "abc", kEndProcess, kEndNow + 10s),
            SessionEndClaim::kHeld);
  // This also shows that a held attempt leaves the stamp as it was. Had the try at +10s renewed
  // it, -29s would be 39 seconds away and the claim would be taken over.
  EXPECT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "abc", kEndProcess, kEndNow - 29s),
            SessionEndClaim::kHeld);
  // Another incarnation of the session keeps a record of its own.
  EXPECT_EQ(
      SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "abc", ProcessIncarnation{4243, "x"}, kEndNow + 1s),
      SessionEndClaim::kClaimed);
  EXPECT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "abc", kEndProcess, kEndNow + 31s),
            SessionEndClaim::kClaimed);
  // The take-over writes its own time, 05:06:07 + 31s = 05:06:38, so the thirty seconds start
  // afresh for the new holder.
  EXPECT_EQ(ReadText(path), "claimed\n2026-03-04T05:06:38.0000000+00:00");
  EXPECT_EQ(ModeBits(path), 0600u);
}

TEST(SessionEndRecordTest, PostedAndSettledAreFinishedAndSettleKeepsPosted) {
  TempDir dir;
  WatcherPaths paths{dir / "watchers"};
  // Marking a record that does not exist creates nothing.
  SessionEndRecord::MarkPosted(SystemAtomicWriteCalls(), paths, "abc", kEndProcess, kEndNow);
  EXPECT_FALSE(std::filesystem::exists(*SessionEndRecord::PathOf(paths, "abc", kEndProcess)));

  ASSERT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "abc", kEndProcess, kEndNow),
            SessionEndClaim::kClaimed);
  SessionEndRecord::MarkPosted(SystemAtomicWriteCalls(), paths, "abc", kEndProcess, kEndNow + 1s);
  // Two hours is far past the life of a claim, yet the answer is kFinished: a posted record does
  // not expire as a claimed one does.
  EXPECT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "abc", kEndProcess, kEndNow + 2h),
            SessionEndClaim::kFinished);
  SessionEndRecord::Settle(SystemAtomicWriteCalls(), paths, "abc", kEndProcess, kEndNow + 2s);
  EXPECT_EQ(SessionEndRecord::Read(*SessionEndRecord::PathOf(paths, "abc", kEndProcess)).state, "posted");
  // Posted and settled both stop a later claim, but IsSettled tells them apart.
  EXPECT_FALSE(SessionEndRecord::IsSettled(paths, "abc", kEndProcess));

  ASSERT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "def", kEndProcess, kEndNow),
            SessionEndClaim::kClaimed);
  SessionEndRecord::Settle(SystemAtomicWriteCalls(), paths, "def", kEndProcess, kEndNow + 1s);
  EXPECT_TRUE(SessionEndRecord::IsSettled(paths, "def", kEndProcess));
  EXPECT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "def", kEndProcess, kEndNow + 5s),
            SessionEndClaim::kFinished);
  // Settle creates a record that was never claimed.
  SessionEndRecord::Settle(SystemAtomicWriteCalls(), paths, "ghi", kEndProcess, kEndNow);
  EXPECT_TRUE(SessionEndRecord::IsSettled(paths, "ghi", kEndProcess));
}

TEST(SessionEndRecordTest, ATornOrForeignRecordIsTakenOverAtEveryTruncation) {
  TempDir dir;
  WatcherPaths paths{dir.path()};
  const std::string path = *SessionEndRecord::PathOf(paths, "abc", kEndProcess);
  const std::string whole = SessionEndRecord::Encode("claimed", kEndNow);
  // The whole record is left out of the range. Each round writes its prefix over whatever the
  // round before left, so a take-over does not leak into the next length.
  for (size_t length = 0; length < whole.size(); ++length) {
    WriteText(path, whole.substr(0, length));
    // Only a record with its whole time still holds; a cut time no longer
    // parses (or parses as an earlier instant) and is taken over.
    const SessionEndClaim claim =
        SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "abc", kEndProcess, kEndNow + 1s);
    // Which of the two comes back depends on where the time is cut. What must not happen is
    // kFinished, as that would end the session's handling on the strength of a torn claim.
    EXPECT_TRUE(claim == SessionEndClaim::kClaimed || claim == SessionEndClaim::kHeld) << length;
    if (claim == SessionEndClaim::kClaimed)
      EXPECT_EQ(ReadText(path), SessionEndRecord::Encode("claimed", kEndNow + 1s));
  }
  // For posted and settled the first line decides alone, even with the time missing or unreadable.
  // An unknown state is taken over although its time equals kEndNow: a fresh time holds nothing
  // unless the state is claimed.
  for (std::string text : {"posted", "posted\ngarbage", "settled\n", "unknown\n2026-03-04T05:06:07.0000000+00:00"}) {
    WriteText(path, text);
    const bool finished = text.starts_with("posted") || text.starts_with("settled");
    EXPECT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "abc", kEndProcess, kEndNow),
              finished ? SessionEndClaim::kFinished : SessionEndClaim::kClaimed)
        << text;
  }
}

TEST(SessionEndRecordTest, ErrorsFailOpen) {
  TempDir dir;
  // The watcher directory cannot be made: a file stands in its place.
  WriteText(dir / "watchers", "");
  WatcherPaths paths{dir / "watchers"};
  // On an error the caller is told it has the claim, so a broken directory may lead to the work
  // being done twice but not to it being left undone.
  EXPECT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "abc", kEndProcess, kEndNow),
            SessionEndClaim::kClaimed);
  // This id has no path at all, as PathOf returns nullopt for it, and the answer is still
  // kClaimed.
  EXPECT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "../escape", kEndProcess, kEndNow),
            SessionEndClaim::kClaimed);
  EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
}

TEST(SessionEndRecordTest, ARecordLinkedElsewhereIsNeitherReadNorWrittenThrough) {
  TempDir dir;
  WatcherPaths paths{dir / "watchers"};
  // Claiming another id first creates the watcher directory, which has to exist before the link
  // can be placed in it.
  ASSERT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "seed", kEndProcess, kEndNow),
            SessionEndClaim::kClaimed);
  const std::string path = *SessionEndRecord::PathOf(paths, "abc", kEndProcess);
  // The target says posted, so following the link would show up as kFinished below.
  WriteText(dir / "victim", "posted\n2026-03-04T05:06:07.0000000+00:00");
  testing_support::MakeLink(dir / "victim", path);
  // The link is not read as "posted", and the take-over replaces the link,
  // not the file it points to.
  EXPECT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "abc", kEndProcess, kEndNow),
            SessionEndClaim::kClaimed);
  EXPECT_FALSE(testing_support::IsSymlink(path));
  EXPECT_EQ(ReadText(dir / "victim"), "posted\n2026-03-04T05:06:07.0000000+00:00");
}

TEST(SessionEndRecordTest, PruneKeepsLiveSessionsAndRecentRecords) {
  TempDir dir;
  WatcherPaths paths{dir / "watchers"};
  for (std::string_view id : {"live", "old", "young"}) {
    ASSERT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, id, kEndProcess, kEndNow),
              SessionEndClaim::kClaimed);
  }
  // The three records hold the same time in their text, kEndNow, so their different fates come
  // from the file's modification time. The age limit lies between 29 and 31 days; "live" is past
  // it at 40 and stays because its id is passed to Prune.
  SetRecordMtime(*SessionEndRecord::PathOf(paths, "live", kEndProcess), kEndNow - 40 * 24h);
  SetRecordMtime(*SessionEndRecord::PathOf(paths, "old", kEndProcess), kEndNow - 31 * 24h);
  SetRecordMtime(*SessionEndRecord::PathOf(paths, "young", kEndProcess), kEndNow - 29 * 24h);
  // Older than any record here, yet kept: Prune leaves files of another kind in the directory
  // alone.
  WriteText(dir / "watchers/other.claim", "hosted\nd");
  SetRecordMtime(dir / "watchers/other.claim", kEndNow - 90 * 24h);
  SessionEndRecord::Prune(paths, kEndNow, {"live"});
  EXPECT_TRUE(std::filesystem::exists(*SessionEndRecord::PathOf(paths, "live", kEndProcess)));
  EXPECT_FALSE(std::filesystem::exists(*SessionEndRecord::PathOf(paths, "old", kEndProcess)));
  EXPECT_TRUE(std::filesystem::exists(*SessionEndRecord::PathOf(paths, "young", kEndProcess)));
  EXPECT_TRUE(std::filesystem::exists(dir / "watchers/other.claim"));
}

TEST(SessionEndRecordTest, RecordPrunedByTouchTimesOfAnotherProgram) {
  TempDir dir;
  WatcherPaths paths{dir.path()};
  ASSERT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "old", kEndProcess, kEndNow),
            SessionEndClaim::kClaimed);
  const std::string path = *SessionEndRecord::PathOf(paths, "old", kEndProcess);
  ASSERT_EQ(testing_support::RunChild({"/usr/bin/touch", "-d", "31 days ago", path}).exit_code, 0);
  // touch counts its 31 days back from the real clock, so Prune has to be given the real time here
  // and not kEndNow.
  SessionEndRecord::Prune(paths, SystemClock().UtcNow(), {});
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Run by the test below in a second process: claims the record for the
// moment given in the environment.
TEST(SessionEndRecordChildProcess, Claims) {
  const char* directory = std::getenv("DRAV_TEST_END_RECORD_DIR");
  // In an ordinary run of the whole binary the variable is unset, and this test must skip rather
  // than fail.
  if (directory == nullptr) GTEST_SKIP() << "run by SessionEndRecordTest.AClaimOfAnotherProcessIsHeldThenTakenOver";
  // The environment carries the directory; the time and the process identity are the constants
  // above. Both processes thus name the same record, and the parent can measure its offsets from
  // kEndNow.
  ASSERT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), WatcherPaths{directory}, "abc", kEndProcess, kEndNow),
            SessionEndClaim::kClaimed);
}

TEST(SessionEndRecordTest, AClaimOfAnotherProcessIsHeldThenTakenOver) {
  TempDir dir;
  testing_support::ChildOptions options;
  // The child gets a copy of the current environment plus one variable. The parent's own
  // environment stays unchanged, so the child test still skips there.
  options.env = testing_support::CurrentEnvironment();
  (*options.env)["DRAV_TEST_END_RECORD_DIR"] = dir.path();
  const testing_support::ChildResult child =
      testing_support::RunChild({EndRecordTestBinary(), "--gtest_filter=SessionEndRecordChildProcess.Claims"}, options);
  ASSERT_EQ(child.exit_code, 0) << child.stdout_text;
  WatcherPaths paths{dir.path()};
  // A child that skipped its test would also exit with 0. It would have left no record, though,
  // and this claim would then come back as kClaimed.
  EXPECT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "abc", kEndProcess, kEndNow + 10s),
            SessionEndClaim::kHeld);
  EXPECT_EQ(SessionEndRecord::TryClaim(SystemAtomicWriteCalls(), paths, "abc", kEndProcess, kEndNow + 31s),
            SessionEndClaim::kClaimed);
}

TEST(SessionCommitsTest, ReadsCompleteLinesOnceAndRestartsAfterTheFileShrank) {
  TempDir dir;
  ConfigRoot root(dir.path());
  const SessionCommits commits = SessionCommits::Of(root, *SessionId::Parse("ab-cd"));
  EXPECT_EQ(commits.Path(), dir / "commits/abcd.jsonl");
  // With no file yet, the offset passed in comes back unchanged.
  EXPECT_EQ(commits.ReadFrom(7), (std::pair<std::vector<ObservedCommit>, int64_t>{{}, 7}));
  std::filesystem::create_directories(dir / "commits");
  const std::string one = R"({"sha":"a1","message":"first"})";
  const std::string two = R"({"sha":"b2","message":"second","branch":"main"})";
  WriteText(commits.Path(), one + "\n\nnot json\n" + two.substr(0, 10));
  testing_support::CapturedLog captured;
  auto [read, offset] = commits.ReadFrom(0);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].sha, "a1");
  // The 11 bytes are the line feed after the first commit, the blank line, and "not json" with its
  // own line feed: 1 + 1 + 9. The offset stops there, before the torn line, so the next read
  // starts at that line's first byte.
  EXPECT_EQ(offset, static_cast<int64_t>(one.size() + 11));
  // The line passed over is said once, with its size; the torn last line is
  // not, as it is read again once whole.
  const std::string report = "Journal " + commits.Path() + ": dropped 1 record(s), 9 byte(s): a line does not read";
  EXPECT_TRUE(captured.Contains(report)) << ::testing::PrintToString(captured.Texts());
  EXPECT_EQ(captured.Texts().size(), 1u);
  WriteText(commits.Path(), one + "\n\nnot json\n" + two + "\n");
  auto [next, next_offset] = commits.ReadFrom(offset);
  // Still one message: reading on from the returned offset does not pass the bad line again, so it
  // is not reported twice.
  EXPECT_EQ(captured.Texts().size(), 1u);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].branch, "main");
  EXPECT_EQ(next_offset, static_cast<int64_t>(std::filesystem::file_size(commits.Path())));
  EXPECT_TRUE(commits.ReadFrom(next_offset).first.empty());
  // Replaced by a shorter file: read again from the start.
  WriteText(commits.Path(), two + "\n");
  // The old offset now lies past the end of the file, and that is how the replacement is noticed.
  EXPECT_EQ(commits.ReadFrom(next_offset).first.size(), 1u);
}

TEST(SessionCommitsTest, EveryTruncationOfTheFileGivesAPrefixOfItsCommits) {
  TempDir dir;
  ConfigRoot root(dir.path());
  const SessionCommits commits = SessionCommits::Of(root, *SessionId::Parse("s"));
  std::filesystem::create_directories(dir / "commits");
  // The first message holds a backslash and an n, not a real line feed, so it does not split the
  // line. The lines end at 30 and 58.
  const std::string whole = "{\"sha\":\"a1\",\"message\":\"m\\n1\"}\n{\"sha\":\"b2\",\"message\":\"m2\"}\n";
  for (size_t length = 0; length <= whole.size(); ++length) {
    WriteText(commits.Path(), whole.substr(0, length));
    auto [read, offset] = commits.ReadFrom(0);
    const size_t last = whole.substr(0, length).rfind('\n');
    EXPECT_EQ(offset, last == std::string::npos ? 0 : static_cast<int64_t>(last + 1)) << length;
    // Lengths 0 to 29 give no commit, 30 to 57 give one, and 58 gives both. At 57 the second
    // object is whole but lacks its line feed, so it is left for a later read;
    // ReadTranscriptJournal does read such a last line.
    EXPECT_EQ(read.size(), length >= whole.size() ? 2u : (offset > 0 ? 1u : 0u)) << length;
  }
}

TEST(CommitObservationTest, PendingFollowsTheVariantAndTheLapse) {
  TempDir dir;
  ConfigRoot root(dir.path());
  EXPECT_EQ(CommitObservation::Uncovered().Pending(), std::nullopt);
  EXPECT_EQ(CommitObservation::Rechecked(CommitObservation::Uncovered(), false), CommitObservation::Uncovered());
  // An empty list is a different answer from nullopt: the first says that no commits are waiting,
  // the second gives no list at all. Callers have to keep the two apart.
  EXPECT_EQ(CommitObservation::Subagent().Pending(), std::vector<ObservedCommit>{});
  EXPECT_EQ(CommitObservation::Rechecked(CommitObservation::Subagent(), false).Pending(), std::nullopt);

  const SessionCommits commits = SessionCommits::Of(root, *SessionId::Parse("s"));
  CommitObservation covered = CommitObservation::Covered(commits);
  EXPECT_EQ(covered.Pending(), std::vector<ObservedCommit>{});
  // A failed recheck with nothing waiting turns the empty list into nullopt; a later successful
  // one clears the lapse.
  CommitObservation lapsed = CommitObservation::Rechecked(covered, false);
  EXPECT_TRUE(lapsed.Lapsed());
  EXPECT_EQ(lapsed.Pending(), std::nullopt);
  EXPECT_FALSE(CommitObservation::Rechecked(lapsed, true).Lapsed());

  std::filesystem::create_directories(dir / "commits");
  WriteText(commits.Path(), "{\"sha\":\"a\",\"message\":\"x\"}\n{\"sha\":\"b\",\"message\":\"y\"}\n");
  // The observation was made before the file existed, so both commits are new to it.
  CommitObservation collected = covered.Collect();
  ASSERT_EQ(collected.Pending()->size(), 2u);
  // Lapsed with commits waiting still reports them.
  EXPECT_EQ(CommitObservation::Rechecked(collected, false).Pending()->size(), 2u);
  // Delivered takes out the commits it is given, here "a", and leaves the others waiting; nullopt
  // takes out nothing.
  CommitObservation delivered = collected.Delivered(std::vector<ObservedCommit>{(*collected.Pending())[0]});
  ASSERT_EQ(delivered.Pending()->size(), 1u);
  EXPECT_EQ((*delivered.Pending())[0].sha, "b");
  EXPECT_EQ(delivered.Delivered(std::nullopt), delivered);
  // The file still holds both lines, so a size of 1 shows that the reading position survived
  // Delivered and "a" was not collected again.
  EXPECT_TRUE(delivered.Collect().Pending()->size() == 1u);
}

}  // namespace
}  // namespace drav
