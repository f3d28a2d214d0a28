/*
 * Checks how the bridge answers an agent's permission requests, elicitation forms and vendor
 * questions, and what it records along the way. Each test builds options, gives them to a bridge,
 * queues scripted decisions and calls Ask, which makes the scripted agent send one request and
 * returns the reply it received. The fixture's route stands in for the person: it consumes the
 * queued decisions and keeps the requests and notices the bridge sent it, while the reaper keeps
 * the reasons it was called with. Decisions must be queued before Ask. Most checks are table
 * driven, and Reset clears the shared recordings between rows.
 */
#include "daemon/acp/acp_interaction_bridge.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/json/codec.h"
#include "daemon/acp/acp_metrics.h"
#include "tests/daemon/acp/scripted_acp_agent.h"
#include "tests/support/acp_interaction_doubles.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/permission_bridge_doubles.h"
#include "tests/support/policy_judge_doubles.h"

namespace drav {
namespace {

std::string BridgeNormalized(std::string_view json) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(json, error);
  return error ? "unparseable: " + std::string(json) : boost::json::serialize(value);
}

// Fills in the outcome and at most one selected id. Cases that need several ids or free text set
// those fields on the returned value.
AcpInteractionDecision BridgeDecision(std::string outcome, std::optional<std::string> id = std::nullopt) {
  AcpInteractionDecision decision;
  decision.outcome = std::move(outcome);
  decision.selected_option_id = std::move(id);
  return decision;
}

// The agent asks through a real child; our bridge answers on the connection;
// a person's decisions come from a script.
class AcpInteractionBridgeTest : public ::testing::Test {
 protected:
  // The agent id and vendor set here reappear in the notices, log lines and policy events the
  // tests compare, so changing one means changing those expectations. Policy, preset, question
  // protocol and policy lane are left for each test to set.
  AcpInteractionBridge::Options BaseOptions() {
    AcpInteractionBridge::Options options{.route = route_};
    options.agent_id = "agent-1";
    options.logger = Logger("test.acp.bridge");
    options.vendor = "cursor";
    return options;
  }

  // What the agent received for one request of `method`: the result, or
  // "error <code>" when we declined.
  std::string Ask(AcpInteractionBridge& bridge, std::string_view method, std::optional<std::string_view> params) {
    // Installed anew on every call, before anything is sent, because the lambda holds the bridge
    // by reference and each table row has its own bridge.
    agent_.AnswerRequestsWith(
        [&bridge](AcpRequest request, CancelToken cancel) { return bridge.HandleAsync(std::move(request), cancel); });
    // Absent params and null params are different requests: nullopt gives {"method":"m"}, while
    // the text null gives {"method":"m","params":null}. Method and params are spliced in as they
    // stand, so params must already be valid JSON.
    std::string ask = R"({"method":")" + std::string(method) + "\"";
    if (params) ask += R"(,"params":)" + std::string(*params);
    ask += "}";
    const std::string reply = agent_.ResultOf("ask", ask);
    boost::system::error_code error;
    const boost::json::value frame = boost::json::parse(reply, error);
    // Must come before the lookups below, since get_object requires a value that is an object.
    if (error || !frame.is_object()) return "bad reply: " + reply;
    if (const auto* result = frame.get_object().if_contains("result")) return boost::json::serialize(*result);
    if (const auto* failure = frame.get_object().if_contains("error")) {
      // The code is serialised as a number, so a declined method reads "error -32601" and can be
      // compared as plain text.
      return "error " + boost::json::serialize(failure->at("code"));
    }
    return "bad reply: " + reply;
  }

  // Empties the route's and reaper's lists through the references below. A decision left over from
  // one row would otherwise answer the next row's question. Metrics and the captured log are not
  // cleared, which is why counters are compared as differences.
  void Reset() {
    reaped_.clear();
    notices_.clear();
    asked_.clear();
    decisions_.clear();
  }

  // Declared first, so it is built before the agent, reaper and route and destroyed after them.
  testing_support::CapturedLog log_;
  testing_support::ScriptedAcpAgent agent_;
  testing_support::RecordingReaper reaper_;
  // Held by the fixture as well as handed to the bridge through the options, so the test can still
  // read what was asked after the bridge has taken its options.
  Shared<testing_support::ScriptedInteractionRoute> route_ = MakeShared<testing_support::ScriptedInteractionRoute>();
  // These references bind into reaper_ and route_. Members are initialised in order of
  // declaration, so they must stay below both.
  std::vector<std::string>& reaped_ = reaper_.reasons;
  std::vector<AcpAutoApprovalNotice>& notices_ = route_->notices;
  std::vector<AcpInteractionRequest>& asked_ = route_->asked;
  std::deque<Result<AcpInteractionDecision>>& decisions_ = route_->decisions;
};

// Tables wrap this in std::string because a string_view does not convert to one implicitly.
constexpr std::string_view kCancelled = R"({"outcome":{"outcome":"cancelled"}})";
// The id goes in without escaping, so it must hold no quotes, backslashes or control characters.
std::string BridgeSelected(std::string_view id) {
  return R"({"outcome":{"outcome":"selected","optionId":")" + std::string(id) + "\"}}";
}

// Both arguments are raw JSON. The default tool call has a title that the allowlist used below
// does not admit, which is what the "tool not admitted" row relies on.
std::string BridgePermissionParams(std::string_view options, std::string_view tool_call = R"({"toolCallId":"t1","title":"Read a.txt","kind":"read"})") {
  return R"({"sessionId":"s1","toolCall":)" + std::string(tool_call) + R"(,"options":)" + std::string(options) + "}";
}

