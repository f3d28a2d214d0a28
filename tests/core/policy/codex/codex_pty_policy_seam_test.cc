// The policy seam of Codex's terminal hooks over real approvals.yaml
// documents, the real policy engine and a scripted judge: a Codex tool call
// (a patch included) is judged as Codex's, its events and judge requests
// name Codex, and a refusal is noted under the call's own id or one of ours.

#include "core/policy/codex/codex_pty_policy_seam.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/policy/policy_document.h"
#include "core/policy/policy_snapshot.h"
#include "tests/support/manual_clock.h"
#include "tests/support/policy_judge_doubles.h"
#include "tests/support/run_awaitable.h"

namespace drav {
namespace {

using testing_support::KeepText;
using testing_support::SnapshotOf;
using testing_support::kSeamSessionId;

// Unlike a plain command, a patch needs its newlines escaped, so the caller passes the whole input
// as JSON text. It must parse, since the result is dereferenced unchecked. Passing nullopt as the
// last argument makes a call without a tool use id.
ClaudeHostedPermissionCall Call(std::string tool, std::string_view input,
                                std::optional<std::string> tool_use_id = "call_1") {
  return ClaudeHostedPermissionCall{.session_id = std::string(kSeamSessionId),
                                    .agent_id = "agent-1",
                                    .tool_name = std::move(tool),
                                    .tool_input = *json::ParseElement(input),
                                    .cwd = "/work/repo",
                                    .tool_use_id = std::move(tool_use_id)};
}

class CodexPtyPolicySeamTest : public ::testing::Test {
 protected:
  // A failed Result is recorded as a test failure and then returned as nullopt, so it cannot pass
  // for the seam having nothing to say.
  std::optional<ClaudeHostedPolicyResult> Evaluate(const ClaudeHostedPermissionCall& call,
                                                   const PolicySnapshot& snapshot, bool tighten_only = false) {
    Result<std::optional<ClaudeHostedPolicyResult>> result =
        testing_support::RunAwaitable(seam_.EvaluateAsync(call, snapshot, ledger_, tighten_only, {}));
    EXPECT_TRUE(result);
    return result ? *result : std::nullopt;
  }

