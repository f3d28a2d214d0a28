/*
 * Drives an observer through its callbacks and checks its two outputs, the log lines and the
 * events that reach a recording hub. Sends run later on the fixture's io_context, so a test makes
 * its calls, turns the loop until the hub has counted the expected attempts, and then reads what
 * was sent. The hub double keeps attempts apart from successful sends, so a failed send can still
 * be waited for. An observer is given the hub that hub_ holds when it is made, so a test that
 * wants a fresh record replaces hub_ first.
 */
#include "daemon/eval/daemon_eval_observer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "recording/redaction/secret_line_redactor.h"
#include "tests/support/captured_log.h"
#include "tests/support/eval_progress_hub_double.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

class DaemonEvalObserverTest : public testing::Test {
 protected:
  std::unique_ptr<DaemonEvalObserver> Observer(bool quiet) {
    return std::make_unique<DaemonEvalObserver>(io_.get_executor(), hub_, "r1", "s1", Logger("drav.Eval"), redactor_,
                                                quiet);
  }
  // Every callback once, in the interface's order.
  static void Drive(IEvalObserver& observer) {
    // Thirteen calls give ten events on a loud run: the info line, the fetched context and the
    // retained fact are written to the log and send nothing. A quiet run also drops the four
    // question events, which leaves six.
    observer.OnInfo("fetching");
    observer.OnStarted("r1", "opus", 2);
    observer.OnContextFetched(3, 400, 0, 0, 0);
    observer.OnQuestionStarted(1, 2, "safety", "q1");
    observer.OnQuestionCompleted(
        1, 2,
        EvalQuestionAssessment{
            .category = "safety", .question_id = "q1", .outcome = "assessed", .score = 4, .verdict = "good"},
        EvalUsage{}, "legacy", std::chrono::nanoseconds(0), true);
    // This question completes without a score, so it leaves as an EvalQuestionFailed. Together
    // with the OnQuestionFailed that follows it, the expected list holds two failures in a row,
    // both for q2.
    observer.OnQuestionCompleted(
        2, 2, EvalQuestionAssessment{.category = "safety", .question_id = "q2", .outcome = "insufficient_evidence"},
        EvalUsage{}, "legacy", std::chrono::nanoseconds(0), true);
    observer.OnQuestionFailed(2, 2, "safety", "q2", "judge timed out");
    observer.OnFactRetained("safety", "uses tests");
    observer.OnRetrospectiveStarted();
    observer.OnRetrospectiveCompleted(EvalRetrospectiveV2{}, EvalUsage{}, std::chrono::nanoseconds(0));
    observer.OnRetrospectiveFailed("no budget");
    observer.OnFinished(SessionEvalCompletedPayloadV4{});
    observer.OnFailed("catalog gone");
  }
  std::vector<std::string> SentNames() const {
    std::vector<std::string> names;
    for (const EvalProgressEvent& event : hub_->sent) names.emplace_back(EvalProgressEventName(event));
    return names;
  }
  // Waits on attempts, not on `sent`: a send that fails never reaches `sent`, and a wait for it
  // there would run to its limit.
  bool Drained(size_t attempts) {
    return testing_support::WaitUntil(io_, [&] { return hub_->attempts.size() >= attempts; });
  }

  boost::asio::io_context io_;
  SecretLineRedactor redactor_;
  Shared<testing_support::RecordedEvalProgressHub> hub_ = MakeShared<testing_support::RecordedEvalProgressHub>();
};

