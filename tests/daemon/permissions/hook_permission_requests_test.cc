// The hooks' permission requests through the loopback bridge over real
// sockets, on a test loop under the manual clock: what answers a call at
// once (attribution, unattended agents, the policy seam, Codex's own
// reviewer), the human lane raced between a person (the real broker) and
// the server (its leg over the real pending registry), its deadline and
// the bridge's stop, the server-only path, and the vendors' reply bodies.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "daemon/permissions/local_permission_bridge.h"
#include "daemon/permissions/vendor_tables/hook_policy_seam_table.h"
#include "tests/support/captured_log.h"
#include "tests/support/loopback_exchange.h"
#include "tests/support/manual_clock.h"
#include "tests/support/manual_loop.h"
#include "tests/support/permission_bridge_doubles.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The same session in the two forms the tests compare: as a hook sends it, with hyphens, and the
// 32 hex digits the bridge passes on to the policy seam, the prompt, the server and the decision
// log.
constexpr std::string_view kAskingSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kAskingCanonical = "0f8fad5bd9cb469fa16570867728950e";
constexpr std::string_view kClaudeDeny =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny"}}})";
constexpr std::string_view kClaudeAllow =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";

// Attributes every request with a GUID session to `agent`, when set.
class AgentHooks final : public IPermissionHooks {
 public:
  // Left empty, it stands for a call no agent owns. Tests set it before each request, and the same
  // answer goes to a lookup by session and to one by agent name.
  std::optional<AttributedAgent> agent;
  // Kept before the answer is given, so lookups that found nobody are here too. An empty list
  // proves that the bridge never asked.
  std::vector<PermissionAttribution> attributions;
  std::optional<AttributedAgent> AttributePermission(const PermissionAttribution& request) override {
    attributions.push_back(request);
    return agent;
  }
  void OnInputWait(const std::string&, bool, bool) override {}
  void OnSessionStart(const std::string&) override {}
  void OnToolSettled(const std::string&, const ToolSettledNotice&) override {}
  void OnSubagent(const std::string&, const std::string&, bool, int64_t) override {}
};

class DecisionLines final : public IPermissionDecisionLog {
 public:
  // In the order of recording; tests index into it, so a test that makes several calls relies on
  // that order.
  std::vector<PermissionDecisionRecord> lines;
  void Record(const PermissionDecisionRecord& record) override { lines.push_back(record); }
};

// One scope document in a snapshot. With `judge` set, that document also carries a judge
// configuration, which is what makes a deny get noted for the judge.
std::shared_ptr<const PolicySnapshot> Snapshot(bool judge = false) {
  PolicyScopeDocument document;
  if (judge) document.document.judge = JudgeConfig{.mode = "unmatched"};
  return std::make_shared<const PolicySnapshot>(PolicySnapshot{.id = "snap", .documents = {document}});
}

// Builds what a seam hands back for one evaluated call.
ClaudeHostedPolicyResult SeamResult(PolicyOutcome outcome, std::string requested,
                                    std::optional<std::string> failure = std::nullopt) {
  PolicyDecisionEventV1 event;
  event.requested_outcome = requested;
  // Both outcomes start equal. The bridge may still change the effective one: a case below has the
  // seam say "allow" and expects the queued event to say "pass_through".
  event.effective_outcome = requested;
  event.failure_class = std::move(failure);
  return ClaudeHostedPolicyResult{outcome, event};
}

using SeamAnswer = std::function<Result<std::optional<ClaudeHostedPolicyResult>>(
    const ClaudeHostedPermissionCall&, bool)>;

// The result is captured by value, so one answer serves any number of calls. An empty `result` is
// a successful evaluation that decided nothing, not an error.
SeamAnswer Answers(std::optional<ClaudeHostedPolicyResult> result) {
  return [result](const ClaudeHostedPermissionCall&, bool) {
    return Result<std::optional<ClaudeHostedPolicyResult>>(result);
  };
}

// Dereferences the parse result unchecked, so pass it only literals known to be valid JSON.
json::JsonElement Json(std::string_view text) { return *json::ParseElement(text); }