  testing_support::ScriptedJudgeGateway gateway_;
  KeepText redactor_;
  testing_support::ManualClock clock_;
  PermissionRefusalLedger ledger_;
  CodexPtyPolicySeam seam_{gateway_, redactor_, clock_, Logger("test.CodexSeam")};
};

TEST_F(CodexPtyPolicySeamTest, CodexCallsAreJudgedAsCodexsAndTheirEventsSaySo) {
  // There is no judge section, so the rules alone decide the whole table. The check after the loop
  // confirms that the gateway was not asked, even for the unmatched command.
  const PolicySnapshot snapshot = SnapshotOf(
      "version: 1\nrules:\n"
      "  - {match: {kind: shell, command: ['rm *']}, outcome: deny}\n"
      "  - {match: {kind: file_edit, path: ['/etc/**']}, outcome: deny}\n"
      "  - {match: {kind: shell, command: [ls]}, outcome: allow}\n");
  struct Case {
    std::string name;
    ClaudeHostedPermissionCall call;
    std::optional<PolicyOutcome> outcome;
    std::string requested;
    std::string effective;
    std::string action_kind;
  };
  const std::vector<Case> cases = {
      {"a shell rule allows", Call("Bash", R"({"command":"ls"})"), PolicyOutcome::kAllow, "allow", "allow", "shell"},
      {"a shell rule denies", Call("Bash", R"({"command":"rm -rf x"})"), PolicyOutcome::kDeny, "deny", "deny", "shell"},
      {"a patch is a file edit of the files it names",
       Call("apply_patch", R"({"command":"*** Begin Patch\n*** Update File: ../../etc/hosts\n*** End Patch"})"),
       PolicyOutcome::kDeny, "deny", "deny", "file_edit"},
      {"no rule and no judge: nothing to say", Call("Bash", R"({"command":"make"})"), std::nullopt, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ClaudeHostedPolicyResult> result = Evaluate(c.call, snapshot);
    ASSERT_EQ(result.has_value(), c.outcome.has_value());
    if (!result) continue;
    EXPECT_EQ(result->outcome, *c.outcome);
    EXPECT_EQ(result->event.vendor, "codex");
    EXPECT_EQ(result->event.seam, "hosted_codex_permission");
    EXPECT_EQ(result->event.requested_outcome, c.requested);
    EXPECT_EQ(result->event.effective_outcome, c.effective);
    EXPECT_EQ(result->event.action.kind, c.action_kind);
    // The vendor is held both by the event and by the action inside it, and both must name Codex
    // although the call travels in the Claude call type.
    EXPECT_EQ(result->event.action.vendor, "codex");
  }
  EXPECT_TRUE(gateway_.requests.empty());
}

TEST_F(CodexPtyPolicySeamTest, TheJudgeHearsOfCodexAndOfTheSessionsRefusals) {
  const PolicySnapshot snapshot = SnapshotOf("version: 1\nrules: []\njudge: {mode: unmatched}\n");
  // Noted under call_0, while the judged call is call_1. The id found in the request below
  // therefore proves that the entry is the earlier refusal and not the call being judged.
  seam_.RecordRefusal(ledger_, Call("Bash", R"({"command":"curl x"})", "call_0"));
  PolicyJudgeResult deny;
  deny.outcome = PolicyOutcome::kDeny;
  gateway_.answer = deny;
  const std::optional<ClaudeHostedPolicyResult> denied = Evaluate(Call("Bash", R"({"command":"make"})"), snapshot);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->outcome, PolicyOutcome::kDeny);
  // Checked before the second Evaluate, which sends another request to the same gateway. The
  // ASSERT also guards the reference taken next.
  ASSERT_EQ(gateway_.requests.size(), 1u);
  const PolicyJudgeRequestV1& asked = gateway_.requests[0];
  EXPECT_EQ(asked.vendor, "codex");
  EXPECT_EQ(asked.seam, "hosted_codex_permission");
  EXPECT_EQ(asked.turns, std::nullopt);
  ASSERT_EQ(asked.refusals.entries.size(), 1u);
  EXPECT_EQ(asked.refusals.entries[0].tool_use_id, "call_0");
  // Comparing the whole vector fixes both the number of consultations so far, one, and its limit
  // of 5 seconds.
  EXPECT_EQ(gateway_.budgets, std::vector<std::chrono::milliseconds>{std::chrono::seconds(5)});

  // The same call is judged again, now with a gateway that returns an error. The seam turns it
  // into a pass-through result whose event names the failure, so the caller gets an answer and not
  // a failed Result.
  gateway_.answer = Error::Make(ErrorReason::kIo, "judge gone");
  const std::optional<ClaudeHostedPolicyResult> passed = Evaluate(Call("Bash", R"({"command":"make"})"), snapshot);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->outcome, PolicyOutcome::kNone);
  EXPECT_EQ(passed->event.requested_outcome, "pass_through");
  EXPECT_EQ(passed->event.failure_class, "judge_error");
}

TEST_F(CodexPtyPolicySeamTest, ARefusalWithoutAToolUseIdGetsOneOfOurs) {
  // The ledger drops a refusal that has no tool use id. The seam has to make one up before
  // recording, or the declared list would be empty.
  seam_.RecordRefusal(ledger_, Call("Bash", R"({"command":"rm x"})", std::nullopt));
  const PolicyJudgeRefusalsV1 declared = ledger_.Declare(std::string(kSeamSessionId));
  ASSERT_EQ(declared.entries.size(), 1u);
  // Refers into the declared list, so that list must stay alive as long as the id is used.
  const std::string& id = declared.entries[0].tool_use_id;
  ASSERT_TRUE(id.starts_with("codex-pty-")) << id;
  // The prefix codex-pty- is 10 characters long, and the ASSERT above has shown it is there, so
  // the cut cannot go past the end.
  const std::string digits = id.substr(10);
  EXPECT_EQ(digits.size(), 32u) << id;
  // A result of npos means no character outside lowercase hex was found.
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

}  // namespace
}  // namespace drav
