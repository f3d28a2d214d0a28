/*
 * Translates between the host's JSON views and the daemon's interaction records, in both
 * directions. An approval or question view becomes a request for a person, and that person's
 * decision is later checked against the same view to choose what goes back to the host. For an
 * unattended reviewer no person is asked: a set of admitted tool names is computed from the server
 * list first, and approvals are then decided against it. Approval paths that find no clear
 * permission end in the abort choice, and a question without a usable answer yields none. No state
 * is held here, so callers must keep the view and the admitted set themselves.
 */
#include "daemon/vendors/muse/muse_interaction_bridges.h"

#include "core/base/ascii_text.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "core/mcp/drav_mcp_servers.h"
#include "daemon/acp/launch_identity.h"

namespace drav {
namespace {

using json::JsonElement;
using json::MemberViews;

constexpr std::string_view kMuseReviewContextServer = "drav-review-context";
constexpr std::string_view kMuseReviewContextTool = "get_branch_authored_mcp_configs";

std::string MuseUnderscored(std::string_view name) {
  std::string text(name);
  for (char& c : text) {
    if (c == '-') c = '_';
  }
  return text;
}

bool MuseNonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// A missing or non-array list gives an empty vector, not an error; AbortChoiceId then falls back
// to its literal, so a malformed view can still be declined.
std::vector<JsonElement> MuseApprovalBridge::Choices(const JsonElement& view) {
  std::vector<JsonElement> choices;
  const std::optional<JsonElement> list = json::MemberOf(view, "availableChoices");
  if (!list) return choices;
  const std::optional<std::vector<JsonElement>> items = json::ArrayOf(*list);
  if (!items) return choices;
  for (const JsonElement& item : *items) {
    if (item.kind() == JsonElement::Kind::kObject) choices.push_back(item);
  }
  return choices;
}

std::string MuseApprovalBridge::AbortChoiceId(const std::vector<JsonElement>& choices) {
  for (const JsonElement& choice : choices) {
    const MemberViews views(choice);
    // An abort choice without an id cannot be sent back, so the search goes on past it.
    std::optional<std::string> id = views.String("choiceId");
    if (id && views.String("decision") == "abort") return *id;
  }
  return "abort";
}

MuseApprovalDecision MuseApprovalBridge::Decline(const JsonElement& view) {
  return {AbortChoiceId(Choices(view)), std::string(kDeclinedFeedback)};
}

// Maps the host's decision words to the option kinds of the interaction record. Both lasting
// approvals, for the session and by policy amendment, become "allow_always". An unknown word gives
// none, and the option is still shown, only without a kind.
std::optional<std::string> MuseApprovalBridge::KindOf(std::optional<std::string_view> decision) {
  if (!decision) return std::nullopt;
  if (*decision == "approved") return "allow_once";
  if (*decision == "approvedForSession" || *decision == "approvedPolicyAmendment") return "allow_always";
  if (*decision == "abort") return "reject_once";
  return std::nullopt;
}

JsonElement MuseApprovalBridge::ToolInput(const std::optional<JsonElement>& subject,
                                          const std::optional<std::string>& raw_args) {
  json::Writer w(json::ContextOptions());
  w.BeginObject();
  w.PlainName("subject");
  if (subject && subject->IsDefined()) {
    w.Element(*subject);
  } else {
    w.Null();
  }
  w.PlainName("args");
  if (!raw_args) {
    w.Null();
  } else if (json::ParseElement(*raw_args, json::VendorInputOptions())) {
    // Arguments that parse are embedded as JSON, so the text {"a":1} arrives as an object; text
    // that does not parse, such as ls -la, becomes a JSON string below, which keeps the whole
    // document valid.
    w.JsonText(*raw_args);
  } else {
    w.String(*raw_args);
  }
  w.EndObject();
  return *json::ParseElement(w.text());
}

// The subject's kind selects the tool name and prompt. A shell subject with command "ls" gives
// tool "bash" and prompt "ls"; a tool subject uses its own toolName, then the view's, then "tool";
// an unfamiliar kind is shown under its own name.
AcpInteractionRequest MuseApprovalBridge::ToInteraction(std::string_view agent_id, std::string_view session_id,
                                                        const JsonElement& view) {
  const MemberViews members(view);
  const std::optional<JsonElement> subject = members.Element("subject");
  const MemberViews subject_members = members.Object("subject");
  const std::optional<std::string> kind = subject_members.String("kind");
  std::string tool_name;
  std::string prompt;
  if (!kind) {
    tool_name = members.String("toolName").value_or("unknown");
    prompt = tool_name;
  } else if (*kind == "tool") {
    tool_name = subject_members.String("toolName").value_or(members.String("toolName").value_or("tool"));
    prompt = tool_name;
  } else if (*kind == "shell") {
    tool_name = "bash";
    prompt = subject_members.String("command").value_or(tool_name);
  } else {
    tool_name = *kind;
    prompt = tool_name;
  }
  // Only the prompt is marked; tool_name stays plain, so code that compares tool names is not
  // affected by the origin.
  if (members.Find("subagentOrigin")) prompt = "[subagent] " + prompt;

  std::vector<AcpInteractionOption> options;
  for (const JsonElement& choice : Choices(view)) {
    const MemberViews c(choice);
    std::optional<std::string> id = c.String("choiceId");
    // Without an id the person's pick could not be matched in ToDecision, so the choice is not
    // offered.
    if (!id) continue;
    const std::optional<std::string> decision = c.String("decision");
    options.push_back(
        AcpInteractionOption{*id, c.String("label").value_or(*id), std::nullopt,
                             KindOf(decision ? std::optional<std::string_view>(*decision) : std::nullopt)});
  }
  AcpInteractionRequest request;
  request.agent_id = std::string(agent_id);
  request.acp_session_id = std::string(session_id);
  request.kind = "permission";
  request.tool_name = tool_name;
  request.tool_input = ToolInput(subject, members.String("rawArgs"));
  request.tool_call_id = members.String("toolCallId");
  request.prompt = prompt;
  request.options = std::move(options);
  return request;
}

// The selected option counts only with one of four outcomes and only if its id is still among the
// view's choices. Anything else, such as a timeout, an unknown id or no selection, becomes the
// abort choice with the declined feedback.
MuseApprovalDecision MuseApprovalBridge::ToDecision(const AcpInteractionDecision& decision, const JsonElement& view) {
  const std::vector<JsonElement> choices = Choices(view);
  const std::string& outcome = decision.outcome;
  const bool decisive = outcome == "allow" || outcome == "allow_once" || outcome == "allow_always" || outcome == "deny";
  if (decision.selected_option_id && decisive) {
    for (const JsonElement& choice : choices) {
      const MemberViews c(choice);
      if (c.String("choiceId") != *decision.selected_option_id) continue;
      const bool abort = c.String("decision") == "abort";
      // A denial that names an approving choice must not be sent as that approval; leaving the
      // loop reaches the abort below. A denial that names the abort choice itself is passed on.
      if (outcome == "deny" && !abort) break;
      std::optional<std::string> feedback;
      // The person's text is sent only if the choice says it accepts feedback; otherwise it is
      // dropped.
      if (c.Find("acceptsFeedback") == std::string_view("true")) feedback = decision.free_text;
      return {*decision.selected_option_id, std::move(feedback)};
    }
  }
  return {AbortChoiceId(choices), std::string(kDeclinedFeedback)};
}

// Tries the result channel, then the review context server, then the review-flow servers,
// comparing wire names derived from the launch identity. Within the result channel only tools
// flagged unattended_safe are listed. An unmatched name is an error rather than an empty list, so
// a new server must be classified here before a reviewer can launch with it.
Result<std::vector<std::string>> MuseUnattendedApprovals::ToolsFor(std::string_view server_name,
                                                                   const LaunchIdentity& identity) {
  std::vector<std::string> tools;
  if (server_name == identity.ResultChannelWireName()) {
    for (const ReservedResultChannelTool& tool : DravMcpRegistry::ReservedResultChannelTools()) {
      if (tool.unattended_safe) tools.emplace_back(tool.name);
    }
    return tools;
  }
  if (server_name == identity.AllowlistWireName(kMuseReviewContextServer)) {
    tools.emplace_back(kMuseReviewContextTool);
    return tools;
  }
  for (std::string_view id : DravMcpRegistry::ReviewFlowServerIds()) {
    if (identity.AllowlistWireName(id) != server_name) continue;
    for (std::string_view tool : DravMcpRegistry::ReadOnlyReviewToolsOf(id)) tools.emplace_back(tool);
    return tools;
  }
  return Error::Make(ErrorReason::kInvalidOperation, "muse_reviewer_unclassified_server: '" + std::string(server_name) +
                                                         "' has no unattended-safe tool classification.");
}

Result<std::set<std::string>> MuseUnattendedApprovals::AdmittedFor(const std::vector<AcpMcpServerSpec>& servers,
                                                                   const LaunchIdentity& identity) {
  std::set<std::string> admitted;
  for (const AcpMcpServerSpec& server : servers) {
    const std::string name = server.name.value_or("");
    Result<std::vector<std::string>> tools = ToolsFor(name, identity);
    // One unclassified server fails the whole set; no partial admission is returned.
    if (!tools) return tools.error();
    // Only the server part is rewritten: server "a-b" with tool "get_x" gives "mcp__a_b__get_x".
    // Decide compares the full string exactly, so this spelling must match the host's toolName.
    const std::string prefix = "mcp__" + MuseUnderscored(name) + "__";
    for (const std::string& tool : *tools) admitted.insert(prefix + tool);
  }
  return admitted;
}

MuseApprovalDecision MuseUnattendedApprovals::Decide(const JsonElement& view, const std::set<std::string>& admitted) {
  const MemberViews subject = MemberViews(view).Object("subject");
  const std::vector<JsonElement> choices = MuseApprovalBridge::Choices(view);
  const std::optional<std::string> tool = subject.String("toolName");
  if (subject.String("kind") == "tool" && tool && admitted.contains(*tool)) {
    for (const JsonElement& choice : choices) {
      const MemberViews c(choice);
      // Both the decision and the id must match, so a choice that approves for the whole session
      // is never taken, even for an admitted tool.
      if (c.String("decision") == "approved" && c.String("choiceId") == "allow_once") {
        return {"allow_once", std::nullopt};
      }
    }
  }
  return {MuseApprovalBridge::AbortChoiceId(choices), std::string(kNotAdmittedFeedback)};
}

// Both directions go through this function, so the question shown and the question answered are
// the same one; later questions in the view are ignored.
std::optional<JsonElement> MuseUserInputBridge::FirstQuestion(const JsonElement& view) {
  const std::optional<JsonElement> questions = json::MemberOf(view, "questions");
  if (!questions) return std::nullopt;
  std::optional<std::vector<JsonElement>> items = json::ArrayOf(*questions);
  if (!items || items->empty()) return std::nullopt;
  return std::move(items->front());
}

namespace {

bool MuseIsMultiple(const std::optional<JsonElement>& question) {
  if (!question) return false;
  return MemberViews(*question).Object("selection").String("mode") == "multiple";
}

}  // namespace

AcpInteractionRequest MuseUserInputBridge::ToInteraction(std::string_view agent_id, std::string_view session_id,
                                                         const JsonElement& view) {
  const MemberViews members(view);
  const std::optional<JsonElement> question = FirstQuestion(view);
  // Stands in for a missing question: the reads below then find nothing, and the request goes out
  // with an empty prompt and no options.
  const JsonElement none;
  const MemberViews q(question ? *question : none);
  const std::string text = q.String("question").value_or("");
  const std::optional<std::string> header = q.String("header");
  std::optional<std::vector<AcpInteractionOption>> options;
  if (std::optional<std::vector<MemberViews>> items = q.Elements("options")) {
    for (const MemberViews& item : *items) {
      std::optional<std::string> label = item.String("label");
      if (!label) continue;
      // Created on the first labelled option, so a question without one leaves options unset
      // instead of an empty list.
      if (!options) options.emplace();
      // The label doubles as the id, which is why ToAnswers can fall back to the selected id when
      // no label comes back.
      options->push_back(AcpInteractionOption{*label, *label, item.String("description"), std::nullopt});
    }
  }
  AcpInteractionRequest request;
  request.agent_id = std::string(agent_id);
  request.acp_session_id = std::string(session_id);
  request.kind = "elicitation";
  request.tool_name = members.String("toolName");
  request.tool_call_id = members.String("toolCallId");
  // Header "Scope" and question "Which files?" give "Scope: Which files?".
  request.prompt = MuseNonEmpty(header) ? *header + ": " + text : text;
  request.options = std::move(options);
  request.is_multi_select = MuseIsMultiple(question);
  return request;
}

// A selection wins over free text, which is used only when nothing was selected. For a multiple
// question the label list comes first, then a single label wrapped in a list of one.
std::optional<std::vector<MuseUserInputAnswer>> MuseUserInputBridge::ToAnswers(const AcpInteractionDecision& decision,
                                                                               const JsonElement& view) {
  if (decision.outcome == "cancel" || decision.outcome == "timeout" || decision.outcome == "deny") {
    return std::nullopt;
  }
  const std::optional<JsonElement> question = FirstQuestion(view);
  if (!question) return std::nullopt;
  const std::optional<std::string> id = MemberViews(*question).String("id");
  // The answer is addressed by the question's id, so without one there is nothing to reply to.
  if (!MuseNonEmpty(id)) return std::nullopt;
  const std::string label = decision.selected_option_label.value_or(decision.selected_option_id.value_or(""));
  MuseUserInputAnswer answer{*id, std::nullopt, std::nullopt, std::nullopt};
  if (!MuseIsMultiple(question)) {
    if (!label.empty()) {
      answer.selected_label = label;
      return std::vector<MuseUserInputAnswer>{answer};
    }
  } else if (decision.selected_option_labels && !decision.selected_option_labels->empty()) {
    answer.selected_labels = *decision.selected_option_labels;
    return std::vector<MuseUserInputAnswer>{answer};
  } else if (!label.empty()) {
    answer.selected_labels = std::vector<std::string>{label};
    return std::vector<MuseUserInputAnswer>{answer};
  }
  // Text of blanks alone counts as no answer, but accepted text is sent untrimmed.
  if (decision.free_text && !TrimAscii(*decision.free_text).empty()) {
    answer.free_text = decision.free_text;
    return std::vector<MuseUserInputAnswer>{answer};
  }
  return std::nullopt;
}

}  // namespace drav