// Runs the bridge, its clients and its scripted partners on a single io_context. Nothing moves
// unless loop_ drives it, so a test can set up the next answer between two calls without a race.
class HookPermissionRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { StartBridge(); }
  // A bridge of its own: its refusal ledger starts fresh.
  void StartBridge() {
    // On a second call the running bridge is disposed of first. The broker, server, seams and logs
    // are the fixture's and carry over with what they have recorded.
    if (bridge_) loop_.Drive(bridge_->DisposeAsync());
    bridge_ = std::make_shared<LocalPermissionBridge>(io_.get_executor(), Logger("test.Bridge"),
                                                      MakeShared<EphemeralLoopbackPortSource>(), clock_,
                                                      LocalPermissionBridge::Parts{.broker = broker_,
                                                                                   .decisions = decisions_,
                                                                                   .server = server_,
                                                                                   .seams = seams_,
                                                                                   .events = events_});
    // BaseUrl and Port are read after this, so the start has to succeed first.
    ASSERT_TRUE(loop_.Drive(bridge_->StartAsync(hooks_, {})));
    // The last segment of the base URL is the token that opens the path of each request. Requests
    // read it from token_, so a test can switch to another token by assigning it.
    token_ = bridge_->BaseUrl()->substr(bridge_->BaseUrl()->rfind('/') + 1);
    // An id of 0 means not yet subscribed. The broker outlives a restarted bridge, so one
    // subscription serves the whole test, and a second would leave an extra stream nobody reads.
    if (subscriber_.id == 0) subscriber_ = broker_.Subscribe(io_.get_executor());
  }
  void TearDown() override { loop_.Drive(bridge_->DisposeAsync()); }

  // `rest` is pasted in just before the closing brace, so it must be empty or begin with a comma,
  // as in `,"agent_id":"agent-1"`. Nothing is escaped.
  static std::string Body(std::string_view session = kAskingSession, std::string_view rest = "") {
    return R"({"session_id":")" + std::string(session) + R"(","tool_name":"Bash","tool_input":{"command":"ls"})" +
           std::string(rest) + "}";
  }

  // The whole reply to a permission request of `vendor`.
  std::string Ask(std::string_view vendor, const std::string& body) {
    // Drives the loop until the reply is complete, so this suits calls that get their answer
    // without the test acting in between. A call that waits for a person belongs in AskAndAct.
    return loop_.Drive(testing_support::LoopbackExchangeAsync(
        bridge_->Port(), testing_support::LoopbackPost("/" + token_ + "/" + std::string(vendor) +
                                                       "/permission-request", body)));
  }

  // The reply to a request that waits in the human lane; `act` runs once
  // its prompt is registered and the server took it (it gets the prompt).
  std::string AskAndAct(std::string_view vendor, const std::string& body,
                        const std::function<void(const PermissionPendingDto&)>& act) {
    // Shared between the spawned exchange, which fills it, and the wait at the end. It stays empty
    // until the whole reply has arrived.
    auto reply = std::make_shared<std::optional<std::string>>();
    // Spawned rather than driven, because the reply cannot come before `act` has run. The lambda
    // captures nothing and takes its state as parameters: those are copied into the coroutine
    // frame, while captures would die with the temporary lambda.
    asio::co_spawn(io_,
                   [](uint16_t port, std::string request,
                      std::shared_ptr<std::optional<std::string>> out) -> asio::awaitable<void> {
                     *out = co_await testing_support::LoopbackExchangeAsync(port, std::move(request));
                   }(bridge_->Port(),
                     testing_support::LoopbackPost("/" + token_ + "/" + std::string(vendor) + "/permission-request",
                                                   body),
                     reply),
                   [](std::exception_ptr) {});
    loop_.Drive([](HookPermissionRequestsTest& self,
                   std::function<void(const PermissionPendingDto&)> act) -> asio::awaitable<void> {
      std::optional<PermissionPendingDto> pending;
      // A prompt may be seen first without a server request id. Waiting for the id ensures that
      // the server's leg has begun, so `act` can let either side win.
      while (!pending || !pending->server_request_id) {
        // Empties the stream on each pass. Other kinds of item, such as the resolution of an
        // earlier prompt in the same test, are skipped, and a later showing of the prompt replaces
        // the earlier one.
        while (std::optional<PermissionStreamItem> item = self.subscriber_.items->TryRead()) {
          if (auto* shown = std::get_if<PermissionPendingDto>(&*item)) pending = *shown;
        }
        // Yields to the bridge and the server for 10 ms of manual time. These steps count towards
        // a person's deadline.
        if (!pending || !pending->server_request_id) co_await self.clock_.Wait(10ms);
      }
      // Runs inside loop_.Drive, so `act` should settle, resolve or spawn something and return,
      // not drive the loop itself.
      act(*pending);
    }(*this, act));
    // A second drive carries the outcome back over the socket. If `act` did nothing, this goes on
    // until the deadline has passed on the manual clock.
    loop_.Drive([](std::shared_ptr<std::optional<std::string>> out,
                   testing_support::ManualClock& clock) -> asio::awaitable<void> {
      while (!*out) co_await clock.Wait(10ms);
    }(reply, clock_));
    return **reply;
  }

  // Declared first because the loop and the broker are built from it, and so destroyed last, after
  // everything that runs on it.
  asio::io_context io_;
  testing_support::ManualClock clock_;
  testing_support::ManualLoop loop_{io_, clock_};
  PermissionPromptBroker broker_{io_.get_executor()};
  // Names its requests by order of arrival: the first call of a test that reaches it is "srv-1",
  // the second "srv-2".
  testing_support::ScriptedPermissionServer server_;
  testing_support::ScriptedPolicySeam claude_seam_;
  testing_support::ScriptedPolicySeam codex_seam_;
  // Built from the two seams above, so it has to stay declared after them.
  HookPolicySeamTable seams_{{.claude = claude_seam_, .codex = codex_seam_}};
  testing_support::RecordingPolicyDecisionEvents events_;
  DecisionLines decisions_;
  AgentHooks hooks_;
  // Declared after its partners and therefore released before them; TearDown has by then disposed
  // of it on the loop.
  std::shared_ptr<LocalPermissionBridge> bridge_;
  std::string token_;
  PermissionSubscriber subscriber_;
};