// Walks the order of authority: an unattended policy settles the request alone, otherwise a preset
// may approve it, and only then is a person asked. The asked count of each row shows how far the
// request travelled.
TEST_F(AcpInteractionBridgeTest, ThePermissionRoadInItsOrder) {
  using Policy = AcpUnattendedInteractionPolicy;
  // Two allow_once options make the choice ambiguous. Auto-approval then cancels and does not fall
  // through to the lone allow_always.
  const std::string once_once_always =
      R"([{"optionId":"a","name":"Allow","kind":"allow_once"},{"optionId":"b","name":"Allow too","kind":"allow_once"},{"optionId":"c","name":"Always","kind":"allow_always"}])";
  // With allow_always as the sole option, an auto-approving reviewer accepts "c", but a preset
  // leaves the decision to the person.
  const std::string always = R"([{"optionId":"c","name":"Always","kind":"allow_always"}])";
  // One option of each kind, so every choice is unambiguous: approval takes "a", and a deny
  // without an id takes "r".
  const std::string once_always =
      R"([{"optionId":"a","name":"Allow","kind":"allow_once"},{"optionId":"c","name":"Always","kind":"allow_always"},{"optionId":"r","name":"Reject","kind":"reject_once"}])";
  // Two reject_once options and one reject_always. A deny without an id cannot choose between "x"
  // and "y", so it moves on to the single "z". A deny naming the allow option "a" gets no such
  // fallback and is cancelled.
  const std::string rejects =
      R"([{"optionId":"x","kind":"reject_once"},{"optionId":"y","kind":"reject_once"},{"optionId":"z","kind":"reject_always"},{"optionId":"a","kind":"allow_once"}])";
  // Both options answer to "d", so a reply could not say which was meant. Automatic approval
  // therefore declines, while a person's pick of "d" is accepted.
  const std::string shared_id =
      R"([{"optionId":"d","name":"first","kind":"allow_once"},{"optionId":"d","name":"second","kind":"allow_always"}])";
  // Differs from the default tool call only in its title, so it is the title naming fs_read that
  // gets this call admitted.
  const std::string admitted_call = R"({"toolCallId":"t1","title":"Running: fs_read","kind":"read"})";
  // The reason carries the method name after the colon, so the reaper's record tells which request
  // ended the run.
  const std::string forbidden = "unattended_interaction_forbidden:session/request_permission";

  struct Case {
    const char* name;
    Policy policy;
    // Name of a preset to resolve. When absent, the options keep the preset they were built with.
    std::optional<std::string> preset;
    std::optional<std::string> params;  // none: no params at all
    // Taken from the front, one for each time a person is asked. An empty list together with an
    // asked count of 1 makes the route fail, which is how "the human lane fails" is staged.
    std::vector<AcpInteractionDecision> decisions;
    std::string expected;
    size_t asked;  // how many times a person was asked
    // The one reason the reaper must have been given. Empty means it must not have been called at
    // all.
    std::string reaped;
  };
  // Cancelling and reaping are separate results. Under the allowlist policy an unreadable frame is
  // both cancelled and reaped, with a different reason for a missing session id, missing params
  // and malformed params; attended, such frames are only cancelled. Being admitted is not enough
  // either: fs_read offered with two allow_once options has no single choice, so the row ends
  // cancelled and reaped as forbidden.
  const std::vector<Case> cases = {
      // Unattended reviewers.
      {"auto-approve: two allow_once are ambiguous", Policy::kAutoApprove, {}, BridgePermissionParams(once_once_always), {},
       std::string(kCancelled), 0, ""},
      {"auto-approve: a single allow_always", Policy::kAutoApprove, {}, BridgePermissionParams(always), {}, BridgeSelected("c"), 0,
       ""},
      {"auto-approve: allow_once first", Policy::kAutoApprove, {}, BridgePermissionParams(once_always), {}, BridgeSelected("a"), 0,
       ""},
      {"auto-approve: shared ids are never picked", Policy::kAutoApprove, {}, BridgePermissionParams(shared_id), {},
       std::string(kCancelled), 0, ""},
      {"allowlisted: admitted tool", Policy::kAllowlistedAutoApprove, {}, BridgePermissionParams(once_always, admitted_call),
       {}, BridgeSelected("a"), 0, ""},
      {"allowlisted: tool not admitted", Policy::kAllowlistedAutoApprove, {}, BridgePermissionParams(once_always), {},
       std::string(kCancelled), 0, forbidden},
      {"allowlisted: admitted but no allow option", Policy::kAllowlistedAutoApprove, {},
       BridgePermissionParams(once_once_always, admitted_call), {}, std::string(kCancelled), 0, forbidden},
      {"allowlisted: no session id", Policy::kAllowlistedAutoApprove, {}, R"({"toolCall":{},"options":[]})", {},
       std::string(kCancelled), 0, "unattended_frame_unadmittable: session/request_permission carried no sessionId"},
      {"allowlisted: no params", Policy::kAllowlistedAutoApprove, {}, std::nullopt, {}, std::string(kCancelled), 0,
       "unattended_frame_unadmittable: session/request_permission had no params"},
      {"allowlisted: null params", Policy::kAllowlistedAutoApprove, {}, "null", {}, std::string(kCancelled), 0,
       "unattended_frame_unadmittable: malformed session/request_permission params"},
      {"allowlisted: malformed params", Policy::kAllowlistedAutoApprove, {}, R"({"sessionId":5})", {},
       std::string(kCancelled), 0, "unattended_frame_unadmittable: malformed session/request_permission params"},
      {"fail: any request reaps", Policy::kFail, {}, BridgePermissionParams(once_always), {}, std::string(kCancelled), 0,
       forbidden},
      // Attended: the same unreadable frames are only cancelled.
      {"attended: no session id", Policy::kDisabled, {}, R"({"sessionId":"","options":[]})", {},
       std::string(kCancelled), 0, ""},
      {"attended: no params", Policy::kDisabled, {}, std::nullopt, {}, std::string(kCancelled), 0, ""},
      // Presets.
      {"explore covers read", Policy::kDisabled, "explore", BridgePermissionParams(once_always), {}, BridgeSelected("a"), 0, ""},
      {"explore does not cover Read", Policy::kDisabled, "explore",
       BridgePermissionParams(once_always, R"({"toolCallId":"t1","kind":"Read"})"), {BridgeDecision("allow", "c")}, BridgeSelected("c"),
       1, ""},
      {"a preset never takes allow_always", Policy::kDisabled, "auto", BridgePermissionParams(always), {BridgeDecision("cancelled")},
       std::string(kCancelled), 1, ""},
      {"a preset needs a single allow_once", Policy::kDisabled, "auto", BridgePermissionParams(once_once_always),
       {BridgeDecision("allow", "b")}, BridgeSelected("b"), 1, ""},
      {"auto covers a call without a kind", Policy::kDisabled, "auto", BridgePermissionParams(once_always, "{}"), {},
       BridgeSelected("a"), 0, ""},
      // A person decides.
      {"person allows", Policy::kDisabled, {}, BridgePermissionParams(once_always), {BridgeDecision("allow_always", "c")},
       BridgeSelected("c"), 1, ""},
      {"answered counts as allow", Policy::kDisabled, {}, BridgePermissionParams(once_always), {BridgeDecision("answered", "a")},
       BridgeSelected("a"), 1, ""},
      {"allow selecting a reject option", Policy::kDisabled, {}, BridgePermissionParams(once_always), {BridgeDecision("allow", "r")},
       BridgeSelected("r"), 1, ""},
      {"allow of an unknown id", Policy::kDisabled, {}, BridgePermissionParams(once_always), {BridgeDecision("allow", "q")},
       std::string(kCancelled), 1, ""},
      {"allow without an id", Policy::kDisabled, {}, BridgePermissionParams(once_always), {BridgeDecision("allow")},
       std::string(kCancelled), 1, ""},
      {"deny naming a reject option", Policy::kDisabled, {}, BridgePermissionParams(rejects), {BridgeDecision("deny", "y")},
       BridgeSelected("y"), 1, ""},
      {"deny naming an allow option has no fallback", Policy::kDisabled, {}, BridgePermissionParams(rejects),
       {BridgeDecision("deny", "a")}, std::string(kCancelled), 1, ""},
      {"deny without an id: ambiguous reject_once falls back", Policy::kDisabled, {}, BridgePermissionParams(rejects),
       {BridgeDecision("deny")}, BridgeSelected("z"), 1, ""},
      {"deny without an id, one reject_once", Policy::kDisabled, {}, BridgePermissionParams(once_always, "{}"),
       {BridgeDecision("deny")},
       BridgeSelected("r"), 1, ""},
      {"deny with no reject option at all", Policy::kDisabled, {}, BridgePermissionParams(always), {BridgeDecision("deny")},
       std::string(kCancelled), 1, ""},
      {"shared id: a person's pick is the first", Policy::kDisabled, {}, BridgePermissionParams(shared_id),
       {BridgeDecision("allow", "d")}, BridgeSelected("d"), 1, ""},
      {"no options: still asked, always cancelled", Policy::kDisabled, {}, BridgePermissionParams("[]"),
       {BridgeDecision("allow", "a")}, std::string(kCancelled), 1, ""},
      {"person cancels", Policy::kDisabled, {}, BridgePermissionParams(once_always), {BridgeDecision("cancelled", "a")},
       std::string(kCancelled), 1, ""},
      {"the human lane fails", Policy::kDisabled, {}, BridgePermissionParams(once_always), {}, std::string(kCancelled), 1,
       ""},
  };
  for (const Case& c : cases) {
    Reset();
    for (const auto& d : c.decisions) decisions_.push_back(d);
    AcpInteractionBridge::Options options = BaseOptions();
    options.policy = c.policy;
    if (c.preset) options.preset = AcpPermissionPresets::TryResolve(*c.preset);
    // Set for every row. The auto-approve rows accept a call this list does not admit, so the list
    // does not bind that policy.
    options.admitted_tools = {"fs_read", "thinking"};
    // A new bridge for each row keeps anything it remembers about earlier requests out of the next
    // one.
    AcpInteractionBridge bridge(std::move(options), reaper_);
    EXPECT_EQ(Ask(bridge, "session/request_permission", c.params), BridgeNormalized(c.expected)) << c.name;
    EXPECT_EQ(asked_.size(), c.asked) << c.name;
    // Compares the whole list, so a second reap or a different reason fails as surely as a missing
    // one.
    EXPECT_EQ(reaped_, c.reaped.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reaped}) << c.name;
  }
}

