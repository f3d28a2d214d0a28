/*
 * Checks the translation between Muse's JSON requests and the daemon's interactions, in both
 * directions. Approvals and questions become interaction requests, and the decisions that come
 * back become a choice id or a list of answers. For unattended launches a set of admitted tool
 * names takes the place of the person deciding. The bridges are called as plain functions on
 * parsed JSON, so tables of input and expected output cover them.
 */
#include "daemon/vendors/muse/muse_interaction_bridges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"
#include "daemon/acp/launch_identity.h"

namespace drav {
namespace {

// The parse result is dereferenced unchecked, so pass only valid JSON.
json::JsonElement MuseView(std::string_view text) { return *json::ParseElement(text); }

TEST(MuseApprovalBridgeTest, ApprovalsBecomePermissionInteractions) {
  struct Case {
    const char* view;
    const char* tool;
    const char* prompt;
  };
  // A shell subject is shown as `bash` and prompts with its command, or with the tool name if it
  // has none. Otherwise the name is looked for in the subject's `toolName`, then the outer
  // `toolName`, then the kind: `read` beats `x` in the fifth row. A subject that is no object
  // counts as absent, and `subagentOrigin` adds the prefix by being present, even as null.
  const Case cases[] = {
      {R"({"subject":{"kind":"shell","command":"ls -la"}})", "bash", "ls -la"},
      {R"({"subject":{"kind":"shell"}})", "bash", "bash"},
      {R"({"subject":{"kind":"tool"}})", "tool", "tool"},
      {R"({"subject":{"kind":"tool"},"toolName":"view_tool"})", "view_tool", "view_tool"},
      {R"({"subject":{"kind":"tool","toolName":"read"},"toolName":"x"})", "read", "read"},
      {R"({"subject":{"kind":"fetch"}})", "fetch", "fetch"},
      {R"({})", "unknown", "unknown"},
      {R"({"subject":"text","toolName":"t"})", "t", "t"},
      {R"({"subject":{"kind":"shell","command":"rm x"},"subagentOrigin":null})", "bash", "[subagent] rm x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    const AcpInteractionRequest request = MuseApprovalBridge::ToInteraction("agent", "session", MuseView(c.view));
    EXPECT_EQ(request.kind, "permission");
    EXPECT_EQ(request.tool_name, c.tool);
    EXPECT_EQ(request.prompt, c.prompt);
    // Without `availableChoices` the list is present but empty, unlike the user input bridge,
    // which leaves it unset when there is no question.
    ASSERT_TRUE(request.options);
    EXPECT_TRUE(request.options->empty());
  }
  const AcpInteractionRequest request = MuseApprovalBridge::ToInteraction(
      "agent", "session",
      MuseView(R"({"subject":{"kind":"tool","toolName":"edit"},"rawArgs":"{\"path\":\"a\"}","toolCallId":"tc",)"
               R"("availableChoices":[{"choiceId":"allow_once","label":"Allow","decision":"approved"},)"
               R"({"label":"no id"},{"choiceId":"always","decision":"approvedForSession"},)"
               R"({"choiceId":"abort","label":"Stop","decision":"abort"},5]})"));
  EXPECT_EQ(request.agent_id, "agent");
  EXPECT_EQ(request.acp_session_id, "session");
  EXPECT_EQ(request.tool_call_id, "tc");
  // `rawArgs` arrives as JSON inside a string and is unpacked into a real object under `args`.
  EXPECT_EQ(request.tool_input->text(), R"({"subject":{"kind":"tool","toolName":"edit"},"args":{"path":"a"}})");
  // Five entries give three options: the one without a `choiceId` and the bare 5 are dropped. A
  // missing label falls back to the id, as in `always`. The last field follows the decision:
  // approved, approvedForSession and abort become allow_once, allow_always and reject_once.
  const std::vector<AcpInteractionOption> expected = {{"allow_once", "Allow", std::nullopt, "allow_once"},
                                                      {"always", "always", std::nullopt, "allow_always"},
                                                      {"abort", "Stop", std::nullopt, "reject_once"}};
  EXPECT_EQ(request.options, expected);
  // Arguments that do not parse are kept as a JSON string, so the person still sees them; absent
  // ones become null.
  EXPECT_EQ(MuseApprovalBridge::ToolInput(std::nullopt, "not json").text(), R"({"subject":null,"args":"not json"})");
  EXPECT_EQ(MuseApprovalBridge::ToolInput(std::nullopt, std::nullopt).text(), R"({"subject":null,"args":null})");
}

TEST(MuseApprovalBridgeTest, DecisionsPickTheChoiceOrDecline) {
  const json::JsonElement view = MuseView(R"({"availableChoices":[{"choiceId":"ok","decision":"approved"},)"
                                          R"({"choiceId":"ok_fb","decision":"approved","acceptsFeedback":true},)"
                                          R"({"choiceId":"stop","decision":"abort","acceptsFeedback":true}]})");
  struct Case {
    const char* outcome;
    std::optional<std::string> selected;
    MuseApprovalDecision expected;
  };
  // The selected choice is used only if it exists and its own decision agrees with the outcome.
  // Denying with `ok` selected therefore goes to the abort choice `stop` with a fixed text, as do
  // a missing id, a timeout and a cancel. The typed "why" is passed on only for a choice that
  // accepts feedback, so `ok_fb` carries it and `ok` does not.
  const std::vector<Case> cases = {
      {"allow", "ok", {"ok", std::nullopt}},
      {"allow_once", "ok_fb", {"ok_fb", "why"}},
      {"allow_always", "ok", {"ok", std::nullopt}},
      {"deny", "stop", {"stop", "why"}},
      {"deny", "ok", {"stop", "drav: declined"}},
      {"allow", "missing", {"stop", "drav: declined"}},
      {"allow", std::nullopt, {"stop", "drav: declined"}},
      {"timeout", "ok", {"stop", "drav: declined"}},
      {"cancel", "ok", {"stop", "drav: declined"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outcome) + " " + c.selected.value_or("-"));
    AcpInteractionDecision decision;
    decision.outcome = c.outcome;
    decision.selected_option_id = c.selected;
    decision.free_text = "why";
    EXPECT_EQ(MuseApprovalBridge::ToDecision(decision, view), c.expected);
  }
  AcpInteractionDecision timeout;
  timeout.outcome = "timeout";
  // With no abort choice on offer, the literal id `abort` is sent, so a decline can be expressed
  // even for an empty view.
  EXPECT_EQ(MuseApprovalBridge::ToDecision(timeout, MuseView("{}")), (MuseApprovalDecision{"abort", "drav: declined"}));
}

TEST(MuseUnattendedApprovalsTest, OnlyAdmittedToolsAreApprovedAndOnlyOnce) {
  const LaunchIdentity identity = LaunchIdentity::ForLaunch(true);
  std::vector<AcpMcpServerSpec> servers(3);
  // The names must come from this launch's identity, because AdmittedFor matches servers by those
  // wire names.
  servers[0].name = identity.ResultChannelWireName();
  servers[1].name = identity.AllowlistWireName("drav-review");
  servers[2].name = identity.AllowlistWireName("drav-review-context");
  const Result<std::set<std::string>> admitted = MuseUnattendedApprovals::AdmittedFor(servers, identity);
  ASSERT_TRUE(admitted);
  std::string result_prefix = "mcp__" + identity.ResultChannelWireName() + "__";
  // Tool names carry underscores where the server's wire name has dashes, so the expected prefix
  // is rewritten the same way before it is compared.
  for (char& c : result_prefix) c = c == '-' ? '_' : c;
  EXPECT_TRUE(admitted->contains(result_prefix + "submit_review_result"));
  EXPECT_TRUE(admitted->contains(result_prefix + "send_flow_message"));
  // The exact total, nine, also catches a tool that is admitted without being named above.
  EXPECT_EQ(admitted->size(), 2u + 6u + 1u);

  const std::string submit = result_prefix + "submit_review_result";
  const std::string once = R"({"choiceId":"allow_once","decision":"approved"})";
  const std::string session = R"({"choiceId":"allow_session","decision":"approvedForSession"})";
  const std::string abort = R"({"choiceId":"no","decision":"abort"})";
  struct Case {
    std::string view;
    MuseApprovalDecision expected;
  };
  // Approval needs both an admitted tool and a choice that approves once. The second row has the
  // right tool but only a session-wide approval, so it is declined through the offered `no`. The
  // last two rows offer `allow_once` for a foreign tool and a shell command; both are declined,
  // with the literal `abort` because no abort choice is offered.
  const std::vector<Case> cases = {
      {R"({"subject":{"kind":"tool","toolName":")" + submit + R"("},"availableChoices":[)" + once + "]}",
       {"allow_once", std::nullopt}},
      {R"({"subject":{"kind":"tool","toolName":")" + submit + R"("},"availableChoices":[)" + session + "," + abort +
           "]}",
       {"no", "unattended reviewer: not admitted"}},
      {R"({"subject":{"kind":"tool","toolName":"mcp__other__x"},"availableChoices":[)" + once + "]}",
       {"abort", "unattended reviewer: not admitted"}},
      {R"({"subject":{"kind":"shell","command":"ls"},"availableChoices":[)" + once + "]}",
       {"abort", "unattended reviewer: not admitted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    EXPECT_EQ(MuseUnattendedApprovals::Decide(MuseView(c.view), *admitted), c.expected);
  }

  std::vector<AcpMcpServerSpec> stranger(1);
  stranger[0].name = "drav-review";  // not this launch's wire name
  // An unknown server makes the call fail with an error and does not merely add nothing to the
  // set.
  const auto refused = MuseUnattendedApprovals::AdmittedFor(stranger, identity);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "muse_reviewer_unclassified_server: 'drav-review' has no unattended-safe tool classification.");
}

TEST(MuseUserInputBridgeTest, TheFirstQuestionIsAskedAndAnswered) {
  const json::JsonElement single = MuseView(
      R"({"toolName":"ask","toolCallId":"tc","questions":[{"id":"q1","header":"Pick","question":"Which?",)"
      R"("options":[{"label":"A","description":"first"},{"description":"no label"},{"label":"B"}]},{"id":"q2"}]})");
  const AcpInteractionRequest request = MuseUserInputBridge::ToInteraction("agent", "s", single);
  EXPECT_EQ(request.kind, "elicitation");
  EXPECT_EQ(request.prompt, "Pick: Which?");
  EXPECT_FALSE(request.is_multi_select);
  // The option without a label is dropped, and a label serves as both id and text. The second
  // question, `q2`, leaves no trace in the request.
  const std::vector<AcpInteractionOption> options = {{"A", "A", "first", std::nullopt},
                                                     {"B", "B", std::nullopt, std::nullopt}};
  EXPECT_EQ(request.options, options);
  EXPECT_EQ(MuseUserInputBridge::ToInteraction("agent", "s", MuseView(R"({"questions":[]})")).options, std::nullopt);

  const json::JsonElement multiple =
      MuseView(R"({"questions":[{"id":"q1","question":"Which?","selection":{"mode":"multiple"}}]})");
  using Answers = std::optional<std::vector<MuseUserInputAnswer>>;
  using Labels = std::vector<std::string>;
  // The view is a pointer to one of the two elements above, which outlive the table.
  struct Case {
    const json::JsonElement* view;
    AcpInteractionDecision decision;
    Answers expected;
  };
  const auto decided = [](const char* outcome, std::optional<std::string> id, std::optional<std::string> label,
                          std::optional<std::string> free_text, std::optional<Labels> labels = std::nullopt) {
    AcpInteractionDecision decision;
    decision.outcome = outcome;
    decision.selected_option_id = std::move(id);
    decision.selected_option_label = std::move(label);
    decision.free_text = std::move(free_text);
    decision.selected_option_labels = std::move(labels);
    return decision;
  };
  // For a single choice the label is preferred and the id stands in when it is missing; typed text
  // counts if nothing was selected, but blank text gives no answer at all. Cancel and deny give
  // none even with `A` selected. For a multiple choice the answer is a list, and a lone id `a`
  // becomes a list of one.
  const std::vector<Case> cases = {
      {&single, decided("allow", "A", "A label", std::nullopt),
       Answers{{{"q1", "A label", std::nullopt, std::nullopt}}}},
      {&single, decided("allow", "A", std::nullopt, std::nullopt), Answers{{{"q1", "A", std::nullopt, std::nullopt}}}},
      {&single, decided("allow", std::nullopt, std::nullopt, "typed"),
       Answers{{{"q1", std::nullopt, std::nullopt, "typed"}}}},
      {&single, decided("allow", std::nullopt, std::nullopt, "  "), std::nullopt},
      {&single, decided("cancel", "A", std::nullopt, std::nullopt), std::nullopt},
      {&single, decided("deny", "A", std::nullopt, std::nullopt), std::nullopt},
      {&multiple, decided("allow", std::nullopt, std::nullopt, std::nullopt, Labels{"a", "b", "c"}),
       Answers{{{"q1", std::nullopt, Labels{"a", "b", "c"}, std::nullopt}}}},
      {&multiple, decided("allow", "a", std::nullopt, std::nullopt),
       Answers{{{"q1", std::nullopt, Labels{"a"}, std::nullopt}}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // An unset result differs from an empty list of answers: it means that nothing was answered.
    EXPECT_EQ(MuseUserInputBridge::ToAnswers(cases[i].decision, *cases[i].view), cases[i].expected);
  }
}

}  // namespace
}  // namespace drav
