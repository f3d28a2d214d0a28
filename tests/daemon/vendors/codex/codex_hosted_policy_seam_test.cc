// The hosted Codex policy seam over real approvals.yaml documents, the real
// policy engine and a scripted judge: which app-server approval requests it
// decides, the decision event of each decision, and the refusals it notes.

#include "daemon/vendors/codex/codex_hosted_policy_seam.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json/codec.h"
#include "daemon/vendors/codex/acp_item_turn_id.h"
#include "tests/support/manual_clock.h"
#include "tests/support/permission_bridge_doubles.h"
#include "tests/support/policy_judge_doubles.h"
#include "tests/support/run_awaitable.h"

namespace drav {
namespace {

using testing_support::KeepText;
using testing_support::SnapshotOf;

constexpr std::string_view kRules =
    "version: 1\nrules:\n"
    "  - {match: {kind: shell, command: ['rm *']}, outcome: deny}\n"
    "  - {match: {kind: shell, command: [ls]}, outcome: allow}\n"
    "  - {match: {kind: shell, command: ['git push*']}, outcome: ask}\n"
    "  - {match: {kind: file_edit, path: ['/work/repo/src/**']}, outcome: allow}\n";
// With an empty rule list, each command is unmatched and so reaches the judge.
constexpr std::string_view kJudged = "version: 1\nrules: []\njudge: {mode: unmatched}\n";

constexpr std::string_view kCommand = "item/commandExecution/requestApproval";
constexpr std::string_view kFileChange = "item/fileChange/requestApproval";

// Persisted: the items named in `persisted`; remembers each wait's limit.
class ListedPersistence final : public IAcpPersistenceProbe {
 public:
  // Ignores the item ids it is asked about and answers at once with the set the test chose, so no
  // real waiting takes place.
  boost::asio::awaitable<std::set<std::string>> AwaitPersistedAsync(std::vector<std::string>,
                                                                    std::chrono::nanoseconds limit,
                                                                    CancelToken) override {
    limits.push_back(limit);
    co_return persisted;
  }
  std::set<std::string> persisted;
  std::vector<std::chrono::nanoseconds> limits;
};

struct Seam {
  explicit Seam(std::string_view yaml)
      : seam(std::make_shared<const PolicySnapshot>(SnapshotOf(yaml)), gateway, events, redactor, persistence,
             "agent-1", "/work/repo", clock, Logger("codex-hosted-seam-test")) {}

  // The parsed element is dereferenced unchecked, so params must be valid JSON.
  CodexHostedVerdict Evaluate(std::string_view method, std::string_view params) {
    return testing_support::RunAwaitable(seam.EvaluateAsync(std::string(method), *json::ParseElement(params), {}));
  }