// An attended agent's prompts meet its approval policy before the preset and
// the person: a rule's deny picks a reject option, an allow the single
// allow_once, an ask goes to the person even under a preset; the judge
// decides what no rule covers; an action the engine cannot read never rides
// on the preset. Each decision is reported once, with the rule that matched.
TEST_F(AcpInteractionBridgeTest, TheApprovalPolicyDecidesBeforeThePresetAndThePerson) {
  // The three rules cover one outcome each. The command "make" matches none of them and so shows
  // what happens past the rules. The tool call's kind is "execute", yet these shell rules match
  // it.
  const PolicySnapshot rules = testing_support::SnapshotOf(
      "version: 1\nrules:\n"
      "  - {match: {kind: shell, command: ['rm *']}, outcome: deny}\n"
      "  - {match: {kind: shell, command: ['git push*']}, outcome: ask}\n"
      "  - {match: {kind: shell, command: [ls]}, outcome: allow}\n");
  // The same deny rule plus a judge in unmatched mode, so "make" reaches the judge.
  PolicySnapshot judged = testing_support::SnapshotOf(
      "version: 1\nrules:\n  - {match: {kind: shell, command: ['rm *']}, outcome: deny}\njudge: {mode: unmatched}\n");
  // One allow_once and one reject_once, so both an allow and a deny have exactly one option to
  // pick.
  const std::string once_reject =
      R"([{"optionId":"a","name":"Allow","kind":"allow_once"},{"optionId":"r","name":"Reject","kind":"reject_once"}])";
  // Has neither an allow_once nor a reject option. A deny can then only cancel, and an allow has
  // nothing it may pick.
  const std::string always = R"([{"optionId":"c","name":"Always","kind":"allow_always"}])";
  // The command is inserted unescaped, so it must contain no quotes or backslashes. The id t9 is
  // what the event's correlation id is compared with.
  auto shell = [](std::string_view command) {
    return R"({"toolCallId":"t9","title":"run","kind":"execute","rawInput":{"command":")" + std::string(command) +
           "\"}}";
  };
  struct Case {
    const char* name;
    const PolicySnapshot* snapshot;
    std::string params;
    // Also sets the expected number of judge requests: one when present, none when empty. kNone is
    // an answer too, the one that lets the request pass on to the preset.
    std::optional<PolicyOutcome> judge;  // the judge's answer, when it is asked
    std::vector<AcpInteractionDecision> decisions;
    std::string expected;
    // The auto preset is active in every row, so a 1 here proves that the preset was bypassed or
    // could not approve.
    size_t asked;
    std::string reported;  // requested/effective outcome of the one event, empty for none
  };
  // Requested and effective outcomes part when a decision cannot be carried out by the policy
  // alone. For "ls" with only allow_always on offer, the rule allows but there is no allow_once,
  // so the event says allow/pass_through and the person is asked. For "git push" the rule asks, so
  // the event says ask/parked. A call of kind execute without rawInput has no command to match,
  // and it goes to the person without an event.
  const std::vector<Case> cases = {
      {"deny picks the reject option", &rules, BridgePermissionParams(once_reject, shell("rm -rf build")), {}, {},
       BridgeSelected("r"), 0, "deny/deny"},
      {"deny without a reject option", &rules, BridgePermissionParams(always, shell("rm -rf build")), {}, {},
       std::string(kCancelled), 0, "deny/deny"},
      {"allow picks the single allow_once", &rules, BridgePermissionParams(once_reject, shell("ls")), {}, {},
       BridgeSelected("a"), 0, "allow/allow"},
      {"allow never takes allow_always", &rules, BridgePermissionParams(always, shell("ls")), {},
       {BridgeDecision("cancelled")}, std::string(kCancelled), 1, "allow/pass_through"},
      {"ask goes to the person despite the preset", &rules, BridgePermissionParams(once_reject, shell("git push")), {},
       {BridgeDecision("deny", "r")}, BridgeSelected("r"), 1, "ask/parked"},
      {"no rule: the preset approves", &rules, BridgePermissionParams(once_reject, shell("make")), {}, {},
       BridgeSelected("a"), 0, ""},
      {"unreadable shell call: the person, not the preset", &rules,
       BridgePermissionParams(once_reject, R"({"toolCallId":"t9","kind":"execute"})"), {}, {BridgeDecision("allow", "a")},
       BridgeSelected("a"), 1, ""},
      {"the judge denies what no rule covers", &judged, BridgePermissionParams(once_reject, shell("make")),
       PolicyOutcome::kDeny, {}, BridgeSelected("r"), 0, "deny/deny"},
      {"the judge passes through to the preset", &judged, BridgePermissionParams(once_reject, shell("make")),
       PolicyOutcome::kNone, {}, BridgeSelected("a"), 0, "pass_through/pass_through"},
  };
  // The clock and redactor serve the loop and the bridge after it, so they are declared ahead of
  // every bridge that uses them.
  testing_support::ManualClock clock;
  testing_support::KeepText redactor;
  for (const Case& c : cases) {
    Reset();
    for (const auto& d : c.decisions) decisions_.push_back(d);
    // Judge and events are new for each row, so the counts below belong to that row alone. Both
    // stand before the bridge and so outlive it.
    testing_support::ScriptedJudgeGateway judge;
    // Only the outcome is given; the three remaining fields of the result stay empty.
    if (c.judge) judge.answer = PolicyJudgeResult{*c.judge, std::nullopt, std::nullopt, std::nullopt};
    testing_support::RecordingPolicyDecisionEvents events;
    AcpInteractionBridge::Options options = BaseOptions();
    // Present in every row so that a request slipping past the policy would be approved and show
    // up as the wrong reply.
    options.preset = AcpPermissionPresets::TryResolve("auto");
    // Each bridge gets its own immutable copy of the snapshot, so rows sharing one through the
    // table's pointer stay independent.
    options.policy_lane = AcpPolicyLane{.snapshot = std::make_shared<const PolicySnapshot>(*c.snapshot),
                                        .cwd = "/work",
                                        .judge = judge,
                                        .decisions = events,
                                        .redactor = redactor,
                                        .clock = clock};
    AcpInteractionBridge bridge(std::move(options), reaper_);
    EXPECT_EQ(Ask(bridge, "session/request_permission", c.params), BridgeNormalized(c.expected)) << c.name;
    EXPECT_EQ(asked_.size(), c.asked) << c.name;
    // Guards both directions: a matching rule must keep the judge out, and an unmatched command
    // must reach it exactly once.
    EXPECT_EQ(judge.requests.size(), c.judge ? 1u : 0u) << c.name;
    // Some requests pass the policy without a decision of its own, such as "make" under the plain
    // rules. These must leave no event, and there is nothing further to inspect.
    if (c.reported.empty()) {
      EXPECT_TRUE(events.events.empty()) << c.name;
      continue;
    }
    // Has to stop the test on failure, since the next lines index the first event.
    ASSERT_EQ(events.events.size(), 1u) << c.name;
    // Each entry pairs the agent id with the event, which is why the id is checked on the pair and
    // not on the event.
    const PolicyDecisionEventV1& event = events.events[0].second;
    EXPECT_EQ(events.events[0].first, "agent-1") << c.name;
    EXPECT_EQ(event.requested_outcome + "/" + event.effective_outcome, c.reported) << c.name;
    EXPECT_EQ(event.seam, "acp_request_permission") << c.name;
    EXPECT_EQ(event.vendor, "cursor") << c.name;
    EXPECT_EQ(event.correlation_id, "t9") << c.name;
    // A decision made by a rule names that one rule. A decision made by the judge has no matched
    // rule to name.
    EXPECT_EQ(event.matched_rules.size(), c.judge ? 0u : 1u) << c.name;
  }
  // A person's refusal is told to the judge next time.
  Reset();
  // Only one decision is queued for two requests. The second finds the queue empty, so the route
  // fails and the bridge answers cancelled.
  decisions_.push_back(BridgeDecision("deny", "r"));
  testing_support::ScriptedJudgeGateway judge;
  testing_support::RecordingPolicyDecisionEvents events;
  // Unlike the loop above, no preset is set. The auto preset would approve "make" before the
  // person had a chance to refuse it.
  AcpInteractionBridge::Options options = BaseOptions();
  options.policy_lane = AcpPolicyLane{.snapshot = std::make_shared<const PolicySnapshot>(judged),
                                      .cwd = "/work",
                                      .judge = judge,
                                      .decisions = events,
                                      .redactor = redactor,
                                      .clock = clock};
  // One bridge has to serve both requests, because the refusal is carried from the first to the
  // second.
  AcpInteractionBridge bridge(std::move(options), reaper_);
  EXPECT_EQ(Ask(bridge, "session/request_permission", BridgePermissionParams(once_reject, shell("make"))),
            BridgeNormalized(BridgeSelected("r")));
  // Identical to the first request. What matters is not this reply but what the judge was sent on
  // the way to it.
  EXPECT_EQ(Ask(bridge, "session/request_permission", BridgePermissionParams(once_reject, shell("make"))),
            BridgeNormalized(std::string(kCancelled)));
  ASSERT_EQ(judge.requests.size(), 2u);
  // At the first request nothing had been refused yet; the refusal comes after the judge has been
  // consulted.
  EXPECT_TRUE(judge.requests[0].refusals.entries.empty());
  ASSERT_EQ(judge.requests[1].refusals.entries.size(), 1u);
  // The refusal is recorded under the id of the tool call that was turned down.
  EXPECT_EQ(judge.requests[1].refusals.entries[0].tool_use_id, "t9");
  EXPECT_EQ(judge.requests[1].seam, "acp_request_permission");
}

