/*
 * Checks how redaction losses become marker lines, how a tail of transcript lines is encoded up to
 * its first undecided line, and how a single line is judged for replay. Hand-made outcomes from
 * Lost and From feed Mark and EncodeTail, while Reported collects the loss counts that EncodeTail
 * sends back. Time comes from a ManualClock, which one test advances to spend its budget. The
 * replay tests share atomics with redactions on other threads, and those must end before the
 * locals go.
 */
#include "recording/redaction/transcript_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/async/thread_pool.h"
#include "recording/redaction/capture_records.h"
#include "recording/redaction/secret_patterns.h"
#include "recording/redaction/secret_redactor.h"
#include "tests/support/line_views.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using testing_support::ManualClock;
using testing_support::WaitUntil;

// The line text must not survive Mark, which replaces it with a marker built from the reason and
// the two sizes. The default sizes of 3 need not match the line a test pairs the outcome with.
RedactionOutcome Lost(RedactionLossReason reason, int32_t utf16 = 3, int32_t utf8 = 3) {
  return RedactionOutcome{"{\"type\":\"redacted_oversize_line\"}", reason, utf16, utf8};
}

TEST(CaptureLossMarkerTest, MarkReplacesOnlyLostLinesAndKeepsTheSizes) {
  const RedactionOutcome kept{"{\"a\":1}", std::nullopt, 7, 7};
  EXPECT_EQ(TranscriptCapture::Mark(kept), kept);

  const RedactionOutcome marked = TranscriptCapture::Mark(Lost(RedactionLossReason::kOutputLimit, 12, 20));
  EXPECT_EQ(marked.line,
            R"({"type":"drav_capture_loss","version":1,"reason":"output_limit","input_utf16_length":12,"input_utf8_bytes":20})");
  EXPECT_EQ(marked.loss, RedactionLossReason::kOutputLimit);
  EXPECT_EQ(marked.input_utf16_length, 12);
  EXPECT_EQ(marked.input_utf8_bytes, 20);
}

// The sizes of a real lost line: "é" counts 1 and 2, "😀" 2 and 4; nothing of
// the text survives in the marker.
TEST(CaptureLossMarkerTest, MarkerOfARealLostLineCarriesItsTwoSizesAndNoText) {
  ManualClock clock;
  const RedactionBudget budget(clock, std::chrono::seconds(1));
  // The 21 ASCII characters up to the last space count the same in both sizes; the last two
  // characters then add 1 + 2 to reach 24 UTF-16 units and 2 + 4 to reach 27 bytes.
  const std::string line = "not json secret-word é😀";
  RedactionOutcome outcome = SecretRedactor::RedactLineWithOutcome(line, budget, SecretPatterns::Main());
  ASSERT_EQ(outcome.loss, RedactionLossReason::kMalformedInput);
  const RedactionOutcome marked = TranscriptCapture::Mark(outcome);
  EXPECT_EQ(marked.line, R"({"type":"drav_capture_loss","version":1,"reason":"malformed_input","input_utf16_length":24,"input_utf8_bytes":27})");
  EXPECT_EQ(marked.line.find("secret-word"), std::string::npos);
}

// A name belongs to the numeric value of its reason, so reordering the enumeration would change
// what markers say. The five names cover 0 to 4; 5 is the first value refused, and Mark throws the
// same exception for 9.
TEST(CaptureLossMarkerTest, ReasonNamesFollowTheEnumerationAndRefuseOthers) {
  const std::vector<std::string> names = {"input_limit", "malformed_input", "regex_timeout", "record_budget",
                                          "output_limit"};
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(CaptureLossMarker::ReasonName(static_cast<RedactionLossReason>(i)), names[i]);
  }
  EXPECT_THROW(CaptureLossMarker::ReasonName(static_cast<RedactionLossReason>(5)), std::out_of_range);
  EXPECT_THROW(TranscriptCapture::Mark(Lost(static_cast<RedactionLossReason>(9))), std::out_of_range);
}

// The callback holds a pointer to this object, so the object must stay in place and outlive the
// calls. Entries keep the order in which the losses were reported.
struct Reported {
  std::vector<std::pair<RedactionLossReason, int32_t>> calls;
  LossCallback Callback() {
    return [this](RedactionLossReason reason, int32_t count) { calls.emplace_back(reason, count); };
  }
};

