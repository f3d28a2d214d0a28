// The Claude Code policy seam over real approvals.yaml documents and the
// real policy engine, with a scripted judge gateway: which outcome and
// event each rule or judge answer gives, when the judge is asked and what
// it is told, and how refusals are merged and noted.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/policy/claude/claude_hosted_policy_seam.h"
#include "core/policy/policy_document.h"
#include "core/policy/policy_snapshot.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/policy_judge_doubles.h"
#include "tests/support/run_awaitable.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

using testing_support::KeepText;
using testing_support::SnapshotOf;
using testing_support::kSeamSessionId;

// The command is pasted into the JSON without escaping and the parse result is dereferenced
// unchecked, so pass text free of quotes, backslashes and control characters. A row that needs
// another tool overrides the name and keeps the same input shape. The tool use id is fixed at
// toolu_1, so two calls built here look like the same tool use to the ledger.
ClaudeHostedPermissionCall Bash(std::string_view command, std::string tool = "Bash") {
  return ClaudeHostedPermissionCall{.session_id = std::string(kSeamSessionId),
                                    .agent_id = "agent-1",
                                    .tool_name = std::move(tool),
                                    .tool_input = *json::ParseElement(R"({"command":")" + std::string(command) + "\"}"),
                                    .cwd = "/work/repo",
                                    .tool_use_id = "toolu_1"};
}

// Gives the judge's successful answer, with a consultation attached. Rows for a judge that could
// not decide use PassThrough or an Error instead.
PolicyJudgeResult Judged(PolicyOutcome outcome) {
  PolicyJudgeResult result;
  result.outcome = outcome;
  result.consultation = PolicyJudgeConsultationV1{.consultation_id = "c-1"};
  return result;
}

// The target is a constant, so two refusals built here are equal exactly when their id and tool
// are. The merge test relies on that to tell which side an entry came from.
PolicyJudgeDeclaredRefusalV1 Refusal(std::string id, std::string tool = "Bash") {
  return PolicyJudgeDeclaredRefusalV1{.tool_use_id = std::move(id), .tool = std::move(tool), .target = "x"};
}

// GoogleTest builds a new fixture for each test, so no refusal or judge request leaks from one
// test to the next. Within a test the gateway and ledger keep their state between Evaluate calls.
class ClaudeHostedPolicySeamTest : public ::testing::Test {
 protected:
  // Runs the coroutine to its end and flattens two layers: a failed Result is reported by the
  // EXPECT and becomes nullopt, while an empty optional means the seam had nothing to say. A row
  // expecting no result therefore still fails if the seam returned an error.
  std::optional<ClaudeHostedPolicyResult> Evaluate(const ClaudeHostedPermissionCall& call,
                                                   const PolicySnapshot& snapshot) {
    Result<std::optional<ClaudeHostedPolicyResult>> result =
        testing_support::RunAwaitable(seam_.EvaluateAsync(call, snapshot, ledger_, false, {}));
    EXPECT_TRUE(result);
    return result ? *result : std::nullopt;
  }

  testing_support::ScriptedJudgeGateway gateway_;
  testing_support::NoClaudeJudgeDeclarations declarations_;
  KeepText redactor_;
  testing_support::ManualClock clock_;
  // The ledger is not handed to the seam's constructor but passed with each call. RecordRefusal
  // and EvaluateAsync must get the same one, or a noted refusal would not reach the judge.
  PermissionRefusalLedger ledger_;
  // Members are initialised in declaration order, so the seam has to stay below the gateway,
  // declarations, redactor and clock it is built from.
  ClaudeHostedPolicySeam seam_{gateway_, declarations_, redactor_, clock_, Logger("test.Seam")};
};