// Follows one bridge through a preset approval and then a question to a person, comparing what is
// kept in full with what is shortened for the log.
TEST_F(AcpInteractionBridgeTest, WhatAPersonAndTheAuditSee) {
  AcpInteractionBridge::Options options = BaseOptions();
  // The edit preset covers a call of kind "move", so the first request is settled without a
  // person.
  options.preset = AcpPermissionPresets::Edit();
  AcpInteractionBridge bridge(std::move(options), reaper_);

  // A preset approval is audited with the normalised kind.
  EXPECT_EQ(Ask(bridge, "session/request_permission",
                BridgePermissionParams(R"([{"optionId":"a","kind":"allow_once"}])",
                                 R"({"toolCallId":"t9","title":"Move\nit","kind":"move"})")),
            BridgeNormalized(BridgeSelected("a")));
  // Still only the preset's approval: no person has been asked at this point.
  ASSERT_EQ(notices_.size(), 1u);
  // The notice keeps the title's line break, whereas the log line below drops it and reads
  // "Moveit". Its fields are agent, session, title, kind, preset and tool call id.
  EXPECT_EQ(notices_[0], (AcpAutoApprovalNotice{"agent-1", "s1", "Move\nit", "move", "edit", "t9"}));
  // The agent's title is clipped in the log line: it cannot start a line of its own.
  EXPECT_TRUE(log_.Contains("ACP preset 'edit' auto-approved 'move' permission for agent agent-1 (tool title, "
                            "untrusted: Moveit)"));

  // A tool call that is not an object: no title, id or kind, but the input travels.
  const std::string long_id(70, 'i');
  decisions_.push_back(BridgeDecision("cancelled"));
  // Counters outlive a single bridge and other tests may have raised this one, so only the
  // difference is compared. Reading it here also leaves out the preset approval above.
  const uint64_t before = AcpMetrics::Read(AcpMetrics::kBlockingRequests, "kind", "permission");
  // The option list mixes a complete entry, a null, one without an id and one with neither name
  // nor kind. The tool call is a plain string, so no field can be read from it.
  EXPECT_EQ(Ask(bridge, "session/request_permission",
                BridgePermissionParams(R"([{"optionId":")" + long_id + R"(","name":"Yes","kind":"allow_once"},null,{"name":"no id","kind":"reject_once"},{"optionId":"n\nl"}])",
                                 R"("just text")")),
            BridgeNormalized(kCancelled));
  ASSERT_EQ(asked_.size(), 1u);
  const AcpInteractionRequest& asked = asked_[0];
  EXPECT_EQ(asked.kind, "permission");
  EXPECT_EQ(asked.acp_session_id, "s1");
  // Absent values are reported as nullopt and not as empty strings, so a reader can tell "not
  // given" from "given but blank".
  EXPECT_EQ(asked.tool_name, std::nullopt);
  EXPECT_EQ(asked.tool_call_id, std::nullopt);
  ASSERT_TRUE(asked.tool_input.has_value());
  // The input is passed on as JSON text, so the quotes of the string are part of it.
  EXPECT_EQ(asked.tool_input->text(), R"("just text")");
  ASSERT_TRUE(asked.options.has_value());
  // The null entry is dropped, while incomplete objects stay: a missing id or name becomes an
  // empty string and a missing kind becomes nullopt. The 70-character id arrives whole, since a
  // shortened one would not match what the agent offered.
  EXPECT_EQ(*asked.options, (std::vector<AcpInteractionOption>{{long_id, "Yes", std::nullopt, "allow_once"},
                                                               {"", "no id", std::nullopt, "reject_once"},
                                                               {"n\nl", "", std::nullopt, std::nullopt}}));
  EXPECT_EQ(AcpMetrics::Read(AcpMetrics::kBlockingRequests, "kind", "permission"), before + 1);
  // In the log the id is cut to 64 characters plus an ellipsis, a missing id or kind prints as
  // "?", and the line break in the last id is removed.
  EXPECT_TRUE(log_.Contains("ACP permission options offered: agentId=agent-1 options=[" + std::string(64, 'i') +
                            "\u2026:allow_once, ?:reject_once, nl:?]"));
  EXPECT_TRUE(log_.Contains("ACP blocking request resolved: agentId=agent-1 kind=permission decision=cancelled"));
}