// Finished outcomes stand in for lines by number; everything else is
// redacted under the run's one budget.
FinishedOutcomes From(std::vector<std::pair<int32_t, RedactionOutcome>> outcomes) {
  // The lambda owns the list, so the returned function can outlive the argument. It goes by line
  // number and ignores the text; the first pair with that number wins, and no value leaves the
  // line to EncodeTail's own redaction.
  return [outcomes = std::move(outcomes)](int32_t number, std::string_view) -> std::optional<RedactionOutcome> {
    for (const auto& [n, outcome] : outcomes) {
      if (n == number) return outcome;
    }
    return std::nullopt;
  };
}

TEST(TranscriptCaptureTest, EncodeTailStopsInFrontOfTheFirstTimeOutAndReportsOtherLossesInOrder) {
  ManualClock clock;
  const RedactionBudget budget(clock, std::chrono::seconds(1));
  const std::string marker_output = TranscriptCapture::Mark(Lost(RedactionLossReason::kOutputLimit)).line;
  const std::string marker_malformed = TranscriptCapture::Mark(Lost(RedactionLossReason::kMalformedInput)).line;

  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::pair<int32_t, RedactionOutcome>> finished;
    std::vector<std::string> expected;
    std::vector<std::pair<RedactionLossReason, int32_t>> reported;
  };
  const Case cases[] = {
      {"no lines", {}, {}, {}, {}},
      {"third line times out",
       {R"({"a":1})", R"({"b":2})", R"({"c":3})", R"({"d":4})"},
       {{2, Lost(RedactionLossReason::kRegexTimeout)}},
       {R"({"a":1})", R"({"b":2})"},
       {}},
      {"losses reported by reason, whatever the line order",
       {"x", "y", "z", R"({"e":5})"},
       {{0, Lost(RedactionLossReason::kOutputLimit)},
        {1, Lost(RedactionLossReason::kMalformedInput)},
        {2, Lost(RedactionLossReason::kMalformedInput)}},
       {marker_output, marker_malformed, marker_malformed, R"({"e":5})"},
       {{RedactionLossReason::kMalformedInput, 2}, {RedactionLossReason::kOutputLimit, 1}}},
  };
  for (const Case& c : cases) {
    Reported reported;
    std::vector<int32_t> numbers;
    for (size_t i = 0; i < c.lines.size(); ++i) numbers.push_back(static_cast<int32_t>(i));
    const CapturedLines captured = TranscriptCapture::EncodeTail(testing_support::LineViews(c.lines), numbers, budget,
                                                                 From(c.finished), reported.Callback());
    EXPECT_EQ(captured.lines, c.expected) << c.name;
    // Each consumed line gives one output line, kept or marked, so the count tells how far a
    // cursor may advance.
    EXPECT_EQ(captured.consumed, static_cast<int32_t>(c.expected.size())) << c.name;
    EXPECT_EQ(reported.calls, c.reported) << c.name;
  }
}

TEST(TranscriptCaptureTest, EncodeTailMarksARealMalformedLine) {
  ManualClock clock;
  const RedactionBudget budget(clock, std::chrono::seconds(1));
  Reported reported;
  const std::vector<std::string> lines = {R"({"a":1})", "plain text", R"({"c":3})"};
  const std::vector<int32_t> numbers = {7, 8, 9};
  const CapturedLines captured =
      TranscriptCapture::EncodeTail(testing_support::LineViews(lines), numbers, budget, From({}), reported.Callback());
  // A wrong count must stop the test here, since lines[1] is read next.
  ASSERT_EQ(captured.consumed, 3);
  EXPECT_EQ(captured.lines[1],
            R"({"type":"drav_capture_loss","version":1,"reason":"malformed_input","input_utf16_length":10,"input_utf8_bytes":10})");
  EXPECT_EQ(reported.calls, (std::vector<std::pair<RedactionLossReason, int32_t>>{
                                {RedactionLossReason::kMalformedInput, 1}}));
}

// A spent budget stops the tail at the first line without a finished
// outcome; a finished outcome costs nothing.
TEST(TranscriptCaptureTest, EncodeTailWithASpentBudgetKeepsOnlyFinishedOutcomes) {
  ManualClock clock;
  const RedactionBudget budget(clock, std::chrono::seconds(1));
  clock.Advance(std::chrono::seconds(2));
  Reported reported;
  const std::vector<std::string> lines = {R"({"held":"line"})", R"({"b":2})"};
  const std::vector<int32_t> numbers = {4, 5};
  const CapturedLines captured = TranscriptCapture::EncodeTail(
      testing_support::LineViews(lines), numbers, budget,
      From({{4, RedactionOutcome{R"({"held":"[REDACTED]"})", std::nullopt, 15, 15}}}), reported.Callback());
  EXPECT_EQ(captured.lines, std::vector<std::string>{R"({"held":"[REDACTED]"})"});
  EXPECT_EQ(captured.consumed, 1);
  EXPECT_TRUE(reported.calls.empty());
}