// The events leave in the callbacks' order with the run's ids; quiet steps
// send no per-question event; every line is written either way.
TEST_F(DaemonEvalObserverTest, EventsLeaveInOrderAndQuietStepsKeepTheQuestionEventsBack) {
  struct Case {
    bool quiet;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {false,
       {"EvalStarted", "EvalQuestionStarted", "EvalQuestionCompleted", "EvalQuestionFailed", "EvalQuestionFailed",
        "EvalRetrospectiveStarted", "EvalRetrospectiveCompleted", "EvalRetrospectiveFailed", "EvalFinished",
        "EvalFailed"}},
      {true,
       {"EvalStarted", "EvalRetrospectiveStarted", "EvalRetrospectiveCompleted", "EvalRetrospectiveFailed",
        "EvalFinished", "EvalFailed"}},
  };
  for (const Case& c : cases) {
    testing_support::CapturedLog log;
    // Without a new hub the quiet case would start with the ten events of the loud one, and the
    // wait for six attempts would end before its own sends ran.
    hub_ = MakeShared<testing_support::RecordedEvalProgressHub>();
    auto observer = Observer(c.quiet);
    Drive(*observer);
    EXPECT_TRUE(hub_->sent.empty()) << "nothing is sent on the caller's turn";
    ASSERT_TRUE(Drained(c.sent.size()));
    EXPECT_EQ(SentNames(), c.sent) << c.quiet;
    for (const char* line :
         {"[eval r1] fetching", "Eval r1 started on session s1 (model opus, 2 questions)",
          "Eval r1 context fetched: 3 entries, 400 chars", "[eval r1] [1/2] safety/q1 started",
          "[eval r1] [1/2] q1 -> assessed 4 (good)", "[eval r1] [2/2] safety/q2 failed: judge timed out",
          "[eval r1] retained fact for safety: uses tests", "[eval r1] retrospective failed: no budget",
          "Eval r1 finished on session s1: not scored", "Eval r1 failed on session s1: catalog gone"}) {
      EXPECT_TRUE(log.Contains(line)) << line;
    }
  }
}

// An unassessed question is a failure event naming its outcome; the finish
// carries the payload's score and summary.
TEST_F(DaemonEvalObserverTest, AnUnassessedQuestionIsSentAsAFailure) {
  auto observer = Observer(false);
  Drive(*observer);
  ASSERT_TRUE(Drained(10));
  // Indexes follow Drive's order: 0 is the start, 1 the question's start, 2 this completion, 3 the
  // unassessed q2, 4 the failed q2, 5 to 7 the retrospective, 8 the finish and 9 the failure.
  EXPECT_EQ(std::get<EvalQuestionCompleted>(hub_->sent[2]), (EvalQuestionCompleted{.eval_run_id = "r1",
                                                                                   .session_id = "s1",
                                                                                   .index = 1,
                                                                                   .total = 2,
                                                                                   .category = "safety",
                                                                                   .question_id = "q1",
                                                                                   .score = 4,
                                                                                   .verdict = "good",
                                                                                   .outcome = "assessed"}));
  EXPECT_EQ(std::get<EvalQuestionFailed>(hub_->sent[3]).reason, "question not assessed: insufficient_evidence");
  EXPECT_EQ(std::get<EvalFinished>(hub_->sent[8]),
            (EvalFinished{.eval_run_id = "r1", .session_id = "s1", .overall_score = std::nullopt, .summary = ""}));
}

// A failed send is logged with its event and the next still goes; a
// disabled session's run sends nothing at all.
TEST_F(DaemonEvalObserverTest, AFailedSendIsLoggedAndADisabledSessionSendsNothing) {
  testing_support::CapturedLog log;
  // Makes the first send fail: EvalStarted is attempted and logged, and EvalFailed is the one
  // event that arrives.
  hub_->failing = 1;
  auto observer = Observer(false);
  observer->OnStarted("r1", "opus", 1);
  observer->OnFailed("x");
  ASSERT_TRUE(Drained(2));
  EXPECT_EQ(hub_->attempts, (std::vector<std::string>{"EvalStarted", "EvalFailed"}));
  EXPECT_EQ(SentNames(), std::vector<std::string>{"EvalFailed"});
  EXPECT_TRUE(log.Contains("Failed to relay EvalStarted for eval r1"));

  hub_ = MakeShared<testing_support::RecordedEvalProgressHub>();
  hub_->disabled = "s1";
  auto silent = Observer(false);
  Drive(*silent);
  // No attempt is expected, so there is no condition to wait for; the loop runs for a fixed time
  // in which a stray send would show up.
  testing_support::RunLoopFor(io_, std::chrono::milliseconds(50));
  EXPECT_TRUE(hub_->attempts.empty());
  EXPECT_TRUE(log.Contains("Eval r1 failed on session s1: catalog gone"));
}

}  // namespace
}  // namespace drav