// Under an unattended policy the agent still gets a well-formed refusal for each method, so it is
// not left waiting, and no row puts anything to a person. Whether the agent is also reaped depends
// on the policy.
TEST_F(AcpInteractionBridgeTest, UnattendedReviewersNeverBlockOnOtherRequests) {
  using Policy = AcpUnattendedInteractionPolicy;
  AcpQuestionProtocol protocol;
  protocol.method = "_vendor/ask_user";
  // Reads nothing from any params, so even a bridge that got as far as reading would have no
  // question to ask.
  protocol.read = [](const json::JsonElement&) { return std::optional<AcpVendorQuestionRequest>(); };
  // Needed even though nothing is ever answered here: a refusal must be phrased in the vendor's
  // own shape, and nullopt asks for that.
  protocol.reply = [](const std::optional<std::vector<AcpVendorQuestionAnswer>>& answers) {
    return *json::ParseElement(answers ? R"({"outcome":"accepted"})" : R"({"outcome":"cancelled"})");
  };
  struct Case {
    Policy policy;
    std::string method;
    std::string expected;
    // When true, the reason is the forbidden prefix followed by the method of the same row.
    bool reaped;
  };
  // Sent with every method, so the rows differ only in policy and method name.
  const std::string form = R"({"sessionId":"s1","message":"Pick","mode":"form","requestedSchema":{}})";
  // The error -32601 is JSON-RPC's "method not found". An unserved method gets it under both
  // policies tried here, but only the failing policy also reaps the agent.
  const std::vector<Case> cases = {
      {Policy::kFail, "elicitation/create", R"({"action":"cancel"})", true},
      {Policy::kAllowlistedAutoApprove, "elicitation/create", R"({"action":"cancel"})", true},
      {Policy::kAllowlistedAutoApprove, "_vendor/ask_user", R"({"outcome":"cancelled"})", true},
      {Policy::kFail, "fs/read_text_file", "error -32601", true},
      // An auto-approving reviewer declines forms without being reaped.
      {Policy::kAutoApprove, "elicitation/create", R"({"action":"cancel"})", false},
      {Policy::kAutoApprove, "_vendor/ask_user", R"({"outcome":"cancelled"})", false},
      // Methods nobody serves.
      {Policy::kDisabled, "fs/read_text_file", "error -32601", false},
  };
  for (const Case& c : cases) {
    Reset();
    AcpInteractionBridge::Options options = BaseOptions();
    options.policy = c.policy;
    options.question_protocol = protocol;
    AcpInteractionBridge bridge(std::move(options), reaper_);
    // Taken before the request, since the counter carries over from row to row.
    const uint64_t forbidden = AcpMetrics::Read(AcpMetrics::kElicitationUnrenderable, "reason", "unattended_forbidden");
    // Error expectations are plain text and not JSON. Normalising them would mark them as
    // unparseable and the comparison would fail.
    EXPECT_EQ(Ask(bridge, c.method, form), c.expected.starts_with("error") ? c.expected : BridgeNormalized(c.expected))
        << c.method;
    EXPECT_EQ(reaped_, c.reaped ? std::vector<std::string>{"unattended_interaction_forbidden:" + c.method}
                                : std::vector<std::string>{})
        << c.method;
    EXPECT_TRUE(asked_.empty());
    // Only a forbidden elicitation/create is counted. Vendor questions and unserved methods are
    // reaped without touching this counter, and an auto-approving decline does not count either.
    EXPECT_EQ(AcpMetrics::Read(AcpMetrics::kElicitationUnrenderable, "reason", "unattended_forbidden"),
              forbidden + (c.reaped && c.method == "elicitation/create" ? 1 : 0));
  }
}

// The message is escaped, because the tests pass one with a tab in it. Schema and extra are raw
// JSON, and extra needs its own leading comma because it follows the schema directly.
std::string BridgeForm(std::string_view message, std::string_view schema, std::string_view extra = "") {
  std::string message_json;
  json::AppendMinimalString(message_json, message);
  return R"({"sessionId":"s1","message":)" + message_json + R"(,"mode":"form","requestedSchema":)" +
         std::string(schema) + std::string(extra) + "}";
}