  testing_support::ScriptedJudgeGateway gateway;
  std::shared_ptr<ListedPersistence> persistence = std::make_shared<ListedPersistence>();
  testing_support::RecordingPolicyDecisionEvents events;
  KeepText redactor;
  testing_support::ManualClock clock;
  // Must stay the last member: members are initialised in declaration order, and the seam is built
  // from all the others. Being last, it is also destroyed first, while its collaborators still
  // exist.
  CodexHostedPolicySeam seam;
};

TEST(CodexHostedPolicySeamTest, DecidesWhatTheRulesCoverAndPostsOneEventPerDecision) {
  struct Case {
    std::string name;
    std::string_view method;
    std::string params;
    CodexHostedVerdict verdict;
    // "requested/effective", or none when nothing is posted.
    std::optional<std::string> event;
  };
  // An upper-case, dashed id on purpose. The events are expected to carry it in lower case without
  // dashes, as 0f8fad5bd9cb469fa16570867728950e.
  const std::string thread = R"("threadId":"0F8FAD5B-D9CB-469F-A165-70867728950E")";
  // An ask still posts an event, with "parked" as its effective outcome, because a rule matched
  // and a person now decides. Requests that the seam leaves alone are forwarded silently. "ls" is
  // allowed by rule, so the cases that add an environment, a network context or a missing or blank
  // thread show that these stop the evaluation even for an allowed command.
  const std::vector<Case> cases = {
      {"an allowed command", kCommand, "{" + thread + R"(,"command":"ls"})", CodexHostedVerdict::kAccept,
       "allow/allow"},
      {"a denied command", kCommand, "{" + thread + R"(,"itemId":"c1","turnId":"t1","command":"rm -rf x"})",
       CodexHostedVerdict::kDecline, "deny/deny"},
      {"a command to ask about", kCommand, "{" + thread + R"(,"command":"git push origin"})",
       CodexHostedVerdict::kForward, "ask/parked"},
      {"a command no rule covers, judging off", kCommand, "{" + thread + R"(,"command":"make"})",
       CodexHostedVerdict::kForward, std::nullopt},
      {"a command elsewhere", kCommand, "{" + thread + R"(,"command":"ls","environmentId":"remote"})",
       CodexHostedVerdict::kForward, std::nullopt},
      {"a network approval", kCommand, "{" + thread + R"(,"command":"ls","networkApprovalContext":{}})",
       CodexHostedVerdict::kForward, std::nullopt},
      {"no thread", kCommand, R"({"command":"ls"})", CodexHostedVerdict::kForward, std::nullopt},
      {"a blank thread", kCommand, R"({"threadId":"  ","command":"ls"})", CodexHostedVerdict::kForward,
       std::nullopt},
      {"an announced patch under src", kFileChange, "{" + thread + R"(,"itemId":"p1"})",
       CodexHostedVerdict::kAccept, "allow/allow"},
      {"an announced patch with a grant root", kFileChange, "{" + thread + R"(,"itemId":"p1","grantRoot":"/work"})",
       CodexHostedVerdict::kForward, std::nullopt},
      {"a patch never announced", kFileChange, "{" + thread + R"(,"itemId":"p9"})", CodexHostedVerdict::kForward,
       std::nullopt},
      {"another request", "item/tool/requestUserInput", "{" + thread + "}", CodexHostedVerdict::kForward,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seam s(kRules);
    // A patch approval names only its item, so the paths must have been announced beforehand. Item
    // p1 resolves to two files under src, both allowed; p9 was never announced, so there is
    // nothing to match and it is forwarded.
    s.seam.ObserveFileChange("p1", *json::ParseElement(R"([{"path":"src/a.cc"},{"path":"src/b.cc"}])"));
    EXPECT_EQ(s.Evaluate(c.method, c.params), c.verdict);
    ASSERT_EQ(s.events.events.size(), c.event ? 1u : 0u);
    // Without an event there is no first element to read below.
    if (!c.event) continue;
    const PolicyDecisionEventV1& event = s.events.events[0].second;
    EXPECT_EQ(s.events.events[0].first, "agent-1");
    EXPECT_EQ(event.requested_outcome + "/" + event.effective_outcome, *c.event);
    EXPECT_EQ(event.session_id, "0f8fad5bd9cb469fa16570867728950e");
    EXPECT_EQ(event.vendor, "codex");
    EXPECT_EQ(event.seam, "hosted_codex_approval");
    EXPECT_EQ(event.evaluation_mode, "full");
    // A matching rule settles the request alone, without consulting the judge.
    EXPECT_TRUE(s.gateway.requests.empty());
  }
}

TEST(CodexHostedPolicySeamTest, ADenyAndThePersonsDeclineAreNotedAsRefusals) {
  Seam s(kRules);
  const std::string session = "0f8fad5bd9cb469fa16570867728950e";
  // The ledger hears of the thread before any refusal is noted, and the declaration is later
  // expected to be complete.
  s.seam.NoteThreadStarted(session);
  EXPECT_EQ(s.Evaluate(kCommand, R"({"threadId":")" + session +
                                     R"(","itemId":"c1","approvalId":"ap1","turnId":"t1","command":"rm -rf x"})"),
            CodexHostedVerdict::kDecline);
  // No rule covers "make", so this refusal comes from the person alone. It must still join the
  // policy's own denial in the ledger.
  s.seam.RecordUserDecline(std::string(kCommand),
                           *json::ParseElement(R"({"threadId":")" + session + R"(","itemId":"c2","command":"make"})"));
  const PolicyJudgeRefusalsV1 declared = s.seam.Ledger().Declare(session);
  ASSERT_EQ(declared.entries.size(), 2u);
  EXPECT_TRUE(declared.complete);
  // Entries come newest first, so the earlier denial is at index 1. Its id is the item's "c1", not
  // the approval's "ap1", its prompt id is the turn id, and its tool is the middle segment of the
  // request method.
  EXPECT_EQ(declared.entries[1].tool_use_id, "c1");
  EXPECT_EQ(declared.entries[1].tool, "commandExecution");
  EXPECT_EQ(declared.entries[1].prompt_id, "t1");
  EXPECT_EQ(declared.entries[0].tool_use_id, "c2");
}

TEST(CodexHostedPolicySeamTest, TheJudgeDecidesWhatNoRuleCoversWithinItsBudget) {
  struct Case {
    std::string name;
    std::optional<PolicyOutcome> outcome;  // none: the judge throws
    CodexHostedVerdict verdict;
    std::string event;
    std::optional<std::string> failure_class;
  };
  // Neither an uncertain judge nor a failing one turns into a denial: both forward the request to
  // the person and post pass_through, and only the failure class tells them apart.
  const std::vector<Case> cases = {
      {"allow", PolicyOutcome::kAllow, CodexHostedVerdict::kAccept, "allow/allow", std::nullopt},
      {"deny", PolicyOutcome::kDeny, CodexHostedVerdict::kDecline, "deny/deny", std::nullopt},
      {"ask", PolicyOutcome::kAsk, CodexHostedVerdict::kForward, "ask/parked", std::nullopt},
      {"pass through", PolicyOutcome::kNone, CodexHostedVerdict::kForward, "pass_through/pass_through",
       "judge_uncertain"},
      {"a judge that fails", std::nullopt, CodexHostedVerdict::kForward, "pass_through/pass_through",
       "judge_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seam s(kJudged);
    // For the pass-through case the gateway keeps its default answer, which the seam is expected
    // to report as "judge_uncertain".
    if (c.outcome && *c.outcome != PolicyOutcome::kNone) {
      s.gateway.answer = PolicyJudgeResult{.outcome = *c.outcome};
    }
    s.gateway.throws = !c.outcome;
    EXPECT_EQ(s.Evaluate(kCommand, R"({"threadId":"th-1","itemId":"c1","command":"make"})"), c.verdict);
    // One request per evaluation, even when the judge throws, so a failure is not retried.
    ASSERT_EQ(s.gateway.requests.size(), 1u);
    EXPECT_EQ(s.gateway.budgets[0], std::chrono::milliseconds(5000));
    const PolicyJudgeRequestV1& request = s.gateway.requests[0];
    // "th-1" is not a UUID and is kept as it stands, unlike the dashed id in the rules test.
    EXPECT_EQ(request.session_id, "th-1");
    EXPECT_EQ(request.seam, "hosted_codex_approval");
    EXPECT_EQ(request.vendor, "codex");
    EXPECT_EQ(request.action.command, "make");
    ASSERT_EQ(s.events.events.size(), 1u);
    const PolicyDecisionEventV1& event = s.events.events[0].second;
    EXPECT_EQ(event.requested_outcome + "/" + event.effective_outcome, c.event);
    EXPECT_EQ(event.failure_class, c.failure_class);
    // Only a decline enters the refusal ledger; an ask, an uncertain answer or a failure leaves it
    // empty.
    EXPECT_EQ(s.seam.Ledger().Declare("th-1").entries.size(), c.verdict == CodexHostedVerdict::kDecline ? 1u : 0u);
  }
}

// The judge hears only the newest user turns, back to the first that has
// not been persisted.
TEST(CodexHostedPolicySeamTest, TheJudgeIsToldTheNewestPersistedUserTurns) {
  auto user_message = [](std::string item, std::string turn) {
    AcpEventEnvelope envelope;
    envelope.kind = "user_message";
    envelope.item_id = std::move(item);
    envelope.turn_id = std::move(turn);
    return envelope;
  };
  struct Case {
    std::set<std::string> persisted;
    std::vector<std::string> declared;  // item ids
  };
  // The scan goes back from u3. With u1 missing it stops after u2 and declares u2 and u3. With u3
  // missing it stops at once, so nothing is declared although u1 and u2 are persisted.
  const std::vector<Case> cases = {
      {{"u1", "u2", "u3"}, {"u1", "u2", "u3"}},
      {{"u2", "u3"}, {"u2", "u3"}},
      {{"u1", "u2"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    Seam s(kJudged);
    s.persistence->persisted = c.persisted;
    for (const char* item : {"u1", "u2", "u3"}) s.seam.ObserveEnvelope(user_message(item, std::string("t-") + item));
    s.Evaluate(kCommand, R"({"threadId":"th-1","command":"make"})");
    ASSERT_EQ(s.gateway.requests.size(), 1u);
    // There is a single wait of two seconds for all the items together, also when none of them
    // turns out to be persisted.
    EXPECT_EQ(s.persistence->limits, std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)});
    const std::optional<PolicyJudgeTurnSetV1>& turns = s.gateway.requests[0].turns;
    // With nothing to declare the turn set is left out of the request, not sent as an empty list.
    if (c.declared.empty()) {
      EXPECT_FALSE(turns.has_value());
      continue;
    }
    ASSERT_TRUE(turns.has_value());
    std::vector<PolicyJudgeDeclaredTurnV1> expected;
    for (const std::string& item : c.declared) {
      // The judge gets the UUID derived from the item id, while the prompt id is the turn id
      // unchanged. The expected order is oldest first.
      expected.push_back({.id = AcpItemTurnId::For(item).ToString(), .prompt_id = "t-" + item});
    }
    EXPECT_EQ(turns->user_messages, expected);
  }
}

// Checked against Python's uuid.uuid5 in the same namespace.
TEST(AcpItemTurnIdTest, IsTheNameBasedUuidOfTheItemId) {
  EXPECT_EQ(AcpItemTurnId::For("msg_1").ToString(), "f5d210fd-cd63-5984-bff3-caa5e091c726");
  // The two escaped bytes are the UTF-8 form of an accented e, so this pins the hash to the UTF-8
  // bytes of the id.
  EXPECT_EQ(AcpItemTurnId::For("\xc3\xa9-item").ToString(), "8531b74d-ae72-5ff4-9d2a-b3e9fdf55fbe");
  EXPECT_EQ(AcpItemTurnId::For("msg_1"), AcpItemTurnId::For("msg_1"));
}

}  // namespace
}  // namespace drav
