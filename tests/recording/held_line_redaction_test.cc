/*
 * Drives lines whose redaction runs out of time through being held, retried on the thread pool and
 * released in order. Two clocks steer this: the wall clock, set by hand, decides when a retry is
 * due, and the redaction clock moves by a chosen step per read, so a time-out needs no real
 * waiting. The redaction clock's gate stops a retry on the pool until a test opens it. A held line
 * moves on when lines are offered again, since an offer collects a finished retry or starts one
 * that is due, so the tests alternate offers with waits for the pool. The state is also kept in a
 * file under held-lines, which lets a new process take over a line held by one that was killed.
 */
#include "recording/held_line_redaction.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/async/thread_pool.h"
#include "core/base/sha256_hex.h"
#include "tests/recording/redaction/capture_test_util.h"
#include "tests/support/child_run.h"
#include "tests/support/line_views.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::LineLog;
using testing_support::ManualClock;
using testing_support::ThreadStepClock;

// The redaction clock's step on the loop: 1 ms per token, and the budget
// reads it once every kChecksPerRead tokens.
constexpr std::chrono::nanoseconds kTokenStep = 1ms * RedactionBudget::kChecksPerRead;

// With kTokenStep on the loop, about 3 s of tokens: it runs past the first
// attempt's 1 s, while a line of a few tokens stays inside.
std::string SlowLine() {
  // Builds the array [1,1,...,1] with 3000 ones. It holds nothing to redact, so a successful
  // redaction returns the same text and tests can compare against the input.
  std::string line = "[";
  for (int i = 0; i < 3000; ++i) line += i == 0 ? "1" : ",1";
  return line + "]";
}

// The two vectors run in parallel: numbers[i] is the line number of lines[i], so they must have
// the same length.
struct LineRun {
  std::vector<std::string> lines;
  std::vector<int32_t> numbers;
};

// Lines 1 to 10; line 4 is slow.
LineRun TenLines() {
  LineRun run;
  for (int32_t n = 1; n <= 10; ++n) {
    run.lines.push_back(n == 4 ? SlowLine() : "{\"n\":" + std::to_string(n) + "}");
    run.numbers.push_back(n);
  }
  return run;
}

LineRun From(const LineRun& run, size_t first) {
  return LineRun{{run.lines.begin() + static_cast<std::ptrdiff_t>(first), run.lines.end()},
                 {run.numbers.begin() + static_cast<std::ptrdiff_t>(first), run.numbers.end()}};
}

using testing_support::ReadText;

class HeldLineRedactionTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // Slows only the loop's side. A test that needs a slow or failing retry sets that for the pool
    // itself.
    redaction_clock_.SetOwnerStep(kTokenStep);
  }
  void TearDown() override {
    // The gate is opened first because a test may end with a retry still stuck at it, and the wait
    // below would then run into its limit. The pool must be idle before the scratch folder and the
    // clock go away, since a retry reads that clock.
    redaction_clock_.OpenGate();
    ASSERT_TRUE(WaitForPoolIdle(std::chrono::seconds(60)));
    ScratchDirTest::TearDown();
  }

  ConfigRoot Root() const { return ConfigRoot(root_.string()); }
  std::optional<HeldLine> StoredLine() {
    // Reads through a new store, so the answer is what is on disk and not what the object under
    // test remembers.
    HeldLineStore store(Root(), "session-1", std::nullopt, wall_);
    return store.Load();
  }
  std::string HeldPath() const {
    return Root().Path({"held-lines", HeldLineStore::FileName("session-1", std::nullopt)});
  }
  CapturedLines Capture(HeldLineRedaction& redaction, const LineRun& run) {
    return redaction.Capture(
        testing_support::LineViews(run.lines), run.numbers,
        [this](RedactionLossReason reason, int32_t count) { losses_.emplace_back(reason, count); });
  }
  // Lets a retry started on the pool run to its end.
  void FinishRetry() {
    redaction_clock_.OpenGate();
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(WaitForPoolIdle(std::chrono::seconds(60)));
  }

  ManualClock wall_{std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000))};
  ThreadStepClock redaction_clock_;
  LineLog log_;
  std::vector<std::pair<RedactionLossReason, int32_t>> losses_;
};