// Separates two kinds of cancel that look the same to the agent: a form refused before routing,
// which is counted and logged with a reason, and one a person saw but did not answer usably, which
// is not counted as a refusal.
TEST_F(AcpInteractionBridgeTest, FormsAreRefusedWithAReasonOrPutToAPerson) {
  const std::string single = R"({"type":"object","properties":{"color":{"type":"string","title":"Color","enum":["red","blue"]}}})";
  // An array of enum items becomes a multi-select, and maxItems sets its upper bound of two. It
  // has a description but no title, so the description is what the prompt shows.
  const std::string multi =
      R"({"properties":{"tags":{"type":"array","description":"Tags","items":{"enum":["a","b","c"]},"maxItems":2}}})";
  // A string without an enum has no options to pick from and is answered with typed text.
  const std::string text = R"({"properties":{"name":{"type":"string"}}})";
  // Three ids but only two different ones. Duplicates are removed before the bound is applied: b,
  // a, b becomes b, a, which fits within maxItems 2, in the order first chosen.
  AcpInteractionDecision both = BridgeDecision("allow");
  both.selected_option_ids = std::vector<std::string>{"b", "a", "b"};
  // Three different ids against a maximum of two. The whole answer is cancelled; it is not cut
  // down to the first two.
  AcpInteractionDecision three = BridgeDecision("allow");
  three.selected_option_ids = std::vector<std::string>{"a", "b", "c"};
  AcpInteractionDecision typed = BridgeDecision("answered");
  typed.free_text = "Ada";
  // Whitespace alone does not count as an answer.
  AcpInteractionDecision blank = BridgeDecision("answered");
  blank.free_text = "  ";

  struct Case {
    const char* name;
    std::optional<std::string> params;
    // In rows with a reason this stays empty because nobody is asked. In "the human lane fails" it
    // is empty so that the route has nothing to return.
    std::optional<AcpInteractionDecision> decision;
    std::string expected;
    std::string reason;  // counted refusal, or ""
  };
  const std::string cancel = R"({"action":"cancel"})";
  // Neighbouring rows pin close distinctions. A requestId of 4 is request-scoped, but a null one
  // cannot be correlated. The mode is case-sensitive, so "url" is known and refused as such while
  // "URL" is unknown. A missing mode makes the request malformed, a missing schema only the
  // schema. A message of 8193 characters is one over the limit.
  const std::vector<Case> cases = {
      {"single accepted", BridgeForm("Pick one", single), BridgeDecision("allow", "blue"),
       R"({"action":"accept","content":{"color":"blue"}})", ""},
      {"single, an id not offered", BridgeForm("Pick one", single), BridgeDecision("allow", "green"), cancel, ""},
      {"single, denied", BridgeForm("Pick one", single), BridgeDecision("deny", "red"), cancel, ""},
      {"multi, duplicates count once", BridgeForm("Tags?", multi), both, R"({"action":"accept","content":{"tags":["b","a"]}})",
       ""},
      {"multi, above the upper bound", BridgeForm("Tags?", multi), three, cancel, ""},
      {"multi, one id alone", BridgeForm("Tags?", multi), BridgeDecision("allow_once", "c"),
       R"({"action":"accept","content":{"tags":["c"]}})", ""},
      {"free text", BridgeForm("Name?", text), typed, R"({"action":"accept","content":{"name":"Ada"}})", ""},
      {"blank free text", BridgeForm("Name?", text), blank, cancel, ""},
      {"the human lane fails", BridgeForm("Name?", text), std::nullopt, cancel, ""},
      {"no params", std::nullopt, std::nullopt, cancel, "malformed_request"},
      {"null params", "null", std::nullopt, cancel, "malformed_request"},
      {"no message", R"({"sessionId":"s1","mode":"form"})", std::nullopt, cancel, "malformed_request"},
      {"blank message", BridgeForm(" \t", text), std::nullopt, cancel, "blank_message_unsupported"},
      {"message of 8193", BridgeForm(std::string(8193, 'm'), text), std::nullopt, cancel, "message_too_long"},
      {"request-scoped", R"({"requestId":4,"message":"m","mode":"form"})", std::nullopt, cancel,
       "request_scoped_unsupported"},
      {"uncorrelatable", R"({"requestId":null,"message":"m","mode":"form"})", std::nullopt, cancel,
       "session_uncorrelatable"},
      {"url mode", R"({"sessionId":"s1","message":"m","mode":"url","url":"https://x"})", std::nullopt, cancel,
       "url_mode"},
      {"URL mode in capitals", R"({"sessionId":"s1","message":"m","mode":"URL"})", std::nullopt, cancel,
       "unknown_mode"},
      {"no mode", R"({"sessionId":"s1","message":"m"})", std::nullopt, cancel, "malformed_request"},
      {"no schema", R"({"sessionId":"s1","message":"m","mode":"form"})", std::nullopt, cancel, "malformed_schema"},
      {"two fields", BridgeForm("m", R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}}})"), std::nullopt,
       cancel, "multi_property"},
  };
  for (const Case& c : cases) {
    Reset();
    if (c.decision) decisions_.push_back(*c.decision);
    AcpInteractionBridge bridge(BaseOptions(), reaper_);
    const uint64_t before =
        c.reason.empty() ? 0 : AcpMetrics::Read(AcpMetrics::kElicitationUnrenderable, "reason", c.reason);
    EXPECT_EQ(Ask(bridge, "elicitation/create", c.params), BridgeNormalized(c.expected)) << c.name;
    // A refusal with a reason happens before routing, so nobody is asked. Every other row asks
    // exactly once, even where the answer then turns into a cancel.
    EXPECT_EQ(asked_.size(), c.reason.empty() ? 1u : 0u) << c.name;
    if (!c.reason.empty()) {
      // The counter is labelled by reason, so a refusal filed under the wrong reason fails here
      // even though the agent's reply is the same cancel.
      EXPECT_EQ(AcpMetrics::Read(AcpMetrics::kElicitationUnrenderable, "reason", c.reason), before + 1) << c.name;
      EXPECT_TRUE(log_.Contains("ACP elicitation cancelled before routing: agentId=agent-1 reason=" + c.reason))
          << c.name;
    }
  }

  // A message of exactly 8192 characters goes to a person, and the prompt
  // shows the field's title once.
  Reset();
  decisions_.push_back(BridgeDecision("allow", "red"));
  AcpInteractionBridge bridge(BaseOptions(), reaper_);
  // The limit applies to the message alone: with the title added, the prompt checked below is
  // longer than 8192 characters.
  EXPECT_EQ(Ask(bridge, "elicitation/create", BridgeForm(std::string(8192, 'm'), single)),
            BridgeNormalized(R"({"action":"accept","content":{"color":"red"}})"));
  // Queued for the multi-select form sent next. Its reply is discarded, since only the request
  // shown to the person is checked.
  decisions_.push_back(BridgeDecision("allow", "a"));
  (void)Ask(bridge, "elicitation/create", BridgeForm("Tags?", multi));
  ASSERT_EQ(asked_.size(), 2u);
  // Message and title are joined by a blank line, and the title appears once.
  EXPECT_EQ(asked_[0].prompt, std::string(8192, 'm') + "\n\nColor");
  const AcpInteractionRequest& tags = asked_[1];
  EXPECT_EQ(tags.kind, "elicitation");
  EXPECT_EQ(tags.prompt, "Tags?\n\nTags");
  EXPECT_TRUE(tags.is_multi_select);
  // The schema states no minimum, yet at least one selection is required.
  EXPECT_EQ(tags.min_selections, 1);
  EXPECT_EQ(tags.max_selections, 2);
  ASSERT_TRUE(tags.requested_schema.has_value());
  // Both sides are normalised, so the schema has to match in content but not in spacing.
  EXPECT_EQ(BridgeNormalized(tags.requested_schema->text()), BridgeNormalized(multi));
  EXPECT_TRUE(log_.Contains("ACP elicitation answered: agentId=agent-1 kind=SingleSelect selections=1"));
}