// Runs a table of calls through one bridge. For each it checks the reply, the log line, the queued
// event, the warning for unattended denials, and that neither a person nor the server was
// involved.
TEST_F(HookPermissionRequestsTest, CallsAnsweredAtOnceFollowTheAgentAndItsPolicy) {
  const AttributedAgent attended{.agent_id = "agent-1"};
  const AttributedAgent auto_review{.agent_id = "agent-1", .approvals_reviewer = "auto_review"};
  const AttributedAgent unattended{.agent_id = "agent-1", .unattended = true};
  const AttributedAgent unattended_review{.agent_id = "agent-1", .approvals_reviewer = "auto_review",
                                          .unattended = true};
  // Takes the agent by value, so the shared constants above stay without a policy. A single case,
  // "the policy denies", passes `judge`, and it accounts for the one entry in `refused` checked
  // after the loop.
  auto with_snapshot = [](AttributedAgent agent, bool judge = false) {
    agent.policy_snapshot = Snapshot(judge);
    return agent;
  };
  struct Case {
    std::string name;
    std::string vendor;
    std::optional<AttributedAgent> agent;
    // What both seams would answer. It has an effect only when the agent carries a policy snapshot
    // and the bridge gets as far as asking.
    std::optional<ClaudeHostedPolicyResult> seam;
    // A body of "{}" carries no decision and leaves the call to the vendor's own reviewer.
    std::string reply;
    // The decision-log line's source, when one is written.
    std::optional<std::string> logged;
    // The effective outcome of the queued event, when one is queued.
    std::optional<std::string> event;
  };
  // The same bytes as kClaudeDeny: a bare decision looks alike for both vendors.
  const std::string codex_deny = R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest",)"
                                 R"("decision":{"behavior":"deny"}}})";
  // The same policy allow ends in three ways. An unattended Claude Code agent is denied with no
  // event. An unattended Codex agent with its own reviewer gets "{}", no log line and a
  // "pass_through" event. An attended Codex agent gets the allow, a "policy" line and an "allow"
  // event. A policy deny, in contrast, reaches the unattended Codex agent as a deny and is queued
  // as an event, though no line is logged.
  const std::vector<Case> cases = {
      {"an unattended Claude Code agent is denied", "claude", unattended, std::nullopt, std::string(kClaudeDeny), {}, {}},
      {"an unattended Claude Code agent is denied whatever its policy allows", "claude", with_snapshot(unattended),
       SeamResult(PolicyOutcome::kAllow, "allow"), std::string(kClaudeDeny), {}, {}},
      {"an unattended Codex agent without its own reviewer is denied", "codex", unattended, std::nullopt, codex_deny, {},
       {}},
      {"an unattended Codex agent with its own reviewer is left to it", "codex", unattended_review, std::nullopt, "{}", {},
       {}},
      {"its policy denying, it is denied", "codex", with_snapshot(unattended_review),
       SeamResult(PolicyOutcome::kDeny, "deny"), codex_deny, std::nullopt, "deny"},
      {"its policy passing, it is left to its reviewer", "codex", with_snapshot(unattended_review),
       SeamResult(PolicyOutcome::kAllow, "allow"), "{}", std::nullopt, "pass_through"},
      {"an attended Codex agent with its own reviewer and no policy", "codex", auto_review, std::nullopt, "{}", {}, {}},
      {"the judge unsure, Codex's reviewer decides", "codex", with_snapshot(auto_review),
       SeamResult(PolicyOutcome::kNone, "pass_through", "judge_uncertain"), "{}", std::nullopt, "pass_through"},
      {"the policy allows", "claude", with_snapshot(attended), SeamResult(PolicyOutcome::kAllow, "allow"),
       std::string(kClaudeAllow), "policy", "allow"},
      {"the policy denies", "claude", with_snapshot(attended, true), SeamResult(PolicyOutcome::kDeny, "deny"),
       std::string(kClaudeDeny), "policy", "deny"},
      {"the policy allows a Codex call", "codex", with_snapshot(auto_review),
       SeamResult(PolicyOutcome::kAllow, "allow"),
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})", "policy",
       "allow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_.agent = c.agent;
    // Both seams get the same answer, so asking the wrong one would not show in the reply. The
    // call counts taken next are what reveals it.
    claude_seam_.answer = codex_seam_.answer = Answers(c.seam);
    // Counted rather than cleared, since the checks after the loop still need the evaluated calls.
    const size_t claude_calls = claude_seam_.evaluated.size();
    const size_t codex_calls = codex_seam_.evaluated.size();
    decisions_.lines.clear();
    events_.events.clear();
    // Opened before the request and fresh for each case, so a warning from an earlier case cannot
    // be found again.
    testing_support::CapturedLog log;
    const std::string reply = Ask(c.vendor, Body());
    EXPECT_EQ(testing_support::StatusOfReply(reply), 200);
    EXPECT_EQ(testing_support::BodyOfReply(reply), c.reply);
    // Fatal, because lines[0] is read next; a failure here ends the whole table, not just this
    // case.
    ASSERT_EQ(decisions_.lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(decisions_.lines[0].source, *c.logged);
      EXPECT_EQ(decisions_.lines[0].session_id, kAskingCanonical);
      EXPECT_EQ(decisions_.lines[0].tool_name, "Bash");
      EXPECT_EQ(decisions_.lines[0].agent_id, "agent-1");
    }
    ASSERT_EQ(events_.events.size(), c.event ? 1u : 0u);
    if (c.event) EXPECT_EQ(events_.events[0].second.effective_outcome, *c.event);
    // In this table an unattended agent's reply is either "{}" or a deny, so anything but "{}"
    // counts as denied. That makes four cases, among them the one its policy denied. Each case
    // sets an agent, which makes the dereference valid.
    const bool denied_unattended = c.agent->unattended && c.reply != "{}";
    bool said_so = false;
    for (const std::string& text : log.Texts()) {
      said_so |= text.find("nothing but a person could allow it") != std::string::npos;
    }
    EXPECT_EQ(said_so, denied_unattended);
    // A vendor's calls are judged by its own seam alone.
    if (c.vendor == "codex") {
      EXPECT_EQ(claude_seam_.evaluated.size(), claude_calls);
    } else {
      EXPECT_EQ(codex_seam_.evaluated.size(), codex_calls);
    }
    // Nothing was put to a person or the server.
    EXPECT_FALSE(broker_.HasPendingFor("agent-1"));
    EXPECT_TRUE(server_.calls.empty());
  }
  // Guards the table itself: the counts compared in the loop would also agree if no seam had ever
  // been asked.
  ASSERT_FALSE(codex_seam_.evaluated.empty());
  // The seam saw the call as the hook sent it, under its canonical session.
  ASSERT_FALSE(claude_seam_.evaluated.empty());
  EXPECT_EQ(claude_seam_.evaluated.back().session_id, kAskingCanonical);
  EXPECT_EQ(claude_seam_.evaluated.back().tool_input, Json(R"({"command":"ls"})"));
  // A deny of a judged policy is noted for the judge.
  ASSERT_EQ(claude_seam_.refused.size(), 1u);
}