TEST_F(ClaudeHostedPolicySeamTest, RulesAnswerAtOnceAndTheJudgeDecidesWhatNoRuleCovers) {
  const std::string rules =
      "version: 1\nrules:\n"
      "  - {match: {kind: shell, command: ['rm *']}, outcome: deny}\n"
      "  - {match: {kind: shell, command: ['git push']}, outcome: ask}\n"
      "  - {match: {kind: shell, command: [ls]}, outcome: allow}\n";
  // Both snapshots hold the same rules and differ in the judge section alone, so the row without a
  // judge shows what that section changes for an unmatched command.
  const PolicySnapshot judged = SnapshotOf(rules + "judge: {mode: unmatched}\n");
  const PolicySnapshot unjudged = SnapshotOf(rules);
  struct Case {
    std::string name;
    ClaudeHostedPermissionCall call;
    const PolicySnapshot* snapshot;
    Result<PolicyJudgeResult> judge;
    bool judge_throws;
    // None: no result.
    std::optional<PolicyOutcome> outcome;
    // Requested and effective outcomes differ here just for an ask, which takes effect as parked,
    // whether a rule or the judge asked.
    std::string requested;
    std::string effective;
    std::optional<std::string> failure;
    bool judge_asked;
  };
  // Rows settled without the judge still script an allow. If the judge were consulted by mistake,
  // the request count would show it, and the deny and ask rows could change outcome as well.
  const Result<PolicyJudgeResult> unused = Judged(PolicyOutcome::kAllow);
  const std::vector<Case> cases = {
      {"a rule allows", Bash("ls"), &judged, unused, false, PolicyOutcome::kAllow, "allow", "allow", {}, false},
      {"a rule asks", Bash("git push"), &judged, unused, false, PolicyOutcome::kAsk, "ask", "parked", {}, false},
      {"a rule denies", Bash("rm -rf build"), &judged, unused, false, PolicyOutcome::kDeny, "deny", "deny", {}, false},
      {"no rule, no judge", Bash("make"), &unjudged, unused, false, std::nullopt, "", "", {}, false},
      {"no rule, a question to the person", Bash("make", "AskUserQuestion"), &judged, unused, false, std::nullopt, "",
       "", {}, false},
      {"the judge allows", Bash("make"), &judged, Judged(PolicyOutcome::kAllow), false, PolicyOutcome::kAllow, "allow",
       "allow", {}, true},
      {"the judge asks", Bash("make"), &judged, Judged(PolicyOutcome::kAsk), false, PolicyOutcome::kAsk, "ask",
       "parked", {}, true},
      {"the judge denies", Bash("make"), &judged, Judged(PolicyOutcome::kDeny), false, PolicyOutcome::kDeny, "deny",
       "deny", {}, true},
      {"the judge passes through", Bash("make"), &judged, PolicyJudgeResult::PassThrough(judge_failure::kTimeout),
       false, PolicyOutcome::kNone, "pass_through", "pass_through", "judge_timeout", true},
      {"the judge fails", Bash("make"), &judged, Error::Make(ErrorReason::kIo, "client gone"), false, PolicyOutcome::kNone,
       "pass_through", "pass_through", "judge_error", true},
      {"the judge throws", Bash("make"), &judged, unused, true, PolicyOutcome::kNone, "pass_through", "pass_through",
       "judge_error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The gateway adds every request to this list. Without the clear, the second row that asks the
    // judge would see a count of 2 instead of 1.
    gateway_.requests.clear();
    gateway_.answer = c.judge;
    gateway_.throws = c.judge_throws;
    const std::optional<ClaudeHostedPolicyResult> result = Evaluate(c.call, *c.snapshot);
    // Checked before the outcome, so that a judge who was asked and then ignored is caught too.
    // The AskUserQuestion row expects 0 although its snapshot sends unmatched calls to the judge.
    EXPECT_EQ(gateway_.requests.size(), c.judge_asked ? 1u : 0u);
    // An ASSERT, because the lines below dereference both optionals.
    ASSERT_EQ(result.has_value(), c.outcome.has_value());
    if (!result) continue;
    EXPECT_EQ(result->outcome, *c.outcome);
    const PolicyDecisionEventV1& event = result->event;
    EXPECT_EQ(event.requested_outcome, c.requested);
    EXPECT_EQ(event.effective_outcome, c.effective);
    // A judge that fails still produces a result, with outcome kNone and a pass_through event,
    // unlike the row with no judge, which produces none. A timeout keeps its own class, while a
    // returned error and a thrown exception both end as judge_error.
    EXPECT_EQ(event.failure_class, c.failure);
    EXPECT_EQ(event.vendor, "claude");
    EXPECT_EQ(event.seam, "hosted_claude_permission");
    EXPECT_EQ(event.session_id, kSeamSessionId);
    EXPECT_EQ(event.agent_id, "agent-1");
    EXPECT_EQ(event.snapshot_id, c.snapshot->id);
    // In the rows that get this far, either a rule decided or the judge did, so the matched rules
    // are empty exactly when the judge was asked.
    EXPECT_EQ(event.matched_rules.empty(), c.judge_asked);
  }
}

TEST_F(ClaudeHostedPolicySeamTest, TheJudgeHearsTheCallTheSnapshotAndTheBridgesRefusals) {
  const PolicySnapshot judged = SnapshotOf("version: 1\nrules: []\njudge: {mode: unmatched}\n");
  // With the session relayed since its start, the ledger has no reason of its own to call its list
  // incomplete. The false expected below then comes from the transcript side.
  ledger_.MarkBridgedSinceStart(std::string(kSeamSessionId));
  // Must come before Evaluate, which gathers the refusals for the request. The refused call and
  // the judged one share the id toolu_1, and the entry is still passed on.
  seam_.RecordRefusal(ledger_, Bash("make clean"));
  gateway_.answer = Judged(PolicyOutcome::kAllow);
  ASSERT_TRUE(Evaluate(Bash("make"), judged));
  ASSERT_EQ(gateway_.requests.size(), 1u);
  const PolicyJudgeRequestV1& request = gateway_.requests[0];
  EXPECT_EQ(request.session_id, kSeamSessionId);
  EXPECT_EQ(request.agent_id, "agent-1");
  EXPECT_EQ(request.vendor, "claude");
  EXPECT_EQ(request.seam, "hosted_claude_permission");
  EXPECT_EQ(request.snapshot_id, judged.id);
  EXPECT_EQ(request.engine_version, "1");
  EXPECT_EQ(request.action.kind, "shell");
  ASSERT_TRUE(request.snapshot);
  // The time limit travels twice, as the gateway's duration and as milliseconds inside the
  // request. The two must agree: 5 s is 5000 ms.
  EXPECT_EQ(gateway_.budgets[0], 5s);
  EXPECT_EQ(request.budget_ms, 5000);
  // The bridge's refusal, from a transcript nobody read: not complete.
  ASSERT_EQ(request.refusals.entries.size(), 1u);
  EXPECT_EQ(request.refusals.entries[0].tool_use_id, "toolu_1");
  EXPECT_FALSE(request.refusals.complete);
  // The merged list is labelled transcript even when its sole entry came from the bridge.
  EXPECT_EQ(request.refusals.source, "transcript");
}

TEST(ClaudeHostedPolicySeamMergeTest, TheBridgesEntriesComeFirstEachToolUseOnceAtMost32) {
  // Makes consecutive ids: entries(15, 20) is t15 to t34, so overlap between two lists follows
  // from the ranges alone.
  auto entries = [](int from, int count) {
    std::vector<PolicyJudgeDeclaredRefusalV1> out;
    for (int i = from; i < from + count; ++i) out.push_back(Refusal("t" + std::to_string(i)));
    return out;
  };
  struct Case {
    std::string name;
    PolicyJudgeRefusalsV1 transcript;
    PolicyJudgeRefusalsV1 ledger;
    size_t kept;
    bool complete;
  };
  // In the first row the bridge holds t0 to t19 and the transcript t15 to t34. That is 35 distinct
  // ids, of which 32 fit, and losing 3 makes the list incomplete. With 16 and 16 apart, exactly 32
  // fit and nothing is lost, so it stays complete.
  const std::vector<Case> cases = {
      {"20 and 20 sharing 5", {true, "transcript", entries(15, 20)}, {true, "bridge", entries(0, 20)}, 32, false},
      {"10 and 10 apart", {true, "transcript", entries(10, 10)}, {true, "bridge", entries(0, 10)}, 20, true},
      {"10 and 10, the transcript incomplete", {false, "transcript", entries(10, 10)}, {true, "bridge", entries(0, 10)},
       20, false},
      {"40 distinct", {true, "transcript", entries(20, 20)}, {true, "bridge", entries(0, 20)}, 32, false},
      {"32 exactly", {true, "transcript", entries(16, 16)}, {true, "bridge", entries(0, 16)}, 32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PolicyJudgeRefusalsV1 merged = ClaudeHostedPolicySeam::Merge(c.transcript, c.ledger);
    EXPECT_EQ(merged.entries.size(), c.kept);
    // Complete needs two things: both inputs were complete, and the limit dropped no entry.
    // Removing a duplicate should not be confused with dropping one.
    EXPECT_EQ(merged.complete, c.complete);
    EXPECT_EQ(merged.source, "transcript");
    EXPECT_EQ(merged.entries.front(), c.ledger.entries.front());
  }
  // A shared tool use keeps the bridge's entry.
  const PolicyJudgeRefusalsV1 shared = ClaudeHostedPolicySeam::Merge(
      {true, "transcript", {Refusal("t1", "Write")}}, {true, "bridge", {Refusal("t1", "Bash")}});
  ASSERT_EQ(shared.entries.size(), 1u);
  EXPECT_EQ(shared.entries[0].tool, "Bash");
}

}  // namespace
}  // namespace drav