TEST(HeldLineScheduleTest, BudgetsAndDelaysDouble) {
  // The tables start at attempt -1, hence the index attempt + 1. Budgets stop at 60 s, where
  // attempt 5 would double to 80; delays stop at 300 s, where attempt 7 would double to 320.
  const int64_t budgets[] = {5, 5, 5, 10, 20, 40, 60, 60, 60};
  const int64_t delays[] = {5, 5, 5, 10, 20, 40, 80, 160, 300};
  for (int attempt = -1; attempt <= 7; ++attempt) {
    EXPECT_EQ(HeldLineRedaction::BudgetFor(attempt), std::chrono::seconds(budgets[attempt + 1])) << attempt;
    EXPECT_EQ(HeldLineRedaction::DelayAfter(attempt), std::chrono::seconds(delays[attempt + 1])) << attempt;
  }
  // Doubling 5 s 39 times gives more than a 64-bit count of nanoseconds can hold, so the cap has
  // to hold far beyond the table as well.
  EXPECT_EQ(HeldLineRedaction::DelayAfter(40), 300s);
}

TEST(HeldLineScheduleTest, FileNameIsTheHashOfSessionAndAgent) {
  EXPECT_EQ(HeldLineStore::FileName("s", "a"), Sha256Hex("s\na").substr(0, 32) + ".json");
  // The line break stays in the hashed text when there is no agent, so a session alone never
  // hashes like a bare "s".
  EXPECT_EQ(HeldLineStore::FileName("s", std::nullopt), Sha256Hex("s\n").substr(0, 32) + ".json");
}

// The one secret redaction gives a line it was retried on the held-line
// budget of that attempt: the slow line (about 3 s on the step clock) runs
// out of its first 1 s and fits a retry's 5 s; a secret is cleared either way.
TEST_F(HeldLineRedactionTest, SecretRedactionGivesARetriedLineItsAttemptsBudget) {
  const SecretLineRedaction redaction(redaction_clock_);
  struct Case {
    std::string line;
    int attempts;
    bool times_out;
    // Looked at only for cases that do not time out, so it is left empty for the one that does.
    std::string kept;
  };
  const std::string secret = "{\"token\":\"ghp_abcdefghij1\"}";
  const Case cases[] = {
      {SlowLine(), 0, true, ""},
      {SlowLine(), 1, false, SlowLine()},
      {secret, 0, false, "{\"token\":\"[REDACTED]\"}"},
      {secret, 3, false, "{\"token\":\"[REDACTED]\"}"},
  };
  for (const Case& c : cases) {
    const RedactionOutcome outcome = redaction.Redact(c.line, c.attempts);
    EXPECT_EQ(TranscriptCapture::IsTimeout(outcome.loss), c.times_out) << c.attempts << " " << c.line.substr(0, 20);
    if (!c.times_out) EXPECT_EQ(outcome.line, c.kept) << c.attempts;
  }
}