// A vendor question protocol in the shape of the Grok CLI's: questions with
// labelled options; the reply keys each question's chosen labels by its text.
AcpQuestionProtocol TestQuestionProtocol() {
  // The method name is what routes a request to this protocol; the tests send the same one.
  AcpQuestionProtocol protocol;
  protocol.method = "_vendor/ask_user";
  // Returns nullopt for params it cannot make sense of, which the bridge reports as a malformed
  // vendor request. Beyond the check for "questions" it assumes well-typed fields, because at,
  // as_string and as_array throw on anything else; test params must therefore include a sessionId.
  protocol.read = [](const json::JsonElement& params) -> std::optional<AcpVendorQuestionRequest> {
    boost::system::error_code error;
    const boost::json::value root = boost::json::parse(params.text(), error);
    // An empty questions array passes this check. The bridge itself turns that down, with the same
    // reason as an unreadable request.
    if (error || !root.is_object() || !root.get_object().contains("questions")) return std::nullopt;
    AcpVendorQuestionRequest request;
    request.session_id = std::string(root.at("sessionId").as_string());
    for (const auto& q : root.at("questions").as_array()) {
      AcpVendorQuestion question;
      question.text = std::string(q.at("question").as_string());
      // The flag is optional and counts as false when left out.
      question.multi_select = q.as_object().contains("multiSelect") && q.at("multiSelect").as_bool();
      for (const auto& o : q.at("options").as_array()) {
        AcpVendorQuestionOption option;
        option.label = std::string(o.at("label").as_string());
        if (o.as_object().contains("description")) option.description = std::string(o.at("description").as_string());
        question.options.push_back(std::move(option));
      }
      request.questions.push_back(std::move(question));
    }
    return request;
  };
  // nullopt means declined and yields just the outcome, without an "answers" key.
  protocol.reply = [](const std::optional<std::vector<AcpVendorQuestionAnswer>>& answers) {
    boost::json::object reply;
    reply["outcome"] = answers ? "accepted" : "cancelled";
    if (answers) {
      boost::json::object by_text;
      for (const auto& answer : *answers) {
        boost::json::array labels;
        for (const auto& label : answer.answers) labels.emplace_back(label);
        // Replies are keyed by question text, so two questions with the same text would overwrite
        // each other. That is why the tests expect conflicting questions to be refused and
        // identical ones to be asked once.
        by_text[answer.question.text] = std::move(labels);
      }
      reply["answers"] = std::move(by_text);
    }
    // The bridge expects a parsed element, so the object built here is serialised and parsed once
    // more.
    return *json::ParseElement(boost::json::serialize(reply));
  };
  return protocol;
}

// Every option gets the description "d", so the tests can check that descriptions reach the
// person. Labels need no escaping by the caller, as the text is built through a JSON object.
std::string BridgeQuestion(std::string_view text, std::vector<std::string> labels, bool multi = false) {
  boost::json::object q;
  q["question"] = text;
  q["multiSelect"] = multi;
  boost::json::array options;
  for (const auto& label : labels) options.emplace_back(boost::json::object{{"label", label}, {"description", "d"}});
  q["options"] = std::move(options);
  return boost::json::serialize(q);
}

// Takes questions already serialised by BridgeQuestion and joins them with commas; an empty list
// gives "questions":[]. The session is s7, unlike the s1 used elsewhere, so the id checked later
// can only come from these params.
std::string BridgeQuestions(std::vector<std::string> questions) {
  std::string text = R"({"sessionId":"s7","questions":[)";
  for (size_t i = 0; i < questions.size(); ++i) text += (i > 0 ? "," : "") + questions[i];
  return text + "]}";
}