// The two undecided reasons come from running out of time, not from what the line holds, so they
// must not settle the line as lost.
TEST(ReplayCaptureTest, OfMapsLossesToKeptLostAndUndecided) {
  const std::pair<std::optional<RedactionLossReason>, LineCapture> cases[] = {
      {std::nullopt, LineCapture::kKept},
      {RedactionLossReason::kInputLimit, LineCapture::kLost},
      {RedactionLossReason::kMalformedInput, LineCapture::kLost},
      {RedactionLossReason::kOutputLimit, LineCapture::kLost},
      {RedactionLossReason::kRegexTimeout, LineCapture::kUndecided},
      {RedactionLossReason::kRecordBudget, LineCapture::kUndecided},
  };
  for (const auto& [loss, expected] : cases) {
    EXPECT_EQ(ReplayCapture::Of(RedactionOutcome{"x", loss, 1, 1}), expected);
  }
}

TEST(ReplayCaptureTest, DeciderRedactsInlineOnlyForATokenThatCannotBeCancelled) {
  std::atomic<int> calls = 0;
  std::atomic<std::thread::id> thread;
  auto decider = ReplayCapture::With(testing_support::RedactionBy([&](std::string_view line) {
    ++calls;
    thread = std::this_thread::get_id();
    return RedactionOutcome{std::string(line), std::nullopt, 1, 1};
  }));

  EXPECT_EQ(decider->Decide("x", CancelToken()), LineCapture::kKept);
  EXPECT_EQ(thread.load(), std::this_thread::get_id());

  // A token that is already cancelled is answered without starting a redaction, which the
  // unchanged count of 1 confirms.
  CancelSource cancelled;
  cancelled.Cancel();
  EXPECT_EQ(decider->Decide("x", cancelled.Token()), LineCapture::kUndecided);
  EXPECT_EQ(calls.load(), 1);

  // A token that may still be cancelled sends the work to another thread, so that the wait can be
  // given up while the redaction runs.
  CancelSource live;
  EXPECT_EQ(decider->Decide("x", live.Token()), LineCapture::kKept);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_NE(thread.load(), std::this_thread::get_id());
}

// A wait cancelled while the redaction runs answers at once; the redaction
// runs to its end and its result is dropped.
TEST(ReplayCaptureTest, CancelledWaitAnswersUndecidedWhileTheRedactionRunsOn) {
  std::atomic<bool> started = false;
  std::atomic<bool> release = false;
  std::atomic<bool> finished = false;
  auto decider = ReplayCapture::With(testing_support::RedactionBy([&](std::string_view line) {
    started = true;
    // Holds the redaction open until the test has its answer; otherwise it could finish before the
    // cancel and the answer would be kKept.
    WaitUntil([&] { return release.load(); });
    finished = true;
    return RedactionOutcome{std::string(line), std::nullopt, 1, 1};
  }));
  CancelSource source;
  std::atomic<int> answer = -1;
  std::thread caller([&] { answer = static_cast<int>(decider->Decide("x", source.Token())); });
  // Cancelling before the redaction has started would test the already cancelled path, not an
  // interrupted wait.
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  source.Cancel();
  caller.join();
  EXPECT_EQ(answer.load(), static_cast<int>(LineCapture::kUndecided));
  EXPECT_FALSE(finished.load());
  // The callback refers to locals of this test, so it has to be released and the pool drained
  // before they go out of scope.
  release = true;
  EXPECT_TRUE(WaitForPoolIdle(std::chrono::seconds(60)));
  EXPECT_TRUE(finished.load());
}

// With the live token the exception has to cross from the redacting thread to the waiting caller;
// with the plain token it is thrown on the caller's own thread. Neither case turns it into a
// LineCapture answer.
TEST(ReplayCaptureTest, AFailingRedactionReachesTheCaller) {
  auto decider = ReplayCapture::With(
      testing_support::RedactionBy([](std::string_view) -> RedactionOutcome { throw std::runtime_error("broken"); }));
  CancelSource live;
  EXPECT_THROW(decider->Decide("x", live.Token()), std::runtime_error);
  EXPECT_THROW(decider->Decide("x", CancelToken()), std::runtime_error);
}

}  // namespace
}  // namespace drav