// The whole road of one held line: held with the run stopped in front of
// it, nothing while the retry runs, then released in order.
TEST_F(HeldLineRedactionTest, HoldsATimedOutLineAndReleasesItInOrderAfterTheRetry) {
  HeldLineStore store(Root(), "session-1", std::nullopt, wall_);
  HeldLineRedaction redaction(store, wall_, redaction_clock_, log_);
  const LineRun run = TenLines();
  // Closed before the first offer, because holding the line starts its first retry at once and
  // that retry could otherwise finish before the checks below.
  redaction_clock_.CloseGate();

  const CapturedLines first = Capture(redaction, run);
  EXPECT_EQ(first.lines, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
  EXPECT_EQ(first.consumed, 3);
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"Holding line 4 back: record_budget; retrying off the loop"});
  // The file identifies the line by number and hash and does not contain its text. With no
  // attempts made, the next one is due at the moment of holding, which is the wall clock's
  // starting time.
  EXPECT_EQ(ReadText(HeldPath()),
            R"({"session_id":"session-1","agent_id":null,"line_number":4,"line_sha256":")" +
                HeldLineRedaction::Sha256(run.lines[3]) +
                R"(","reason":"record_budget","attempts":0,"next_attempt_at":"2025-06-15T15:06:40+00:00"})");
  struct stat info {};
  ASSERT_EQ(::stat(HeldPath().c_str(), &info), 0);
  // Only the owner may read or write the file, and only the owner may enter its folder.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "held-lines").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Makes sure the retry really is running and stuck at the gate, so that the next offer meets a
  // retry in progress and not one that has yet to begin.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return redaction_clock_.PoolReadWaiting(); }));
  const CapturedLines waiting = Capture(redaction, From(run, 3));
  EXPECT_TRUE(waiting.lines.empty());
  EXPECT_EQ(waiting.consumed, 0);
  EXPECT_TRUE(log_.Lines().empty());

  FinishRetry();
  const CapturedLines released = Capture(redaction, From(run, 3));
  // The held line and the six behind it come out in one offer, 1 + 6 = 7.
  EXPECT_EQ(released.consumed, 7);
  ASSERT_EQ(released.lines.size(), 7u);
  EXPECT_EQ(released.lines[0], run.lines[3]);
  EXPECT_EQ(released.lines[1], R"({"n":5})");
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"Held line 4 redacted on attempt 1"});
  EXPECT_FALSE(std::filesystem::exists(HeldPath()));
  EXPECT_TRUE(losses_.empty());
}

// Retries that run out of time wait 5 s doubling to 300 s, counted from the
// offer that collected them; offers before the time start nothing.
TEST_F(HeldLineRedactionTest, RetriesThatRunOutOfTimeWaitLongerEachTime) {
  HeldLineStore store(Root(), "session-1", std::nullopt, wall_);
  HeldLineRedaction redaction(store, wall_, redaction_clock_, log_);
  const LineRun run{{SlowLine()}, {4}};
  // A single step of 100 s is more than the largest retry budget of 60 s, so every retry here
  // times out.
  redaction_clock_.SetPoolStep(100s);
  EXPECT_EQ(Capture(redaction, run).consumed, 0);
  log_.Take();

  // Indexed by attempt - 1. These are the delays after attempts 1 to 8, the last two both at the
  // cap.
  const int64_t delays[] = {5, 10, 20, 40, 80, 160, 300, 300};
  for (int attempt = 1; attempt <= 8; ++attempt) {
    ASSERT_TRUE(WaitForPoolIdle(std::chrono::seconds(60)));
    // The second added here separates the time the retry was started from the time it is
    // collected, so the due time below shows which of the two the delay counts from.
    wall_.SetUtcNow(wall_.UtcNow() + 1s);
    EXPECT_EQ(Capture(redaction, run).consumed, 0);
    const std::string expected = "Held line 4 still unredacted after attempt " + std::to_string(attempt) +
                                 "; next in " + std::to_string(delays[attempt - 1]) + "s";
    EXPECT_EQ(log_.Take(), std::vector<std::string>{expected});
    const std::optional<HeldLine> stored = StoredLine();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->attempts, attempt);
    EXPECT_EQ(stored->reason, "record_budget");
    const auto due = wall_.UtcNow() + std::chrono::seconds(delays[attempt - 1]);
    EXPECT_EQ(stored->next_attempt_at.ToUnixNanos(),
              std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count());

    // Just before the time: nothing starts.
    wall_.SetUtcNow(due - 1s);
    EXPECT_EQ(Capture(redaction, run).consumed, 0);
    ASSERT_TRUE(WaitForPoolIdle(std::chrono::seconds(60)));
    // If the offer before had started a retry, the wait would have let it finish and this offer
    // would collect and log it. The empty log therefore shows that nothing ran.
    EXPECT_EQ(Capture(redaction, run).consumed, 0);
    EXPECT_TRUE(log_.Lines().empty());
    wall_.SetUtcNow(due);
    EXPECT_EQ(Capture(redaction, run).consumed, 0);  // starts the next retry
  }
}