// A token issued for one agent limits what a call may claim, whatever its body names.
TEST_F(HookPermissionRequestsTest, ACallUnderAnAgentsTokenIsThatAgentsAloneOrDeniedAtOnce) {
  const std::string url = bridge_->AgentBaseUrl("agent-1").value();
  const std::string own = token_;
  // From here on Ask posts under agent-1's token instead of the bridge's own.
  token_ = url.substr(url.rfind('/') + 1);
  ASSERT_NE(token_, own);
  // The policy would allow any of these calls, and agent-2 has a snapshot too, so a deny below can
  // come only from the ownership check.
  claude_seam_.answer = Answers(SeamResult(PolicyOutcome::kAllow, "allow"));
  AttributedAgent agent_1{.agent_id = "agent-1", .policy_snapshot = Snapshot()};
  AttributedAgent agent_2{.agent_id = "agent-2", .policy_snapshot = Snapshot()};
  struct Case {
    std::string name;
    std::optional<AttributedAgent> owner;  // what the orchestrator attributes
    std::string rest;                      // more members of the body
    std::string_view reply;
    bool attributed;                       // asked for agent-1 by name
  };
  // A body naming another agent is denied without a lookup by name. With no name in it, the
  // session is looked up first, and agent-1 is asked for unless that finds someone else. Hence
  // "the agent gone" still makes the one lookup by name, while "another agent's session" makes
  // none.
  const Case cases[] = {
      {"its own call", agent_1, R"(,"agent_id":"agent-1")", kClaudeAllow, true},
      {"a call naming no agent is its own", agent_1, "", kClaudeAllow, true},
      {"a call naming another agent", agent_2, R"(,"agent_id":"agent-2")", kClaudeDeny, false},
      {"a call naming an agent nobody knows", std::nullopt, R"(,"agent_id":"agent-9")", kClaudeDeny, false},
      {"the agent gone", std::nullopt, "", kClaudeDeny, true},
      // Its session is found another agent's before agent-1 is asked for.
      {"another agent's session", agent_2, "", kClaudeDeny, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_.agent = c.owner;
    hooks_.attributions.clear();
    EXPECT_EQ(testing_support::BodyOfReply(Ask("claude", Body(kAskingSession, c.rest))), c.reply);
    // Lookups by session alone carry no agent id and are not counted.
    const size_t by_name = std::count_if(hooks_.attributions.begin(), hooks_.attributions.end(),
                                         [](const PermissionAttribution& asked) { return asked.agent_id; });
    EXPECT_EQ(by_name, c.attributed ? 1u : 0u);
    // Even when the body names agent-2 or agent-9, the name asked for is the token's, never the
    // body's.
    for (const PermissionAttribution& asked : hooks_.attributions) {
      if (asked.agent_id) EXPECT_EQ(*asked.agent_id, "agent-1");
    }
  }
  // Nothing was put to a person or the server.
  EXPECT_TRUE(server_.calls.empty());
  EXPECT_FALSE(broker_.HasPendingFor("agent-2"));
  // A new token for the agent ends its earlier one.
  ASSERT_TRUE(bridge_->AgentBaseUrl("agent-1"));
  // token_ still holds the earlier token, whose path is no longer known.
  EXPECT_EQ(testing_support::StatusOfReply(Ask("claude", Body())), 404);
}

// Covers the link between an allow given without a prompt and the vendor's later report that the
// tool call has finished.
TEST_F(HookPermissionRequestsTest, APolicyAllowIsOwedToTheBrokerUntilTheVendorReportsItSettled) {
  hooks_.agent = AttributedAgent{.agent_id = "agent-1", .policy_snapshot = Snapshot()};
  claude_seam_.answer = Answers(SeamResult(PolicyOutcome::kAllow, "allow"));
  // The allow has to come first, as it creates the debt. The report below matches it by agent,
  // canonical session, "tu-1", tool and input.
  ASSERT_EQ(testing_support::BodyOfReply(Ask("claude", Body(kAskingSession, R"(,"tool_use_id":"tu-1")"))), kClaudeAllow);
  // The allowed call's settled report withdraws no prompt: it was owed.
  EXPECT_FALSE(broker_.TryWithdrawTool("agent-1", std::string(kAskingCanonical), "tu-1", std::nullopt, "Bash",
                                       Json(R"({"command":"ls"})"), std::nullopt));
}

TEST_F(HookPermissionRequestsTest, AnUndecidedCallIsRacedBetweenAPersonAndTheServer) {
  // Attended, with neither a policy nor a reviewer of its own, so nothing answers at once and the
  // call enters the human lane.
  hooks_.agent = AttributedAgent{.agent_id = "agent-1"};

  // 1. A person answers, always allowing: Claude Code gets the permission
  // update, the server hears the person's answer.
  const std::string suggestions =
      R"(,"permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Bash"}],"behavior":"allow",)"
      R"("destination":"session"}])";
  const std::string person = AskAndAct("claude", Body(kAskingSession, suggestions), [&](const PermissionPendingDto& p) {
    EXPECT_EQ(p.agent_id, "agent-1");
    EXPECT_EQ(p.session_id, kAskingCanonical);
    EXPECT_EQ(p.server_request_id, "srv-1");
    EXPECT_EQ(p.supports_allow_always, true);
    // The last argument names who answered and comes back as the source of the decision-log line.
    EXPECT_TRUE(broker_.TrySettle(
        p.request_id,
        PermissionDecision{.behavior = "allow",
                           .apply_permissions = Json(R"([{"type":"toolAlwaysAllow","tool":"Bash"}])")},
        "allow", "app"));
  });
  // The person's "toolAlwaysAllow" for Bash comes out as an addRules update for the session, equal
  // to the suggestion the hook sent along.
  EXPECT_EQ(testing_support::BodyOfReply(person),
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow",)"
            R"("updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Bash"}],"behavior":"allow",)"
            R"("destination":"session"}]}}})");
  // The reply to the hook can arrive before the server has been told, so the remaining work is run
  // before its calls are compared.
  loop_.Settle();
  EXPECT_EQ(server_.calls, (std::vector<std::string>{"begin " + std::string(kAskingCanonical), "respond srv-1 allow"}));

  // 2. The server answers first, with a message: nothing goes back to it.
  const std::string by_server = AskAndAct("codex", Body(), [&](const PermissionPendingDto&) {
    server_.decisions.Resolve("srv-2", PermissionDecision{.behavior = "deny", .message = "not on main"});
  });
  EXPECT_EQ(testing_support::BodyOfReply(by_server),
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny",)"
            R"("message":"not on main"}}})");
  loop_.Settle();
  // Two calls from the first part plus the second "begin". A "respond" for the server's own answer
  // would make it four.
  EXPECT_EQ(server_.calls.size(), 3u);

  ASSERT_EQ(decisions_.lines.size(), 2u);
  EXPECT_EQ(decisions_.lines[0].source, "app");
  EXPECT_EQ(decisions_.lines[0].outcome, "allow");
  EXPECT_EQ(decisions_.lines[1].source, "server");
  EXPECT_EQ(decisions_.lines[1].outcome, "deny");
  EXPECT_EQ(decisions_.lines[1].vendor, "codex");
}

// Two ways to end with nobody answering, told apart by the source in the log: "timeout" and
// "no_ui".
TEST_F(HookPermissionRequestsTest, APromptNobodyAnswersEndsWithTheDeadlineOrTheServersAbsence) {
  // The person deadline passes: the server is told it timed out.
  hooks_.agent = AttributedAgent{.agent_id = "agent-1", .person_deadline = 30s};
  // Taken before the request, so the polling steps are included in the elapsed time; hence the
  // check is for at least 30 s, not exactly 30 s.
  const auto began = clock_.SteadyNow();
  const std::string timed_out = AskAndAct("claude", Body(), [](const PermissionPendingDto&) {});
  EXPECT_EQ(testing_support::BodyOfReply(timed_out), kClaudeDeny);
  EXPECT_GE(clock_.SteadyNow() - began, 30s);
  loop_.Settle();
  // A timeout reaches the server as "settle" with its reason, whereas a person's answer went out
  // as "respond".
  EXPECT_EQ(server_.calls.back(), "settle srv-1 deny timeout");
  ASSERT_EQ(decisions_.lines.size(), 1u);
  EXPECT_EQ(decisions_.lines[0].source, "timeout");

  // The server cannot be reached and nobody subscribes: denied as "no_ui".
  broker_.Unsubscribe(subscriber_.id);
  hooks_.agent = AttributedAgent{.agent_id = "agent-1"};
  // Scripts the next begin to fail. With no subscriber either, neither side of the race is left,
  // so the deny comes without a deadline and plain Ask is enough.
  server_.begins.push_back(Error::Make(ErrorReason::kIo, "hub down"));
  EXPECT_EQ(testing_support::BodyOfReply(Ask("claude", Body())), kClaudeDeny);
  ASSERT_EQ(decisions_.lines.size(), 2u);
  EXPECT_EQ(decisions_.lines[1].source, "no_ui");
}

TEST_F(HookPermissionRequestsTest, StoppingTheBridgeDeniesAWaitingCallWithoutALogLine) {
  hooks_.agent = AttributedAgent{.agent_id = "agent-1"};
  std::optional<std::string> settled_by;
  const std::string reply = AskAndAct("claude", Body(), [&](const PermissionPendingDto&) {
    // Spawned, because this runs while AskAndAct is driving the loop; the stop then proceeds
    // alongside the waiting call. TearDown later disposes of the bridge that has already stopped.
    asio::co_spawn(io_, bridge_->StopAsync(), [](std::exception_ptr) {});
  });
  EXPECT_EQ(testing_support::BodyOfReply(reply), kClaudeDeny);
  // AskAndAct stopped reading once it had the prompt, so the resolution is still in the stream.
  while (std::optional<PermissionStreamItem> item = subscriber_.items->TryRead()) {
    if (auto* resolved = std::get_if<PermissionResolvedDto>(&*item)) settled_by = resolved->source;
  }
  // An empty optional would fail too, so this also proves that subscribers were told of the end.
  EXPECT_EQ(settled_by, "daemon_shutdown");
  EXPECT_TRUE(decisions_.lines.empty());
}

// With no agent there is no one to prompt, and the server's answer alone decides.
TEST_F(HookPermissionRequestsTest, ACallNoAgentOwnsIsPutToTheServerAlone) {
  // A session id that is no GUID is never attributed; the server sees it
  // without its hyphens.
  server_.decisions.Resolve("srv-1", PermissionDecision{.behavior = "allow"});
  // The decision was resolved before the request, so the server leg finds it ready and no step in
  // between is needed.
  EXPECT_EQ(testing_support::BodyOfReply(Ask("claude", Body("my-session"))), kClaudeAllow);
  EXPECT_TRUE(hooks_.attributions.empty());
  EXPECT_EQ(server_.calls, std::vector<std::string>{"begin mysession"});
  // The server failing: a deny.
  server_.begins.push_back(Error::Make(ErrorReason::kIo, "hub down"));
  // This session is a GUID and is looked up, but hooks_.agent is empty, so the call takes the same
  // path to the server, whose begin now fails.
  EXPECT_EQ(testing_support::BodyOfReply(Ask("claude", Body())), kClaudeDeny);
  EXPECT_TRUE(decisions_.lines.empty());
}

// Each malformed body is refused by status, and the refusal also marks the bridge's own ledger as
// incomplete.
TEST_F(HookPermissionRequestsTest, MalformedRequestsAreRefusedAndSpoilTheOwnDeclarations) {
  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  // The NUL cases send the six characters of a JSON escape, so the byte appears only after
  // parsing. The oversized body is all spaces, which is no JSON either; getting 413 and not 400
  // shows that size is checked before the content.
  const std::vector<Case> cases = {
      {"no JSON", "{", 400},
      {"no session id", R"({"tool_name":"Bash"})", 400},
      {"a session id of hyphens only", R"({"session_id":"---"})", 400},
      {"a session id that is no text", R"({"session_id":7})", 400},
      {"a tool name that is no text", R"({"session_id":"s","tool_name":["Bash"]})", 400},
      {"an agent id that is no text", R"({"session_id":"s","agent_id":7})", 400},
      {"a tool input of null", R"({"session_id":"s","tool_name":"Bash","tool_input":null})", 400},
      {"a command that is no text", R"({"session_id":"s","tool_input":{"command":["ls","-l"]}})", 400},
      {"a session id of 129 bytes", R"({"session_id":")" + std::string(129, 'a') + R"("})", 400},
      {"a session id that is a path", R"({"session_id":"../.."})", 400},
      {"a NUL in the command", R"({"session_id":"s","tool_name":"Bash","tool_input":{"command":"rm\u0000 -rf /"}})", 400},
      {"a NUL in a word of the command", R"({"session_id":"s","tool_input":{"command":["ls","a\u0000"]}})", 400},
      {"a tool input that is no object", R"({"session_id":"s","tool_input":"ls"})", 400},
      {"one byte over the cap", std::string(LocalPermissionBridge::kHookBodyCap + 1, ' '), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal is lasting, so without a new bridge the first case would spoil the ledger for
    // those after it.
    StartBridge();
    bridge_->own_ledger().MarkBridgedSinceStart(std::string(kAskingCanonical));
    // Shows that the declaration is complete beforehand, so the later change is due to the refused
    // request. None of the bodies names this session, yet its declaration is affected.
    ASSERT_TRUE(bridge_->own_ledger().Declare(std::string(kAskingCanonical)).complete);
    EXPECT_EQ(testing_support::StatusOfReply(Ask("claude", c.body)), c.status);
    // Once refused, nothing declared to the judge can be complete.
    EXPECT_FALSE(bridge_->own_ledger().Declare(std::string(kAskingCanonical)).complete);
  }
}

// Calls the reply builder directly, without a bridge or sockets, for bodies that depend on the
// vendor and on the optional parts of a decision.
TEST(HookReplyJsonTest, EachVendorGetsItsOwnBody) {
  // Carries both a permission update and a message, so the two cases using it also show what is
  // dropped: the message for both vendors, the update for Codex.
  const PermissionDecision remembering{.behavior = "allow",
                                       .apply_permissions = Json(R"([{"type":"toolAlwaysAllow","tool":"Read"}])"),
                                       .message = "never sent on an allow"};
  struct Case {
    std::string name;
    PermissionDecision decision;
    std::string vendor;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a remembered allow without suggestions", remembering, "claude",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow",)"
       R"("updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Read"}],"behavior":"allow",)"
       R"("destination":"session"}]}}})"},
      {"Codex never gets permission updates", remembering, "codex",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})"},
      {"a deny with a message", PermissionDecision{.behavior = "deny", .message = "no"}, "codex",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny",)"
       R"("message":"no"}}})"},
      {"a blank message is left out", PermissionDecision{.behavior = "deny", .message = "  "}, "claude",
       std::string(kClaudeDeny)},
      {"an updated input", PermissionDecision{.behavior = "allow", .updated_input = Json(R"({"command":"ls -a"})")},
       "claude",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow",)"
       R"("updatedInput":{"command":"ls -a"}}}})"},
  };
  for (const Case& c : cases) {
    // The empty argument stands for a hook that sent no suggestions, so the addRules entry
    // expected for Claude Code has to be made from the decision and the tool, not copied.
    EXPECT_EQ(HookReplyJson::Build(c.decision, c.vendor, std::nullopt, "Read"), c.body) << c.name;
  }
}

}  // namespace
}  // namespace drav