// Several questions in one request become several prompts, asked in order, but the agent gets a
// single reply: either all answers or a decline.
TEST_F(AcpInteractionBridgeTest, VendorQuestionsAreAskedOneAtATime) {
  AcpInteractionDecision two_and_zero = BridgeDecision("allow");
  // Option ids are positions in the option list. With the options A, B and C, "2" then "0" yields
  // ["C","A"], so the chosen order survives into the reply.
  two_and_zero.selected_option_ids = std::vector<std::string>{"2", "0"};
  AcpInteractionDecision typed = BridgeDecision("answered");
  typed.free_text = "Because";
  // An allow with no id selected. The typed text then serves as the answer, even though it matches
  // none of the labels.
  AcpInteractionDecision typed_over_options = BridgeDecision("allow");
  typed_over_options.free_text = "Neither";
  AcpInteractionDecision blank = BridgeDecision("answered");
  blank.free_text = " ";

  const std::string declined = R"({"outcome":"cancelled"})";
  // Shared by most rows. It allows several selections, so its upper bound is the number of its
  // options, 3.
  const std::string abc = BridgeQuestion("Which?", {"A", "B", "C"}, true);
  struct Case {
    const char* name;
    std::optional<std::string> params;
    // Holds results and not bare decisions, so that a row can script an error from the route as
    // well as an answer.
    std::vector<Result<AcpInteractionDecision>> decisions;
    std::string expected;
    size_t asked;
    std::string reason;  // counted refusal, or ""
  };
  // The size rows are refused before anyone is asked. The prefix counts towards the prompt's
  // length: "(1 of 2) " is 9 characters, so a text of 8193 - 9 = 8184 gives a prompt of 8193. When
  // the second of two questions is cancelled, the first answer is discarded and the reply is a
  // plain decline.
  const std::vector<Case> cases = {
      {"multi-select answers in the chosen order", BridgeQuestions({abc}), {two_and_zero},
       R"({"outcome":"accepted","answers":{"Which?":["C","A"]}})", 1, ""},
      {"identical questions collapse", BridgeQuestions({abc, abc}), {BridgeDecision("allow", "1")},
       R"({"outcome":"accepted","answers":{"Which?":["B"]}})", 1, ""},
      {"same text, other options", BridgeQuestions({abc, BridgeQuestion("Which?", {"A", "B"}, true)}), {}, declined, 0,
       "vendor_conflicting_questions"},
      {"free text without options", BridgeQuestions({BridgeQuestion("Why?", {})}), {typed},
       R"({"outcome":"accepted","answers":{"Why?":["Because"]}})", 1, ""},
      {"blank free text declines", BridgeQuestions({BridgeQuestion("Why?", {})}), {blank}, declined, 1, ""},
      {"typed text when nothing is selected", BridgeQuestions({abc}), {typed_over_options},
       R"({"outcome":"accepted","answers":{"Which?":["Neither"]}})", 1, ""},
      {"an id not offered declines", BridgeQuestions({abc}), {BridgeDecision("allow", "7")}, declined, 1, ""},
      {"two questions in order", BridgeQuestions({BridgeQuestion("One?", {"x"}), BridgeQuestion("Two?", {"y", "z"})}),
       {BridgeDecision("allow", "0"), BridgeDecision("allow", "1")},
       R"({"outcome":"accepted","answers":{"One?":["x"],"Two?":["z"]}})", 2, ""},
      {"a cancel on the second drops the first", BridgeQuestions({BridgeQuestion("One?", {"x"}), BridgeQuestion("Two?", {"y"})}),
       {BridgeDecision("allow", "0"), BridgeDecision("cancelled")}, declined, 2, ""},
      {"the human lane fails", BridgeQuestions({abc}), {Error::Cancelled()}, declined, 1, ""},
      {"unreadable", R"({"sessionId":"s7"})", {}, declined, 0, "vendor_malformed_request"},
      {"no questions", BridgeQuestions({}), {}, declined, 0, "vendor_malformed_request"},
      {"no params", std::nullopt, {}, declined, 0, "vendor_malformed_request"},
      {"33 options", BridgeQuestions({BridgeQuestion("Many?", std::vector<std::string>(33, "o"))}), {}, declined, 0,
       "vendor_question_too_large"},
      {"a label of 257", BridgeQuestions({BridgeQuestion("Long?", {std::string(257, 'l')})}), {}, declined, 0,
       "vendor_question_too_large"},
      {"a prompt of 8193 with its prefix",
       BridgeQuestions({BridgeQuestion(std::string(8193 - 9, 'q'), {"a"}), BridgeQuestion("Two?", {"b"})}), {}, declined, 0,
       "vendor_question_too_large"},
  };
  for (const Case& c : cases) {
    Reset();
    for (const auto& d : c.decisions) decisions_.push_back(d);
    AcpInteractionBridge::Options options = BaseOptions();
    options.question_protocol = TestQuestionProtocol();
    AcpInteractionBridge bridge(std::move(options), reaper_);
    const uint64_t before =
        c.reason.empty() ? 0 : AcpMetrics::Read(AcpMetrics::kElicitationUnrenderable, "reason", c.reason);
    EXPECT_EQ(Ask(bridge, "_vendor/ask_user", c.params), BridgeNormalized(c.expected)) << c.name;
    // Also shows that asking stops where it should: identical questions count once, and
    // conflicting ones are refused before the first is shown.
    EXPECT_EQ(asked_.size(), c.asked) << c.name;
    if (!c.reason.empty()) {
      EXPECT_EQ(AcpMetrics::Read(AcpMetrics::kElicitationUnrenderable, "reason", c.reason), before + 1) << c.name;
    }
  }

  // What a person is shown.
  Reset();
  // Two decisions for two questions. With only one queued the second question would fail, as in
  // the rows above where the route has nothing to give.
  decisions_.push_back(BridgeDecision("allow", "0"));
  decisions_.push_back(BridgeDecision("allow", "0"));
  AcpInteractionBridge::Options options = BaseOptions();
  options.question_protocol = TestQuestionProtocol();
  AcpInteractionBridge bridge(std::move(options), reaper_);
  (void)Ask(bridge, "_vendor/ask_user", BridgeQuestions({abc, BridgeQuestion("Other?", {"x"})}));
  ASSERT_EQ(asked_.size(), 2u);
  // The position prefix numbers the questions so that a person knows another one follows.
  EXPECT_EQ(asked_[0].prompt, "(1 of 2) Which?");
  EXPECT_EQ(asked_[0].acp_session_id, "s7");
  EXPECT_EQ(asked_[0].kind, "elicitation");
  EXPECT_TRUE(asked_[0].is_multi_select);
  EXPECT_EQ(asked_[0].min_selections, 1);
  // There is no explicit limit in the vendor's question, so the bound is the option count. The
  // single-select question below gets no maximum at all.
  EXPECT_EQ(asked_[0].max_selections, 3);
  // The ids are made up from each option's position because the vendor's options carry only
  // labels. They have no kind either, so that stays nullopt.
  EXPECT_EQ(*asked_[0].options, (std::vector<AcpInteractionOption>{{"0", "A", "d", std::nullopt},
                                                                    {"1", "B", "d", std::nullopt},
                                                                    {"2", "C", "d", std::nullopt}}));
  EXPECT_EQ(asked_[1].prompt, "(2 of 2) Other?");
  EXPECT_FALSE(asked_[1].is_multi_select);
  EXPECT_EQ(asked_[1].max_selections, std::nullopt);
}

// Covers the two text helpers directly, without an agent or a bridge instance.
TEST(AcpInteractionBridgeTextTest, PromptsAndClips) {
  // A title equal to the message is left out, so the same words are not shown twice; the
  // description still follows.
  EXPECT_EQ(AcpInteractionBridge::ComposePrompt("Pick", "Pick", "Why"), "Pick\n\nWhy");
  // A blank title counts as absent and adds no empty paragraph.
  EXPECT_EQ(AcpInteractionBridge::ComposePrompt("Pick", " ", std::nullopt), "Pick");
  // Title and description are compared with each other as well, so equal ones appear once.
  EXPECT_EQ(AcpInteractionBridge::ComposePrompt("Pick", "Same", "Same"), "Pick\n\nSame");
  // Control characters are removed and not replaced, including DEL and U+0085, which is the byte
  // pair C2 85 in UTF-8. The literal is split after \x7f and \x85 because a hex escape would
  // otherwise swallow the following c or d as another digit.
  EXPECT_EQ(AcpInteractionBridge::Clip("a\x01\nb\x7f" "c\xC2\x85" "d"), "abcd");
  // Exactly 64 characters fit, so nothing is cut and no ellipsis is added.
  EXPECT_EQ(AcpInteractionBridge::Clip(std::string(64, 'x')), std::string(64, 'x'));
  // One more than fits: 64 characters are kept and the ellipsis is added on top of them.
  EXPECT_EQ(AcpInteractionBridge::Clip(std::string(65, 'x')), std::string(64, 'x') + "\u2026");
  // Never half a character: a pair that would straddle the cut is left out.
  EXPECT_EQ(AcpInteractionBridge::Clip(std::string(63, 'x') + "\U0001F600\U0001F600"),
            std::string(63, 'x') + "\u2026");
}

}  // namespace
}  // namespace drav