TEST_F(HeldLineRedactionTest, ARetryThatThrowsIsLoggedAndCountedAsAnAttempt) {
  HeldLineStore store(Root(), "session-1", std::nullopt, wall_);
  HeldLineRedaction redaction(store, wall_, redaction_clock_, log_);
  const LineRun run{{SlowLine()}, {4}};
  // The exception comes from the redaction clock while the retry runs on the pool, so it has to be
  // caught there and carried back to the next offer.
  redaction_clock_.SetPoolThrows(true);
  Capture(redaction, run);
  ASSERT_TRUE(WaitForPoolIdle(std::chrono::seconds(60)));
  log_.Take();
  EXPECT_EQ(Capture(redaction, run).consumed, 0);
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"Retry of held line 4 failed: pattern engine broke",
                                                   "Held line 4 still unredacted after attempt 1; next in 5s"}));
  // The reason is still the one from the first hold; the exception changes the log and the attempt
  // count, not the reason.
  EXPECT_EQ(StoredLine()->reason, "record_budget");
  EXPECT_EQ(StoredLine()->attempts, 1);
}

// A retry that loses the line for good releases it as its marker.
TEST_F(HeldLineRedactionTest, ARetryThatLosesTheLineReleasesItsMarker) {
  HeldLineStore store(Root(), "session-1", std::nullopt, wall_);
  HeldLineRedaction redaction(store, wall_, redaction_clock_, log_);
  // One 2 s step uses up the loop's 1 s budget, so even this short line is held. Only the retry
  // gets far enough to find that the text is not JSON.
  redaction_clock_.SetOwnerStep(2s);
  const LineRun run{{"plain text, not json"}, {4}};
  EXPECT_EQ(Capture(redaction, run).consumed, 0);
  ASSERT_TRUE(WaitForPoolIdle(std::chrono::seconds(60)));
  const CapturedLines released = Capture(redaction, run);
  // The text is 20 ASCII characters, so its UTF-16 length and its byte count are the same. The
  // marker takes the line's place, which keeps the run of lines complete.
  EXPECT_EQ(
      released.lines,
      std::vector<std::string>{
          R"({"type":"drav_capture_loss","version":1,"reason":"malformed_input","input_utf16_length":20,"input_utf8_bytes":20})"});
  // One entry after two offers: the loss is reported when the marker is released, not when the
  // line is first held.
  EXPECT_EQ(losses_, (std::vector<std::pair<RedactionLossReason, int32_t>>{{RedactionLossReason::kMalformedInput, 1}}));
  EXPECT_FALSE(std::filesystem::exists(HeldPath()));
}

TEST_F(HeldLineRedactionTest, ADifferentTextOrALaterLineDropsTheHeldLineAndALowerOneLeavesIt) {
  HeldLineStore store(Root(), "session-1", std::nullopt, wall_);
  HeldLineRedaction redaction(store, wall_, redaction_clock_, log_);
  // The gate stays closed for the whole test, so no retry can finish and the changes below come
  // from the offered lines and from Forget alone.
  redaction_clock_.CloseGate();
  Capture(redaction, LineRun{{SlowLine()}, {4}});
  ASSERT_TRUE(std::filesystem::exists(HeldPath()));

  EXPECT_EQ(Capture(redaction, LineRun{{R"({"n":3})"}, {3}}).consumed, 1);
  EXPECT_TRUE(redaction.Current());

  // The number matches but the hash does not, so the held text no longer exists at that place. The
  // hold is dropped and the new text is redacted in the same offer.
  EXPECT_EQ(Capture(redaction, LineRun{{R"({"changed":4})"}, {4}}).lines, std::vector<std::string>{R"({"changed":4})"});
  EXPECT_FALSE(redaction.Current());
  EXPECT_FALSE(std::filesystem::exists(HeldPath()));

  Capture(redaction, LineRun{{SlowLine()}, {6}});
  ASSERT_TRUE(redaction.Current());
  EXPECT_EQ(Capture(redaction, LineRun{{R"({"n":7})"}, {7}}).consumed, 1);
  EXPECT_FALSE(redaction.Current());

  Capture(redaction, LineRun{{SlowLine()}, {8}});
  redaction.Forget(8);
  EXPECT_TRUE(redaction.Current());
  redaction.Forget(9);
  EXPECT_FALSE(redaction.Current());
  EXPECT_FALSE(std::filesystem::exists(HeldPath()));
}

// The shutdown tail takes a finished retry without releasing anything.
TEST_F(HeldLineRedactionTest, RedactedGivesAFinishedRetryAndChangesNothing) {
  HeldLineStore store(Root(), "session-1", std::nullopt, wall_);
  HeldLineRedaction redaction(store, wall_, redaction_clock_, log_);
  const std::string slow = SlowLine();
  redaction_clock_.CloseGate();
  Capture(redaction, LineRun{{slow}, {4}});
  // The retry is stuck at the gate, so there is no outcome to hand out yet.
  EXPECT_FALSE(redaction.Redacted(4, slow));
  FinishRetry();
  // Number and text must both match, or the caller could receive the outcome of another line.
  EXPECT_FALSE(redaction.Redacted(4, "other text"));
  EXPECT_FALSE(redaction.Redacted(5, slow));
  const std::optional<RedactionOutcome> finished = redaction.Redacted(4, slow);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->line, slow);
  // Reading the outcome leaves the hold and its file in place, so a later offer or a new process
  // can still release the line.
  EXPECT_TRUE(redaction.Current());
  EXPECT_TRUE(std::filesystem::exists(HeldPath()));

  // Released, then offered again (a resend after a failed send): the
  // recorded outcome without a second redaction, until a later line passes.
  EXPECT_EQ(Capture(redaction, LineRun{{slow}, {4}}).consumed, 1);
  // At 10 s a step a second redaction on the loop would time out and hold the line again. Getting
  // the text back shows that the recorded outcome was used.
  redaction_clock_.SetOwnerStep(10s);
  EXPECT_EQ(Capture(redaction, LineRun{{slow}, {4}}).lines, std::vector<std::string>{slow});
  EXPECT_EQ(redaction.Redacted(4, slow)->line, slow);
  redaction_clock_.SetOwnerStep(kTokenStep);
  EXPECT_EQ(Capture(redaction, LineRun{{R"({"n":5})"}, {5}}).consumed, 1);
  EXPECT_FALSE(redaction.Redacted(4, slow));
}

TEST_F(HeldLineRedactionTest, AnotherSessionsFileOrACorruptOneIsNoHeldLine) {
  std::filesystem::create_directories(root_ / "held-lines");
  // Stored under this session's file name while naming another session. The store has to compare
  // the contents with its own session and agent, and the second round does the same for the agent
  // alone.
  HeldLine other{
      .session_id = "session-2", .line_number = 4, .line_sha256 = std::string(64, 'a'), .reason = "regex_timeout"};
  { std::ofstream(HeldPath()) << WriteHeldLine(other); }
  EXPECT_FALSE(StoredLine());
  other.session_id = "session-1";
  other.agent_id = "agent";
  { std::ofstream(HeldPath()) << WriteHeldLine(other); }
  EXPECT_FALSE(StoredLine());

  // A corrupt file is set aside, not overwritten, when the next line is held.
  { std::ofstream(HeldPath()) << R"({"session_id":"session-1","line_number":)"; }
  HeldLineStore store(Root(), "session-1", std::nullopt, wall_);
  HeldLineRedaction redaction(store, wall_, redaction_clock_, log_);
  EXPECT_FALSE(redaction.Current());
  redaction_clock_.CloseGate();
  Capture(redaction, LineRun{{SlowLine()}, {4}});
  EXPECT_TRUE(StoredLine());
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "held-lines")) {
    if (entry.path().filename().string().find(".corrupt-") != std::string::npos) ++aside;
  }
  // One set-aside file for the one corrupt file; the two valid files of other owners were simply
  // written over by this test.
  EXPECT_EQ(aside, 1);
}

// Every prefix of a held-line file reads as a held line or as none.
TEST_F(HeldLineRedactionTest, EveryTruncationOfTheFileReadsCleanly) {
  HeldLine held{.session_id = "session-1",
                .line_number = 4,
                .line_sha256 = std::string(64, 'a'),
                .reason = "regex_timeout",
                .attempts = 2,
                .next_attempt_at = json::DateTimeOffset::FromUnixNanos(1'750'000'000'123'456'700)};
  const std::string text = WriteHeldLine(held);
  EXPECT_NE(text.find(R"("next_attempt_at":"2025-06-15T15:06:40.1234567+00:00")"), std::string::npos);
  std::filesystem::create_directories(root_ / "held-lines");
  // Runs from the empty file up to the complete text, so only the last round may give a held line;
  // each shorter prefix lacks the closing brace.
  for (size_t size = 0; size <= text.size(); ++size) {
    {
      std::ofstream(HeldPath(), std::ios::trunc) << text.substr(0, size);
    }
    const std::optional<HeldLine> read = StoredLine();
    if (size == text.size()) {
      EXPECT_EQ(read, held);
    } else {
      EXPECT_FALSE(read) << size;
    }
  }
}

// A line held by a process that was killed resumes from its file.
TEST_F(HeldLineRedactionTest, AHeldLineSurvivesAProcessKillAndIsReleasedInOrder) {
  std::map<std::string, std::string> env = testing_support::CurrentEnvironment();
  env["DRAV_TEST_HELD_LINE_ROOT"] = root_.string();
  // Runs this same test binary again with only the helper test selected, and passes the scratch
  // folder through the environment so both processes use one held-line file.
  const testing_support::ChildResult child = testing_support::RunChild(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=HeldLineChildProcess.HoldsAndDies"},
      testing_support::ChildOptions{.env = env});
  ASSERT_EQ(child.term_signal, SIGKILL) << child.stdout_text << child.stderr_text;

  const std::optional<HeldLine> stored = StoredLine();
  ASSERT_TRUE(stored);
  // The retry that died with the process was never collected, so it does not count as an attempt.
  EXPECT_EQ(stored->attempts, 0);
  EXPECT_EQ(stored->line_number, 4);

  HeldLineStore store(Root(), "session-1", std::nullopt, wall_);
  HeldLineRedaction redaction(store, wall_, redaction_clock_, log_);
  const LineRun rest = From(TenLines(), 3);
  // The stored due time is the wall clock's starting value, the same in both processes, so one
  // second back is just early enough for nothing to start.
  wall_.SetUtcNow(wall_.UtcNow() - 1s);  // Waiting: not yet due
  EXPECT_EQ(Capture(redaction, rest).consumed, 0);
  ASSERT_TRUE(WaitForPoolIdle(std::chrono::seconds(60)));
  EXPECT_EQ(Capture(redaction, rest).consumed, 0);
  wall_.SetUtcNow(wall_.UtcNow() + 1s);  // Due: the retry starts
  EXPECT_EQ(Capture(redaction, rest).consumed, 0);
  FinishRetry();
  const CapturedLines released = Capture(redaction, rest);
  EXPECT_EQ(released.consumed, 7);
  EXPECT_EQ(released.lines.front(), rest.lines.front());
  // The only log line: a hold taken over from the file is not announced as a new one.
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"Held line 4 redacted on attempt 1"});
  EXPECT_FALSE(std::filesystem::exists(HeldPath()));
}

// LineRun only as the child of the test above: holds line 4 with its retry stuck
// on the pool, then dies without any clean-up.
TEST(HeldLineChildProcess, HoldsAndDies) {
  const char* root = std::getenv("DRAV_TEST_HELD_LINE_ROOT");
  // In an ordinary run of all tests the variable is not set, so the test skips itself and does not
  // kill the whole run.
  if (root == nullptr) GTEST_SKIP() << "run by AHeldLineSurvivesAProcessKillAndIsReleasedInOrder";
  // Start time, session and missing agent have to match the fixture above, or the parent test
  // would look for another file or expect another due time.
  ManualClock wall{std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000))};
  ThreadStepClock redaction_clock;
  redaction_clock.SetOwnerStep(kTokenStep);
  redaction_clock.CloseGate();
  LineLog log;
  HeldLineStore store(ConfigRoot(root), "session-1", std::nullopt, wall);
  HeldLineRedaction redaction(store, wall, redaction_clock, log);
  const LineRun run = TenLines();
  const CapturedLines captured = redaction.Capture(testing_support::LineViews(run.lines), run.numbers, nullptr);
  if (captured.consumed == 3) ::raise(SIGKILL);
  FAIL() << "consumed " << captured.consumed;
}

}  // namespace
}  // namespace drav
