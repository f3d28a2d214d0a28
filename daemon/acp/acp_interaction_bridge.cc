/*
 * Answers the blocking requests an ACP agent sends: permission prompts, elicitation forms and one
 * configurable vendor question method. HandleAsync picks the lane by method name after applying
 * the unattended policy, which may refuse the frame and reap the agent. A permission request then
 * passes the unattended policy, the policy engine with its optional judge, the preset and finally
 * a person; the first that gives an answer ends the walk. Forms and questions are checked in full
 * before anything is sent to the route, and a person's reply is matched again against what was
 * offered. Whatever fails or does not fit turns into a cancel or decline. Human refusals go to a
 * per-session ledger, which later judge consultations read.
 */
#include "daemon/acp/acp_interaction_bridge.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/base/ascii_text.h"
#include "core/base/utf16_length.h"
#include "core/base/utf8.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/json/reader.h"
#include "core/policy/acp_action_normalizer.h"
#include "core/policy/policy_judge_consultation.h"
#include "core/policy/policy_wire.h"
#include "daemon/acp/acp_event_translator.h"
#include "daemon/acp/acp_metrics.h"

namespace drav {
namespace {

// Values are passed to Log without names, in the order of the placeholders in the text, so
// reordering a message means reordering its call sites too. Compare the preset message, which
// takes the preset first, with most others, which take the agent id first.
constexpr LogMessage kLogUnexpectedUnattendedInteraction{
    129028084, LogLevel::kError, "LogUnexpectedUnattendedInteraction",
    "ACP: unattended reviewer {AgentId} emitted forbidden interaction request {Method}; terminating reviewer"};
constexpr LogMessage kLogUnattendedPermissionFrameForbidden{
    1014572606, LogLevel::kError, "LogUnattendedPermissionFrameForbidden",
    "ACP: unattended reviewer {AgentId} emitted forbidden session/request_permission frame (tool title, untrusted: "
    "{ToolTitle}; kind: {ToolKind}); terminating reviewer"};
constexpr LogMessage kLogInteractionIssued{743369630, LogLevel::kInformation, "LogInteractionIssued",
                                           "ACP blocking request issued: agentId={AgentId} kind={Kind}"};
constexpr LogMessage kLogInteractionResolved{
    724945177, LogLevel::kInformation, "LogInteractionResolved",
    "ACP blocking request resolved: agentId={AgentId} kind={Kind} decision={Decision}"};
constexpr LogMessage kLogPermissionOptionsOffered{
    1644002727, LogLevel::kInformation, "LogPermissionOptionsOffered",
    "ACP permission options offered: agentId={AgentId} options={Options}"};
constexpr LogMessage kLogPermissionDecisionReceived{
    1610322953, LogLevel::kInformation, "LogPermissionDecisionReceived",
    "ACP permission decision received: agentId={AgentId} outcome={Outcome} selectedOptionId={SelectedOptionId} "
    "matchedOfferedOption={Matched}"};
constexpr LogMessage kLogUnattendedAutoApproved{
    1581983953, LogLevel::kInformation, "LogUnattendedAutoApproved",
    "ACP unattended review-flow: auto-approved '{Kind}' permission for agent {AgentId} (tool title, untrusted: "
    "{ToolTitle})"};
constexpr LogMessage kLogPresetAutoApproved{
    105119810, LogLevel::kInformation, "LogPresetAutoApproved",
    "ACP preset '{Preset}' auto-approved '{Kind}' permission for agent {AgentId} (tool title, untrusted: {ToolTitle})"};
constexpr LogMessage kLogUnattendedAutoApproveDeclined{
    1606761123, LogLevel::kInformation, "LogUnattendedAutoApproveDeclined",
    "ACP unattended review-flow: declined permission for agent {AgentId} ({Reason}); returning cancelled"};
constexpr LogMessage kLogUnattendedElicitationDeclined{
    448534254, LogLevel::kInformation, "LogUnattendedElicitationDeclined",
    "ACP unattended review-flow: declined elicitation for agent {AgentId} (reviewers state assumptions in findings); "
    "returning cancelled"};
constexpr LogMessage kLogElicitationUnrenderable{
    404068059, LogLevel::kInformation, "LogElicitationUnrenderable",
    "ACP elicitation cancelled before routing: agentId={AgentId} reason={Reason}"};
constexpr LogMessage kLogElicitationAnswered{
    34314087, LogLevel::kInformation, "LogElicitationAnswered",
    "ACP elicitation answered: agentId={AgentId} kind={Kind} selections={SelectionCount}"};
constexpr LogMessage kLogPolicyEvaluationFailed{
    79635120, LogLevel::kWarning, "LogPolicyEvaluationFailed",
    "ACP: policy evaluation failed for agent {AgentId}; the permission request takes the human lane {Failure}"};

// From here to the last message the name field is empty, unlike the messages above.
constexpr LogMessage kLogPolicyJudgeFailed{
    421612369, LogLevel::kDebug, "",
    "ACP: policy judge consultation threw for agent {AgentId}; passing through {Failure}"};
constexpr LogMessage kLogPolicyDecisionNotifyFailed{
    1455917587, LogLevel::kDebug, "",
    "ACP: policy decision audit notify threw for agent {AgentId}; ignoring {Failure}"};
constexpr LogMessage kLogReapingUnadmittable{1921647269, LogLevel::kWarning, "",
                                             "ACP: reaping unattended reviewer — {Why} (agent {AgentId})"};
constexpr LogMessage kLogMalformedPermission{
    275736798, LogLevel::kDebug, "", "ACP: malformed session/request_permission params for agent {AgentId} {Failure}"};
constexpr LogMessage kLogPermissionNoSession{
    447032332, LogLevel::kDebug, "",
    "ACP: session/request_permission params carried no sessionId for agent {AgentId}; cannot correlate, defaulting "
    "to cancelled"};
constexpr LogMessage kLogPermissionCancelled{
    1163379188, LogLevel::kDebug, "",
    "ACP: session/request_permission cancelled (connection closing) for agent {AgentId}; defaulting to cancelled"};
constexpr LogMessage kLogRequesterFailed{
    411800558, LogLevel::kDebug, "",
    "ACP: RequestAcpInteractionAsync threw for agent {AgentId}; defaulting to cancelled {Failure}"};
constexpr LogMessage kLogAutoApprovalNotifyFailed{
    2023045876, LogLevel::kDebug, "", "ACP: auto-approval audit notify threw for agent {AgentId}; ignoring"};
constexpr LogMessage kLogMalformedElicitation{855929015, LogLevel::kDebug, "",
                                              "ACP: malformed elicitation/create params for agent {AgentId} {Failure}"};
constexpr LogMessage kLogElicitationCancelled{
    955359840, LogLevel::kDebug, "",
    "ACP: elicitation/create cancelled (connection closing) for agent {AgentId}; defaulting to cancelled"};
constexpr LogMessage kLogElicitationRequesterFailed{
    826332540, LogLevel::kDebug, "",
    "ACP: RequestAcpInteractionAsync threw for elicitation on agent {AgentId}; defaulting to cancelled {Failure}"};
constexpr LogMessage kLogQuestionsUnreadable{
    801853037, LogLevel::kWarning, "", "ACP: {Method} for agent {AgentId} could not be read as questions; declining"};
constexpr LogMessage kLogQuestionsConflicting{
    1040484686, LogLevel::kWarning, "",
    "ACP: {Method} for agent {AgentId} asked two different questions with the same text; declining"};
constexpr LogMessage kLogQuestionTooLarge{
    1574662826, LogLevel::kWarning, "",
    "ACP: {Method} for agent {AgentId} asked a question too large for a question card ({Options} options); "
    "declining"};
constexpr LogMessage kLogQuestionNotRouted{
    829448792, LogLevel::kDebug, "", "ACP: {Method} could not be routed for agent {AgentId}; declining {Failure}"};

// Besides selecting the lane, this string ends the reap reason built in
// ReapForbiddenPermissionFrame.
constexpr std::string_view kPermissionMethod = "session/request_permission";
constexpr std::string_view kElicitationMethod = "elicitation/create";

// The comparison is exact and case-sensitive. An outcome that matches neither this list nor "deny"
// is treated by the callers as no decision, which ends in a cancel, so a new outcome word has to
// be added here before it can approve anything.
bool IsAllowOutcome(std::string_view outcome) {
  return outcome == "allow" || outcome == "allow_once" || outcome == "allow_always" || outcome == "answered";
}
bool IsDenyOutcome(std::string_view outcome) { return outcome == "deny"; }
// An option without a kind compares unequal to both strings, so it never counts as a reject.
bool IsRejectKind(const std::optional<std::string>& kind) { return kind == "reject_once" || kind == "reject_always"; }

// Writes the text as a JSON string and parses it back, so quotes and control characters in an
// answer are escaped by the writer instead of being pasted into a frame.
json::JsonElement StringElement(std::string_view text) {
  std::string json;
  json::AppendMinimalString(json, text);
  Result<json::JsonElement> element = json::ParseElement(json);
  return element ? *element : json::JsonElement::Null();
}

// An empty list gives the element [], while a parse failure gives null.
json::JsonElement StringArrayElement(const std::vector<std::string>& texts) {
  std::string json = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) json += ",";
    json::AppendMinimalString(json, texts[i]);
  }
  json += "]";
  Result<json::JsonElement> element = json::ParseElement(json);
  return element ? *element : json::JsonElement::Null();
}

// Folds a failed write and a failed parse into the same null element, so the builders of answer
// frames can return a plain element and need no error path.
json::JsonElement BridgeElementOf(const Result<std::string>& text) {
  if (!text) return json::JsonElement::Null();
  Result<json::JsonElement> element = json::ParseElement(*text);
  return element ? *element : json::JsonElement::Null();
}

// A string member of the tool call, when the tool call is an object.
std::optional<std::string> ToolCallString(const std::optional<json::JsonObject>& tool_call, std::string_view name) {
  // No object, no such member and a member of another type all come back as none; callers cannot
  // tell them apart.
  if (!tool_call) return std::nullopt;
  const json::JsonElement* value = tool_call->Find(name);
  return value != nullptr ? json::StringOf(*value) : std::nullopt;
}

// --- option selection -------------------------------------------------------

using OfferedOptions = std::vector<PermissionOptionDto>;

// The ids a multi-select answer chose, each once, when they are all offered
// and as many as the form allows; none otherwise.
std::optional<std::vector<std::string>> MultiSelection(const AcpInteractionDecision& decision,
                                                       const ElicitationClassification& classification,
                                                       const std::set<std::string, std::less<>>& offered) {
  // The list of ids wins when both forms are filled in; a lone selected id counts as a list of
  // one.
  std::optional<std::vector<std::string>> ids = decision.selected_option_ids;
  if (!ids && decision.selected_option_id) ids = std::vector<std::string>{*decision.selected_option_id};
  if (!ids) return std::nullopt;
  std::vector<std::string> unique;
  std::set<std::string, std::less<>> seen;
  bool all_offered = true;
  // Repeats are dropped before counting, so the bounds apply to distinct ids. With a and b offered
  // and bounds 1 to 2, the answer a, b, a becomes a, b and passes; a, c is refused as a whole
  // because c was never offered.
  for (const std::string& id : *ids) {
    if (!seen.insert(id).second) continue;
    all_offered = all_offered && offered.contains(id);
    unique.push_back(id);
  }
  const auto count = static_cast<int64_t>(unique.size());
  // The defaults lean towards refusal: with no upper bound set, the limit is 0 and no selection
  // passes. ClassifyArrayProperty sets both bounds for every form it accepts as multi-select.
  if (all_offered && count >= classification.min_selections.value_or(1) &&
      count <= classification.max_selections.value_or(0)) {
    return unique;
  }
  return std::nullopt;
}

// A person's answer becomes "accept" only when it fits what was offered:
// the form's content then, and how many selections it holds.
std::optional<json::JsonElement> AcceptedContent(const AcpInteractionDecision& decision,
                                                 const ElicitationClassification& classification, size_t& selections) {
  // A refusal and an unknown outcome both end here, before any selected id or text is looked at.
  if (!IsAllowOutcome(decision.outcome)) return std::nullopt;
  std::set<std::string, std::less<>> offered;
  for (const AcpInteractionOption& option : classification.options) offered.insert(option.option_id);
  switch (classification.kind) {
    case ElicitationKind::kSingleSelect:
      // The option id is the value from the form's own schema, so after this check it can go back
      // to the agent unchanged.
      if (decision.selected_option_id && offered.contains(*decision.selected_option_id)) {
        selections = 1;
        return StringElement(*decision.selected_option_id);
      }
      break;
    case ElicitationKind::kMultiSelect:
      if (std::optional<std::vector<std::string>> unique = MultiSelection(decision, classification, offered)) {
        selections = unique->size();
        return StringArrayElement(*unique);
      }
      break;
    case ElicitationKind::kFreeText:
      // Text made only of blanks is no answer, and the form is cancelled rather than accepted with
      // an empty value.
      if (!IsBlankOrMissing(decision.free_text)) {
        selections = 1;
        return StringElement(*decision.free_text);
      }
      break;
  }
  return std::nullopt;
}

// The offered options; null entries of the list are dropped (the record
// reads them as empty options).
OfferedOptions OfferedOf(const json::JsonElement& raw_params, const OfferedOptions& options) {
  // Stays empty when the raw params are not an object or have no usable list of the same shape to
  // fall back from; an empty result makes every option picker below return null.
  OfferedOptions offered;
  if (const std::optional<json::JsonObject> raw = json::ObjectOf(raw_params)) {
    const json::JsonElement* member = raw->Find("options");
    const std::optional<std::vector<json::JsonElement>> list =
        member != nullptr ? json::ArrayOf(*member) : std::nullopt;
    // Null entries can only be spotted in the raw list, and raw and decoded entries are paired by
    // index. That pairing holds only when the lengths agree; otherwise the decoded list is used
    // whole.
    if (list && list->size() == options.size()) {
      for (size_t i = 0; i < options.size(); ++i) {
        if ((*list)[i].kind() != json::JsonElement::Kind::kNull) offered.push_back(options[i]);
      }
    } else {
      offered = options;
    }
  }
  return offered;
}

// An answer names an option by id alone, so an option can be chosen only if its id is not blank
// and no other option has it. If an allow_once and a reject_once option both carry the id "x", the
// count is 2 and neither can be picked, since the agent could read the answer either way.
const PermissionOptionDto* Addressable(const PermissionOptionDto* option, const OfferedOptions& options) {
  if (option == nullptr || IsBlankOrMissing(option->option_id)) return nullptr;
  int same = 0;
  for (const PermissionOptionDto& other : options) same += other.option_id == option->option_id ? 1 : 0;
  return same == 1 ? option : nullptr;
}

// The only option of `kind`, or null when there is none or several.
const PermissionOptionDto* SingleOfKind(const OfferedOptions& options, std::string_view kind, int* count = nullptr) {
  // The result points into `options`, so that vector must stay alive and unchanged while the
  // pointer is in use. The count lets a caller tell "none" from "several", which both give null.
  const PermissionOptionDto* found = nullptr;
  int n = 0;
  for (const PermissionOptionDto& option : options) {
    if (option.kind == kind) {
      ++n;
      found = &option;
    }
  }
  if (count != nullptr) *count = n;
  return n == 1 ? found : nullptr;
}

// Prefers a grant for one call over a lasting one.
const PermissionOptionDto* TrySelectLeastPrivilegeAllow(const OfferedOptions& options) {
  int once = 0;
  const PermissionOptionDto* single_once = SingleOfKind(options, "allow_once", &once);
  // One or more allow_once options rule out allow_always, even when none of them can be used. With
  // two allow_once options and one allow_always, single_once is null and the result is null:
  // ambiguity must not widen the grant.
  if (once > 0) return Addressable(single_once, options);
  return Addressable(SingleOfKind(options, "allow_always"), options);
}

// Used where a preset or a policy rule approves. It never falls back to allow_always, so such an
// approval covers a single call and the next one is judged afresh.
const PermissionOptionDto* TrySelectSingleAllowOnce(const OfferedOptions& options) {
  return Addressable(SingleOfKind(options, "allow_once"), options);
}

// Finds the option that carries a refusal, either the one the person picked or, without a pick,
// the narrowest reject on offer.
const PermissionOptionDto* TrySelectReject(const std::optional<std::string>& preferred, const OfferedOptions& options) {
  if (preferred) {
    for (const PermissionOptionDto& option : options) {
      if (IsRejectKind(option.kind) && option.option_id == preferred) return Addressable(&option, options);
    }
    // A preferred id that matches no reject option gives null rather than another reject, so the
    // agent is never told of a choice the person did not make.
    return nullptr;
  }
  // Unlike the allow side, several reject_once options do fall through to a single reject_always.
  // A single reject_once whose id is shared ends the search with null.
  if (const PermissionOptionDto* once = SingleOfKind(options, "reject_once")) return Addressable(once, options);
  return Addressable(SingleOfKind(options, "reject_always"), options);
}

// A refusal is sent as the selected reject option when one can be addressed and as a cancel
// otherwise, so a deny never turns into an approval. Addressable has already ruled out a missing
// id, which is why it can be dereferenced.
json::JsonElement DenyResult(const OfferedOptions& options, const std::optional<std::string>& preferred) {
  const PermissionOptionDto* reject = TrySelectReject(preferred, options);
  return reject != nullptr ? AcpInteractionBridge::SelectedResult(*reject->option_id)
                           : AcpInteractionBridge::CancelledResult();
}

// Takes the first match and does not check that the id is unique. A missing id matches nothing,
// not even an option that also lacks one.
const PermissionOptionDto* FirstWithId(const OfferedOptions& options, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const PermissionOptionDto& option : options) {
    if (option.option_id == id) return &option;
  }
  return nullptr;
}

// Turns a person's decision into the answer frame. A reply reports a selection only if it names an
// option from the offered list.
json::JsonElement MapPermissionDecision(const AcpInteractionDecision& decision, const OfferedOptions& options) {
  if (options.empty()) return AcpInteractionBridge::CancelledResult();
  if (IsDenyOutcome(decision.outcome)) return DenyResult(options, decision.selected_option_id);
  if (IsAllowOutcome(decision.outcome)) {
    // An allow may name any offered option, a reject one included; the agent learns the meaning
    // from the option's own kind. An allow with no id, or with an id that was not offered, becomes
    // a cancel.
    const PermissionOptionDto* chosen = FirstWithId(options, decision.selected_option_id);
    return chosen != nullptr ? AcpInteractionBridge::SelectedResult(*chosen->option_id)
                             : AcpInteractionBridge::CancelledResult();
  }
  return AcpInteractionBridge::CancelledResult();
}

// A person refused the call: a deny, or an allow that picked a reject option.
bool IsHumanRefusal(const AcpInteractionDecision& decision, const OfferedOptions& options) {
  if (IsDenyOutcome(decision.outcome)) return true;
  if (!IsAllowOutcome(decision.outcome) || !decision.selected_option_id) return false;
  const PermissionOptionDto* chosen = FirstWithId(options, decision.selected_option_id);
  // A person can answer "allow" as an outcome while the option picked is a reject_once; the
  // option's kind decides here, not the outcome word.
  return chosen != nullptr && IsRejectKind(chosen->kind);
}

// Builds a text such as [a1:allow_once, ?:reject_once], where the question mark stands for a
// missing part. Ids and kinds come from the agent, so each goes through Clip before it reaches the
// log.
std::string FormatOptions(const OfferedOptions& options) {
  std::string text = "[";
  for (size_t i = 0; i < options.size(); ++i) {
    if (i > 0) text += ", ";
    text += options[i].option_id ? AcpInteractionBridge::Clip(*options[i].option_id) : "?";
    text += ":";
    text += options[i].kind ? AcpInteractionBridge::Clip(*options[i].kind) : "?";
  }
  return text + "]";
}

// --- elicitation schemas ----------------------------------------------------

// The schema of the one property, as raw text.
std::optional<json::JsonElement> RawPropertySchema(const json::JsonElement& schema, std::string_view property) {
  // Gives none both when "properties" cannot be read and when it lacks the property.
  std::optional<json::JsonElement> properties = json::MemberOf(schema, "properties");
  if (!properties) return std::nullopt;
  return json::MemberOf(*properties, property);
}

// A bound as written: absent or null is none; digits only, within 32 bits.
bool TryReadBound(const std::optional<json::JsonElement>& property, std::string_view name,
                  std::optional<int32_t>& bound, std::string& reason) {
  // Cleared first, so a bound left from an earlier read cannot survive a return that finds none.
  bound.reset();
  if (!property) return true;
  const std::optional<json::JsonElement> raw = json::MemberOf(*property, name);
  if (!raw || raw->kind() == json::JsonElement::Kind::kNull) return true;
  // Checks the digits as the agent wrote them. -1, 2.0 and 1e3 are all valid JSON numbers, but
  // each has a character outside 0 to 9 and is refused as malformed_schema.
  const std::string_view text = raw->text();
  if (raw->kind() != json::JsonElement::Kind::kNumber || text.empty() ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    reason = "malformed_schema";
    return false;
  }
  uint64_t value = 0;
  // The limit is tested after each digit, so `value` is at most 2147483647 before the next
  // multiplication and the 64-bit sum cannot overflow, however long the number is. For 2147483648
  // the last step computes 214748364 * 10 + 8, which is one above the limit and gives
  // bounds_too_large.
  for (char c : text) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      reason = "bounds_too_large";
      return false;
    }
  }
  bound = static_cast<int32_t>(value);
  return true;
}

// Reads a list of choices into `options`: bare strings when `titled` is false, objects with
// "const" and "title" when it is true. On failure `options` may already hold the entries read
// before the bad one; TryClassify keeps them in a local result that it then discards.
bool TryReadOptions(const json::JsonElement* list, bool titled, std::string_view empty_reason,
                    std::vector<AcpInteractionOption>& options, std::string& reason) {
  const std::optional<std::vector<json::JsonElement>> entries = list != nullptr ? json::ArrayOf(*list) : std::nullopt;
  if (!entries) {
    reason = "malformed_schema";
    return false;
  }
  if (entries->empty()) {
    reason = std::string(empty_reason);
    return false;
  }
  // The limit applies to the list as sent, before repeated ids are dropped, so repeats use up the
  // allowance too.
  if (entries->size() > ElicitationSchemaClassifier::kMaxOptions) {
    reason = "too_many_options";
    return false;
  }
  std::set<std::string, std::less<>> seen;
  for (const json::JsonElement& entry : *entries) {
    std::string id;
    std::string label;
    const std::optional<json::JsonObject> object = titled ? json::ObjectOf(entry) : std::nullopt;
    const json::JsonElement* constant = object ? object->Find("const") : nullptr;
    const json::JsonElement* title = object ? object->Find("title") : nullptr;
    // A bare string is both id and label. For titled lists this test is forced to none, so a bare
    // string there cannot slip through and ends as malformed_schema, as does an object lacking
    // either string.
    if (std::optional<std::string> text = titled ? std::nullopt : json::StringOf(entry)) {
      id = label = std::move(*text);
    } else if (constant != nullptr && title != nullptr && json::StringOf(*constant) && json::StringOf(*title)) {
      id = *json::StringOf(*constant);
      label = *json::StringOf(*title);
    } else {
      reason = "malformed_schema";
      return false;
    }
    // Both parts are measured in UTF-16 units, so a character outside the basic plane counts as
    // two.
    if (Utf16Length(id) > ElicitationSchemaClassifier::kMaxOptionChars ||
        Utf16Length(label) > ElicitationSchemaClassifier::kMaxOptionChars) {
      reason = "option_too_long";
      return false;
    }
    // The first entry with an id wins. Two entries with const "a" and the titles "A" and "B" give
    // one option labelled "A". The ids therefore stay unique, and the size of the list equals the
    // number of distinct choices.
    if (!seen.insert(id).second) continue;
    options.push_back(AcpInteractionOption{id, label, std::nullopt, std::nullopt});
  }
  return true;
}

// The form shows a single property, so "required" may name only that one; another name would be a
// value the person is never asked for. An absent, null or empty list passes, and so does the same
// name repeated.
bool ValidateRequired(const json::JsonObject& root, std::string_view property, std::string& reason) {
  const json::JsonElement* required = root.Find("required");
  if (required == nullptr || required->kind() == json::JsonElement::Kind::kNull) return true;
  const std::optional<std::vector<json::JsonElement>> names = json::ArrayOf(*required);
  if (!names) {
    reason = "malformed_schema";
    return false;
  }
  for (const json::JsonElement& name : *names) {
    const std::optional<std::string> text = json::StringOf(name);
    if (!text) {
      reason = "malformed_schema";
      return false;
    }
    if (*text != property) {
      reason = "unsupported_required";
      return false;
    }
  }
  return true;
}

// Treats an explicit null like an absent member. String properties use this test for their
// selectors, while array items are checked for mere presence.
bool PresentNotNull(const json::JsonObject& object, std::string_view name) {
  const json::JsonElement* value = object.Find(name);
  return value != nullptr && value->kind() != json::JsonElement::Kind::kNull;
}

// Whether the member is the string `text`.
bool MemberIs(const json::JsonElement* value, std::string_view text) {
  // A value that is not a string never matches, because StringOf then gives none.
  return value != nullptr && json::StringOf(*value) == text;
}

// Returns false so that a classifier can set the reason and leave in one statement.
bool RefuseSchema(std::string& reason, std::string_view why) {
  reason = std::string(why);
  return false;
}

// A string property: free text, or one choice of its "enum" or "oneOf".
bool ClassifyStringProperty(const json::JsonObject& root, const std::string& name, const json::JsonObject& property,
                            ElicitationClassification& result, std::string& reason) {
  const bool has_enum = PresentNotNull(property, "enum");
  const bool has_one_of = PresentNotNull(property, "oneOf");
  // With both lists present it would be unclear which one holds the valid answers, so the form is
  // refused instead of one list being preferred.
  if (has_enum && has_one_of) return RefuseSchema(reason, "unsupported_selector_combination");
  if (!has_enum && !has_one_of) {
    if (!ValidateRequired(root, name, reason)) return false;
    result.kind = ElicitationKind::kFreeText;
    return true;
  }
  // "enum" holds bare strings and "oneOf" holds const and title pairs, hence the inverted flag. An
  // empty list is refused rather than shown as free text.
  if (!TryReadOptions(property.Find(has_enum ? "enum" : "oneOf"), !has_enum, "empty_selector_unsupported",
                      result.options, reason)) {
    return false;
  }
  if (!ValidateRequired(root, name, reason)) return false;
  result.kind = ElicitationKind::kSingleSelect;
  return true;
}

// An array property: choices of its items' "enum" or "anyOf", as many as
// its bounds allow.
bool ClassifyArrayProperty(const json::JsonElement& schema, const json::JsonObject& root, const std::string& name,
                           const json::JsonObject& property, ElicitationClassification& result, std::string& reason) {
  const json::JsonElement* items_value = property.Find("items");
  const std::optional<json::JsonObject> items = items_value != nullptr ? json::ObjectOf(*items_value) : std::nullopt;
  if (!items) return RefuseSchema(reason, "malformed_schema");
  // Presence is enough here: a null "enum" still counts as a selector and is then judged by
  // TryReadOptions.
  const bool has_enum = items->Find("enum") != nullptr;
  const bool has_any_of = items->Find("anyOf") != nullptr;
  if (has_enum && has_any_of) return RefuseSchema(reason, "unsupported_selector_combination");
  // Without a list of choices the items are open-ended. The reason tells apart items that declare
  // a type, which is understood but not supported, from items that declare nothing.
  if (!has_enum && !has_any_of) {
    return RefuseSchema(reason, items->Find("type") != nullptr ? "unsupported_type" : "malformed_schema");
  }
  // A missing item type is accepted, since the choices must be strings anyway; a declared one has
  // to be "string".
  if (const json::JsonElement* item_type = items->Find("type");
      item_type != nullptr && !MemberIs(item_type, "string")) {
    return RefuseSchema(reason, "unsupported_type");
  }
  if (!TryReadOptions(items->Find(has_enum ? "enum" : "anyOf"), !has_enum, "empty_selector_unsupported", result.options,
                      reason)) {
    return false;
  }
  if (!ValidateRequired(root, name, reason)) return false;
  // TryReadBound works on an element, while `property` is already a parsed object, so the property
  // is looked up once more in the schema.
  const std::optional<json::JsonElement> raw_property = RawPropertySchema(schema, name);
  std::optional<int32_t> min_items;
  std::optional<int32_t> max_items;
  if (!TryReadBound(raw_property, "minItems", min_items, reason)) return false;
  if (!TryReadBound(raw_property, "maxItems", max_items, reason)) return false;
  // Starts from the number of distinct options, as nobody can choose more than that. With 3
  // options, minItems 0 and maxItems 5, upper stays 3 and lower becomes 1. With minItems 4 the
  // lower bound exceeds 3 and the form is refused.
  int32_t upper = static_cast<int32_t>(result.options.size());
  if (max_items) {
    // A maximum of 0 would allow only the empty selection, which AcceptedContent has no way to
    // accept.
    if (*max_items == 0) return RefuseSchema(reason, "empty_selection_unsupported");
    upper = std::min(upper, *max_items);
  }
  // A minimum of 0 or none is raised to 1, so an accepted answer holds at least one choice.
  const int32_t lower = min_items && *min_items > 0 ? *min_items : 1;
  if (lower > upper) return RefuseSchema(reason, "unsatisfiable_bounds");
  result.kind = ElicitationKind::kMultiSelect;
  result.min_selections = lower;
  result.max_selections = upper;
  return true;
}

// --- vendor questions -------------------------------------------------------

std::string QuestionPrompt(const AcpVendorQuestion& question, size_t index, size_t count) {
  // A lone question is shown as it is; the second of three starts with "(2 of 3) ". The prefix
  // adds to the length that FitsAQuestionCard measures, so the check must run on this text and not
  // on the bare question.
  if (count == 1) return question.text;
  return fmt::format("({} of {}) {}", index + 1, count, question.text);
}

}  // namespace

std::string_view ElicitationKindName(ElicitationKind kind) {
  switch (kind) {
    case ElicitationKind::kSingleSelect:
      return "SingleSelect";
    case ElicitationKind::kMultiSelect:
      return "MultiSelect";
    case ElicitationKind::kFreeText:
      return "FreeText";
  }
  // Reached only by a value outside the enumerators.
  return "FreeText";
}

// Accepts an object schema with exactly one property that is a string or an array of listed
// strings. `classification` is written only on success, and `reason` has meaning only on failure,
// where it serves as the log and metric label.
bool ElicitationSchemaClassifier::TryClassify(const json::JsonElement& schema,
                                              ElicitationClassification& classification, std::string& reason) {
  // The size is checked on the raw text before any of it is read into objects, which bounds the
  // work a huge schema can cause.
  if (Utf16Length(schema.text()) > kMaxSchemaChars) return RefuseSchema(reason, "schema_too_large");
  const std::optional<json::JsonObject> root = json::ObjectOf(schema);
  if (!root) return RefuseSchema(reason, "malformed_schema");
  // A missing root type is let through; only one that is present and differs from "object" is
  // refused.
  if (const json::JsonElement* type = root->Find("type"); type != nullptr && !MemberIs(type, "object")) {
    return RefuseSchema(reason, "malformed_schema");
  }
  const json::JsonElement* properties_value = root->Find("properties");
  const std::optional<json::JsonObject> properties =
      properties_value != nullptr ? json::ObjectOf(*properties_value) : std::nullopt;
  if (!properties) return RefuseSchema(reason, "malformed_schema");
  // An empty property list is reported as multi_property too, because the test is for exactly one.
  // Past this line begin() refers to that single property.
  if (properties->size() != 1) return RefuseSchema(reason, "multi_property");
  const std::string name = properties->begin()->first;
  const std::optional<json::JsonObject> property_object = json::ObjectOf(properties->begin()->second);
  if (!property_object) return RefuseSchema(reason, "malformed_schema");
  const json::JsonObject& property = *property_object;
  const json::JsonElement* type_value = property.Find("type");
  const std::optional<std::string> type = type_value != nullptr ? json::StringOf(*type_value) : std::nullopt;
  if (!type) return RefuseSchema(reason, "malformed_schema");
  if (*type != "string" && *type != "array") return RefuseSchema(reason, "unsupported_type");

  ElicitationClassification result;
  result.property_name = name;
  // Title and description only decorate the prompt, so one that is not a string is left out and
  // does not refuse the form.
  if (const json::JsonElement* title = property.Find("title")) result.title = json::StringOf(*title);
  if (const json::JsonElement* description = property.Find("description")) {
    result.description = json::StringOf(*description);
  }
  const bool classified = *type == "string" ? ClassifyStringProperty(*root, name, property, result, reason)
                                            : ClassifyArrayProperty(schema, *root, name, property, result, reason);
  if (!classified) return false;
  // Filled in one move at the end, so the caller's object never shows a half-read form.
  classification = std::move(result);
  return true;
}

AcpInteractionBridge::AcpInteractionBridge(Options options, IAcpUnattendedReaper& reaper)
    : options_(std::move(options)), reaper_(reaper) {
  // The default rule is set here once, so UnattendedPermissionAnswer can call `admission` without
  // testing it.
  if (!options_.admission) options_.admission = &UnattendedToolAdmission::IsAdmitted;
}

std::string AcpInteractionBridge::VendorOrUnknown() const { return options_.vendor.value_or("unknown"); }

// Carries no option id. It is the common answer for failures, unknown decisions and refusals that
// have no reject option to select.
json::JsonElement AcpInteractionBridge::CancelledResult() {
  return BridgeElementOf(json::Write(PermissionOutcomeResult{PermissionOutcomeDto{"cancelled", std::nullopt}}));
}

json::JsonElement AcpInteractionBridge::SelectedResult(std::string_view option_id) {
  return BridgeElementOf(
      json::Write(PermissionOutcomeResult{PermissionOutcomeDto{"selected", std::string(option_id)}}));
}

// The cancel frame carries no content; only an accept does.
json::JsonElement AcpInteractionBridge::ElicitationCancelResult() {
  return BridgeElementOf(json::Write(ElicitationResponse{"cancel", std::nullopt}));
}

// Reads the label back from the frame about to be sent, so the log shows what the agent receives
// rather than what the person said. A deny logs as "selected" when a reject option was found and
// as "cancelled" when none was. An unreadable frame also counts as "cancelled".
std::string AcpInteractionBridge::OutcomeLabel(const json::JsonElement& result) {
  Result<PermissionOutcomeResult> read = json::Read<PermissionOutcomeResult>(result.text());
  if (!read || !read->outcome || !read->outcome->outcome) return "cancelled";
  return *read->outcome->outcome;
}

// Prepares text supplied by the agent for a log line: control characters, line breaks among them,
// are removed so the text cannot start a line of its own, and the rest is cut to 64 UTF-16 units
// plus an ellipsis.
std::string AcpInteractionBridge::Clip(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    size_t length = json::Utf8SequenceLength(p, end);
    if (length == 0) length = 1;  // a stray byte passes as it is; the logger escapes it
    // A stray byte is judged by its own value, so 0x85 falls in the control range and is dropped,
    // while 0xE9 is kept.
    const uint32_t cp = length == 1 ? *p : json::DecodeUtf8(p, length);
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (!control) kept.append(reinterpret_cast<const char*>(p), length);
    p += length;
  }
  // Measured after the control characters are gone, so they do not use up the limit. A text of
  // exactly 64 units stays whole and one of 65 becomes 64 units and the ellipsis.
  if (Utf16Length(kept) <= 64) return kept;
  return std::string(Utf16Prefix(kept, 64)) + "\u2026";
}

// Puts the message first, then title and description as paragraphs of their own, leaving out blank
// ones and exact repeats. The message "Pick" with the title "Pick" and the description "Region"
// gives two paragraphs, "Pick" and "Region".
std::string AcpInteractionBridge::ComposePrompt(std::string_view message, const std::optional<std::string>& title,
                                                const std::optional<std::string>& description) {
  std::vector<std::string> parts = {std::string(message)};
  for (const std::optional<std::string>* extra : {&title, &description}) {
    if (IsBlankOrMissing(*extra)) continue;
    bool shown = false;
    // Compares with everything already kept, so a description equal to the title is dropped as
    // well.
    for (const std::string& part : parts) shown = shown || part == **extra;
    if (!shown) parts.push_back(**extra);
  }
  std::string prompt;
  for (size_t i = 0; i < parts.size(); ++i) prompt += (i > 0 ? "\n\n" : "") + parts[i];
  return prompt;
}

// `prompt` is the numbered text that will be shown, not question.text. All limits are inclusive:
// 8192 units, 32 options and 256 units for a label or description still fit.
bool AcpInteractionBridge::FitsAQuestionCard(const AcpVendorQuestion& question, std::string_view prompt) {
  if (Utf16Length(prompt) > 8192 || question.options.size() > 32) return false;
  for (const AcpVendorQuestionOption& option : question.options) {
    if (Utf16Length(option.label) > 256) return false;
    if (option.description && Utf16Length(*option.description) > 256) return false;
  }
  return true;
}

// Returns labels, not ids, because HandleVendorQuestionAsync makes up the ids itself and they mean
// nothing to the agent. With 0 as "Red" and 1 as "Blue", the multi-select answer 1, 0, 1 gives
// "Blue", "Red": the order of choice is kept and the repeat dropped.
std::optional<std::vector<std::string>> AcpInteractionBridge::ChosenAnswers(
    const AcpInteractionDecision& decision, const std::vector<AcpInteractionOption>& options, bool multi) {
  if (!IsAllowOutcome(decision.outcome)) return std::nullopt;
  std::optional<std::vector<std::string>> chosen;
  // The list of ids is read only for a multi-select question; for a single choice it is ignored
  // and only the lone id counts.
  if (multi && decision.selected_option_ids) {
    chosen = decision.selected_option_ids;
  } else if (decision.selected_option_id) {
    chosen = std::vector<std::string>{*decision.selected_option_id};
  }
  // Typed text counts only when nothing was picked or there was nothing to pick from, so text sent
  // along with a choice is ignored. Blank text means no answer.
  if (options.empty() || !chosen || chosen->empty()) {
    if (IsBlankOrMissing(decision.free_text)) return std::nullopt;
    return std::vector<std::string>{*decision.free_text};
  }
  std::vector<std::string> answers;
  std::set<std::string, std::less<>> seen;
  for (const std::string& id : *chosen) {
    if (!seen.insert(id).second) continue;
    const AcpInteractionOption* found = nullptr;
    for (const AcpInteractionOption& option : options) {
      if (option.option_id == id) {
        found = &option;
        break;
      }
    }
    // One id that was not offered voids the whole answer; dropping it alone would report a choice
    // the person did not make.
    if (found == nullptr) return std::nullopt;
    answers.push_back(found->label);
  }
  return answers;
}

// Takes the request and token by value, so the coroutine owns them across suspensions. The
// handlers it awaits get the request by reference, which holds because this frame outlives them.
boost::asio::awaitable<Result<std::optional<json::JsonElement>>> AcpInteractionBridge::HandleAsync(AcpRequest request,
                                                                                                   CancelToken cancel) {
  const std::string method = request.method.value_or("");
  const bool is_question = options_.question_protocol.has_value() && method == options_.question_protocol->method;
  // kFail forbids every method, even one the bridge does not know. kAllowlistedAutoApprove still
  // lets permission requests through, to be checked against the admitted tools, and forbids the
  // rest.
  const bool forbidden =
      options_.policy == AcpUnattendedInteractionPolicy::kFail ||
      (options_.policy == AcpUnattendedInteractionPolicy::kAllowlistedAutoApprove && method != kPermissionMethod);
  if (forbidden) {
    options_.logger.Log(kLogUnexpectedUnattendedInteraction, options_.agent_id, method);
    // Reaping does not replace the reply: each known method still gets a refusal in its own shape
    // below, so the request is not left open.
    reaper_.Reap("unattended_interaction_forbidden:" + method);
    if (method == kElicitationMethod) {
      AcpMetrics::RecordElicitationUnrenderable("unattended_forbidden");
      co_return std::optional<json::JsonElement>(ElicitationCancelResult());
    }
    if (is_question) co_return std::optional<json::JsonElement>(options_.question_protocol->reply(std::nullopt));
    if (method == kPermissionMethod) co_return std::optional<json::JsonElement>(CancelledResult());
    // An empty value means the bridge has no answer for this method; it is distinct from an error
    // and from a cancel frame.
    co_return std::optional<json::JsonElement>();
  }
  // The two built-in methods are tested first, so a vendor protocol configured with one of their
  // names would never be reached here.
  if (method == kPermissionMethod) co_return co_await HandlePermissionAsync(request, cancel);
  if (method == kElicitationMethod) {
    Result<json::JsonElement> answer = co_await HandleElicitationAsync(request, cancel);
    if (!answer) co_return answer.error();
    co_return std::optional<json::JsonElement>(std::move(*answer));
  }
  if (is_question) {
    Result<json::JsonElement> answer = co_await HandleVendorQuestionAsync(*options_.question_protocol, request, cancel);
    if (!answer) co_return answer.error();
    co_return std::optional<json::JsonElement>(std::move(*answer));
  }
  co_return std::optional<json::JsonElement>();
}

// Handles a permission frame too broken to be judged. Under the allowlist policy an unreadable
// request cannot be shown to be admitted, so the agent is reaped as well; under the other policies
// that get here it only receives the cancel.
json::JsonElement AcpInteractionBridge::UnadmittableFrame(std::string_view why) {
  if (options_.policy == AcpUnattendedInteractionPolicy::kAllowlistedAutoApprove) {
    options_.logger.Log(kLogReapingUnadmittable, why, options_.agent_id);
    reaper_.Reap("unattended_frame_unadmittable: " + std::string(why));
  }
  return CancelledResult();
}

// Called when the tool is not admitted and also when it is admitted but no single allow option can
// be addressed. The title and kind are the agent's own words, so they are clipped for the log and
// the reap reason holds only the fixed method name.
json::JsonElement AcpInteractionBridge::ReapForbiddenPermissionFrame(const json::JsonElement& tool_call) {
  const std::optional<json::JsonObject> parsed = json::ObjectOf(tool_call);
  const std::optional<std::string> title = ToolCallString(parsed, "title");
  const std::optional<std::string> kind = ToolCallString(parsed, "kind");
  options_.logger.Log(kLogUnattendedPermissionFrameForbidden, options_.agent_id,
                      title ? Clip(*title) : std::string("(untitled)"), kind ? Clip(*kind) : std::string("(none)"));
  reaper_.Reap("unattended_interaction_forbidden:" + std::string(kPermissionMethod));
  return CancelledResult();
}

// The notice is for audit only. An exception from the route is logged and swallowed, so it cannot
// undo an approval that has already been decided.
void AcpInteractionBridge::TryNotifyAutoApproval(const AcpAutoApprovalNotice& notice) {
  try {
    options_.route->NotifyAutoApproval(notice);
  } catch (...) {
    options_.logger.Log(kLogAutoApprovalNotifyFailed, options_.agent_id);
  }
}

// The unattended policies' answer, or none when a person may be asked.
std::optional<json::JsonElement> AcpInteractionBridge::UnattendedPermissionAnswer(
    const json::JsonElement& tool_call, const std::vector<PermissionOptionDto>& offered,
    const std::string& shown_title) {
  switch (options_.policy) {
    case AcpUnattendedInteractionPolicy::kAllowlistedAutoApprove: {
      const PermissionOptionDto* option =
          options_.admission(tool_call, options_.admitted_tools) ? TrySelectLeastPrivilegeAllow(offered) : nullptr;
      if (option == nullptr) return ReapForbiddenPermissionFrame(tool_call);
      options_.logger.Log(kLogUnattendedAutoApproved, option->kind.value_or(""), options_.agent_id, shown_title);
      return SelectedResult(*option->option_id);
    }
    case AcpUnattendedInteractionPolicy::kAutoApprove: {
      // This policy does not look at which tool is called. It only needs one unambiguous allow
      // option, and without one the request is cancelled but the agent keeps running.
      const PermissionOptionDto* option = TrySelectLeastPrivilegeAllow(offered);
      if (option == nullptr) {
        options_.logger.Log(kLogUnattendedAutoApproveDeclined, options_.agent_id,
                            "no unambiguous allow option offered");
        return CancelledResult();
      }
      options_.logger.Log(kLogUnattendedAutoApproved, option->kind.value_or(""), options_.agent_id, shown_title);
      return SelectedResult(*option->option_id);
    }
    case AcpUnattendedInteractionPolicy::kFail:  // refused by the dispatch already
    case AcpUnattendedInteractionPolicy::kDisabled:
      break;
  }
  // None sends the request on to the policy lane, the preset and then a person.
  return std::nullopt;
}

// Runs the permission lanes in a fixed order: frame checks, unattended policy, policy engine,
// preset, person. The order matters, as an explicit policy verdict has to come before the preset's
// blanket approval, and an unattended agent must never reach a person.
boost::asio::awaitable<Result<std::optional<json::JsonElement>>> AcpInteractionBridge::HandlePermissionAsync(
    const AcpRequest& request, CancelToken cancel) {
  using Answer = std::optional<json::JsonElement>;
  if (!request.params || !request.params->IsDefined()) {
    co_return Answer(UnadmittableFrame("session/request_permission had no params"));
  }
  // Explicit null params are turned into an error by hand, so they take the same malformed path as
  // text that cannot be decoded.
  Result<SessionRequestPermissionParams> read =
      request.params->kind() == json::JsonElement::Kind::kNull
          ? Result<SessionRequestPermissionParams>(Error::Make(ErrorReason::kInvalid, "null params"))
          : json::Read<SessionRequestPermissionParams>(request.params->text());
  if (!read) {
    options_.logger.Log(kLogMalformedPermission, options_.agent_id, read.error().message);
    co_return Answer(UnadmittableFrame("malformed session/request_permission params"));
  }
  SessionRequestPermissionParams& params = *read;
  // Without a session id neither the ledger nor the person's view could tie the request to a
  // conversation. Later steps dereference the id without testing it again.
  if (!params.session_id || params.session_id->empty()) {
    options_.logger.Log(kLogPermissionNoSession, options_.agent_id);
    co_return Answer(UnadmittableFrame("session/request_permission carried no sessionId"));
  }
  const OfferedOptions offered = OfferedOf(*request.params, params.options);
  const std::optional<json::JsonObject> tool_call = json::ObjectOf(params.tool_call);
  const std::optional<std::string> title = ToolCallString(tool_call, "title");
  const std::optional<std::string> tool_call_id = ToolCallString(tool_call, "toolCallId");
  const std::optional<std::string> kind = ToolCallString(tool_call, "kind");
  // Used only in log lines. The notice and the person's card get the title as it was sent.
  const std::string shown_title = title ? Clip(*title) : std::string("(untitled)");

  if (Answer unattended = UnattendedPermissionAnswer(params.tool_call, offered, shown_title)) co_return unattended;

  bool human = false;
  std::optional<CanonicalAction> action;
  // An empty snapshot skips the engine altogether. Then no canonical action is built, and a
  // refusal recorded later carries none.
  if (options_.policy_lane && !options_.policy_lane->snapshot->IsEmpty()) {
    PolicyStep step = co_await ApplyPolicyAsync(*options_.policy_lane, *params.session_id, params.tool_call, kind,
                                                tool_call_id, offered, cancel);
    if (step.answer) co_return Answer(std::move(step.answer));
    // Set when a person must decide; it closes the preset below. The action is kept so that a
    // refusal can be recorded with it.
    human = step.human;
    action = std::move(step.action);
  }

  // The preset covers kinds as the agent declares them. If the kind is covered but no single
  // allow_once option can be addressed, control falls through and a person is asked.
  if (!human && options_.preset && options_.preset->Covers(kind)) {
    if (const PermissionOptionDto* option = TrySelectSingleAllowOnce(offered)) {
      const std::string normalized = AcpToolKind::Normalize(kind).value_or("other");
      options_.logger.Log(kLogPresetAutoApproved, options_.preset->Token(), normalized, options_.agent_id, shown_title);
      TryNotifyAutoApproval(AcpAutoApprovalNotice{options_.agent_id, *params.session_id, title, normalized,
                                                  options_.preset->Token(), tool_call_id});
      co_return Answer(SelectedResult(*option->option_id));
    }
  }

  co_return Answer(co_await AskPermissionAsync(params, offered, title, tool_call_id, kind, action, cancel));
}

// A person decides; a refusal the judge will hear of is recorded.
boost::asio::awaitable<json::JsonElement> AcpInteractionBridge::AskPermissionAsync(
    const SessionRequestPermissionParams& params, const std::vector<PermissionOptionDto>& offered,
    const std::optional<std::string>& title, const std::optional<std::string>& tool_call_id,
    const std::optional<std::string>& kind, const std::optional<CanonicalAction>& action, CancelToken cancel) {
  // Built from the same `offered` list that the reply is mapped against later, so an id the person
  // sends back is looked up in exactly what was shown.
  AcpInteractionRequest interaction;
  interaction.agent_id = options_.agent_id;
  interaction.acp_session_id = *params.session_id;
  interaction.kind = "permission";
  interaction.tool_name = title;
  if (params.tool_call.IsDefined()) interaction.tool_input = params.tool_call;
  interaction.tool_call_id = tool_call_id;
  std::vector<AcpInteractionOption> shown;
  for (const PermissionOptionDto& option : offered) {
    // A missing id or name is shown as empty text so the option still appears. Picking an option
    // without an id does not match it afterwards, because a missing id differs from an empty one,
    // and the result is a cancel.
    shown.push_back(
        AcpInteractionOption{option.option_id.value_or(""), option.name.value_or(""), std::nullopt, option.kind});
  }
  interaction.options = std::move(shown);
  options_.logger.Log(kLogInteractionIssued, options_.agent_id, "permission");
  options_.logger.Log(kLogPermissionOptionsOffered, options_.agent_id, FormatOptions(offered));
  AcpMetrics::RecordBlockingRequest("permission");

  Result<AcpInteractionDecision> decision =
      co_await options_.route->RequestInteractionAsync(std::move(interaction), cancel);
  // A failed route is not passed on as an error: the agent gets a cancel either way, and the two
  // log messages only tell a closing connection from a real failure.
  if (!decision) {
    if (decision.error().IsCancelled() || cancel.IsCancelled()) {
      options_.logger.Log(kLogPermissionCancelled, options_.agent_id);
    } else {
      options_.logger.Log(kLogRequesterFailed, options_.agent_id, decision.error().message);
    }
    options_.logger.Log(kLogInteractionResolved, options_.agent_id, "permission", "cancelled");
    co_return CancelledResult();
  }
  json::JsonElement answer = MapPermissionDecision(*decision, offered);
  // Only feeds the log; MapPermissionDecision has already done its own lookup.
  const bool matched = FirstWithId(offered, decision->selected_option_id) != nullptr;
  // The ledger is read only for the judge, so refusals are kept only while the judge is enabled.
  // The record is made before the answer is returned, so a repeated request in the same session
  // finds it. The kind labels the refusal, or the title if no kind was given.
  if (options_.policy_lane && options_.policy_lane->snapshot->JudgeEnabled() && IsHumanRefusal(*decision, offered)) {
    ledger_.Record(*params.session_id, tool_call_id, std::nullopt, kind ? kind : title, action, std::nullopt);
  }
  options_.logger.Log(kLogPermissionDecisionReceived, options_.agent_id, decision->outcome,
                      decision->selected_option_id ? Clip(*decision->selected_option_id) : std::string("(none)"),
                      matched);
  options_.logger.Log(kLogInteractionResolved, options_.agent_id, "permission", OutcomeLabel(answer));
  co_return answer;
}

// Leaves with one of three results: an answer that ends the request, `human` set so that the
// preset is skipped, or neither, which lets the preset and then a person decide.
boost::asio::awaitable<AcpInteractionBridge::PolicyStep> AcpInteractionBridge::ApplyPolicyAsync(
    const AcpPolicyLane& lane, const std::string& session_id, const json::JsonElement& tool_call,
    const std::optional<std::string>& kind, const std::optional<std::string>& tool_call_id,
    const OfferedOptions& offered, CancelToken cancel) {
  PolicyStep step;
  const PolicySnapshot& snapshot = *lane.snapshot;
  std::optional<PolicyEvaluation> verdict;
  // Covers only the normalizer and the engine. If the engine throws, step.action is already set
  // while `verdict` is not, so the block below is skipped but the action can still go with a
  // recorded refusal.
  try {
    step.action = AcpActionNormalizer::Normalize(tool_call, VendorOrUnknown(), lane.cwd);
    verdict = PolicyEngine::Evaluate(snapshot, *step.action, false);
  } catch (const std::exception& failure) {
    options_.logger.Log(kLogPolicyEvaluationFailed, options_.agent_id, std::string(failure.what()));
    // A failed evaluation must not let the preset approve, since a rule that would have denied the
    // call may be the one that could not be evaluated.
    step.human = true;
  }
  if (step.action && verdict) {
    const CanonicalAction& action = *step.action;
    std::optional<PolicyJudgeResult> judged;
    // The judge is asked only when no rule decided, so it cannot overrule an explicit allow, ask
    // or deny.
    if (verdict->outcome == PolicyOutcome::kNone && snapshot.JudgeEnabled()) {
      judged = co_await ConsultJudgeAsync(lane, session_id, action, cancel);
    }
    const PolicyOutcome outcome = judged ? PolicyJudgeConsultation::OutcomeOf(*judged) : verdict->outcome;
    // Records both the outcome that was asked for and what came of it; the two differ where an
    // allow finds no option to select.
    auto notify = [&](std::string requested, std::string effective) {
      TryNotifyPolicyDecision(lane, session_id, tool_call_id, action, *verdict, judged, std::move(requested),
                              std::move(effective));
    };
    switch (outcome) {
      case PolicyOutcome::kAllow:
        // An allow needs one addressable allow_once option. Without it the audit shows "allow"
        // with "pass_through", and the request goes on to the preset or a person instead of being
        // granted more widely.
        if (const PermissionOptionDto* option = TrySelectSingleAllowOnce(offered)) {
          notify("allow", "allow");
          step.answer = SelectedResult(*option->option_id);
          co_return step;
        }
        notify("allow", "pass_through");
        break;
      case PolicyOutcome::kAsk:
        notify("ask", "parked");
        // An ask means a person, even when the preset covers the declared kind.
        step.human = true;
        break;
      case PolicyOutcome::kDeny:
        notify("deny", "deny");
        // No option is preferred here, so the refusal uses a single reject_once, then a single
        // reject_always, then a plain cancel.
        step.answer = DenyResult(offered, std::nullopt);
        co_return step;
      case PolicyOutcome::kNone:
        // A request on which neither a rule nor the judge was heard leaves no audit entry; one the
        // judge passed on does.
        if (judged) notify("pass_through", "pass_through");
        break;
    }
  }
  // An action the engine cannot read never rides on a preset that trusts
  // its declared kind.
  static constexpr std::array<std::string_view, 7> kTypedKinds{"read",   "edit",    "delete", "move",
                                                               "search", "execute", "fetch"};
  // If the agent declares "read" but the normalizer yields kOther, `human` is set and a preset
  // covering reads cannot approve the call. A declared kind outside this list, or none, does not
  // trigger the rule.
  if (step.action && step.action->kind == ActionKind::kOther && kind &&
      std::find(kTypedKinds.begin(), kTypedKinds.end(), *kind) != kTypedKinds.end()) {
    step.human = true;
  }
  co_return step;
}

boost::asio::awaitable<PolicyJudgeResult> AcpInteractionBridge::ConsultJudgeAsync(const AcpPolicyLane& lane,
                                                                                  const std::string& session_id,
                                                                                  const CanonicalAction& action,
                                                                                  CancelToken cancel) {
  const PolicySnapshot& snapshot = *lane.snapshot;
  // Taken before the judge is awaited, so the request carries the refusals known for this session
  // at this moment.
  PolicyJudgeRefusalsV1 refusals = ledger_.Declare(session_id);
  // The redactor is applied while converting to the wire form, and the judge's request is built
  // from that form rather than from the canonical action.
  PolicyActionV1 wire = PolicyWire::ToWire(action, lane.redactor.get());
  const std::string vendor = VendorOrUnknown();
  // The builder captures locals by reference. They live in this coroutine's frame, which stays
  // suspended until ConsultAsync finishes, so the builder must not be run after that.
  PolicyJudgeConsultation::RequestBuild build = [&]() -> boost::asio::awaitable<PolicyJudgeRequestV1> {
    co_return PolicyJudgeConsultation::Request(session_id, options_.agent_id, vendor, kPolicySeam, snapshot, wire,
                                               std::nullopt, refusals);
  };
  const PolicyJudgeConsultation::Parts parts{lane.judge.get(), lane.clock.get(), options_.logger, kLogPolicyJudgeFailed,
                                             kJudgeBudget};
  co_return co_await PolicyJudgeConsultation::ConsultAsync(parts, options_.agent_id, std::move(build), cancel);
}

// Sends the audit entry for a policy decision before the answer is returned. A standard exception
// raised while building or queueing it is logged and dropped, so the audit cannot change the
// decision.
void AcpInteractionBridge::TryNotifyPolicyDecision(const AcpPolicyLane& lane, const std::string& session_id,
                                                   const std::optional<std::string>& tool_call_id,
                                                   const CanonicalAction& action, const PolicyEvaluation& verdict,
                                                   const std::optional<PolicyJudgeResult>& judged,
                                                   std::string requested, std::string effective) {
  try {
    // Takes the action through the redactor here as well, so the audit entry and the judge's
    // request hide the same things. The tool call id links the entry to the request and may be
    // missing.
    PolicyDecisionArgs args{.session_id = session_id,
                            .agent_id = options_.agent_id,
                            .vendor = VendorOrUnknown(),
                            .seam = std::string(kPolicySeam),
                            .snapshot = lane.snapshot.get(),
                            .tighten_only = false,
                            .requested_outcome = std::move(requested),
                            .effective_outcome = std::move(effective),
                            .action = PolicyWire::ToWire(action, lane.redactor.get()),
                            .matched_rules = PolicyWire::ToWire(verdict.matched_rules),
                            .correlation_id = tool_call_id};
    // `matched_rules` come from the engine's verdict even when the judge decided; the judge's part
    // is added only if it was consulted.
    if (judged) {
      args.failure_class = judged->failure_class;
      args.judge = judged->consultation;
    }
    lane.decisions.get().Enqueue(options_.agent_id, PolicyWire::Decision(std::move(args), lane.clock.get()));
  } catch (const std::exception& failure) {
    options_.logger.Log(kLogPolicyDecisionNotifyFailed, options_.agent_id, std::string(failure.what()));
  }
}

// The reason goes to the log and the metric only; the agent gets the same bare cancel whatever the
// cause.
json::JsonElement AcpInteractionBridge::ElicitationCancel(std::string_view reason) {
  options_.logger.Log(kLogElicitationUnrenderable, options_.agent_id, reason);
  AcpMetrics::RecordElicitationUnrenderable(reason);
  return ElicitationCancelResult();
}

// The cancel frame for a form the bridge cannot show, or none with
// `classification` read from its schema.
std::optional<json::JsonElement> AcpInteractionBridge::RefuseElicitation(const ElicitationCreateParams& params,
                                                                         ElicitationClassification& classification) {
  // The checks run from the frame inwards and the first failure names the reason, so their order
  // decides which label is counted for a form with several faults. After a return of none,
  // message, session id and requested schema are all present, and HandleElicitationAsync relies on
  // that.
  if (!params.message) return ElicitationCancel("malformed_request");
  if (TrimAscii(*params.message).empty()) return ElicitationCancel("blank_message_unsupported");
  if (Utf16Length(*params.message) > 8192) return ElicitationCancel("message_too_long");
  if (!params.session_id || params.session_id->empty()) {
    // Both cases lack a session to show the form in. The label separates a form tied to a request
    // id, a known but unsupported style, from one tied to nothing.
    return ElicitationCancel(params.request_id && params.request_id->IsDefined() ? "request_scoped_unsupported"
                                                                                 : "session_uncorrelatable");
  }
  if (!params.mode) return ElicitationCancel("malformed_request");
  if (*params.mode == "url") return ElicitationCancel("url_mode");
  if (*params.mode != "form") return ElicitationCancel("unknown_mode");
  if (!params.requested_schema || !params.requested_schema->IsDefined()) {
    return ElicitationCancel("malformed_schema");
  }
  std::string refusal;
  if (!ElicitationSchemaClassifier::TryClassify(*params.requested_schema, classification, refusal)) {
    return ElicitationCancel(refusal);
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<json::JsonElement>> AcpInteractionBridge::HandleElicitationAsync(
    const AcpRequest& request, CancelToken cancel) {
  // Only this policy needs a test here: HandleAsync has already refused elicitations under kFail
  // and kAllowlistedAutoApprove, so the rest runs when a person may be asked.
  if (options_.policy == AcpUnattendedInteractionPolicy::kAutoApprove) {
    options_.logger.Log(kLogUnattendedElicitationDeclined, options_.agent_id);
    AcpMetrics::RecordElicitationUnrenderable("unattended_declined");
    co_return ElicitationCancelResult();
  }
  if (!request.params || !request.params->IsDefined()) co_return ElicitationCancel("malformed_request");
  Result<ElicitationCreateParams> read =
      request.params->kind() == json::JsonElement::Kind::kNull
          ? Result<ElicitationCreateParams>(Error::Make(ErrorReason::kInvalid, "null params"))
          : json::Read<ElicitationCreateParams>(request.params->text());
  if (!read) {
    options_.logger.Log(kLogMalformedElicitation, options_.agent_id, read.error().message);
    co_return ElicitationCancel("malformed_request");
  }
  // Refers into `read`, which lives in the coroutine frame and therefore lasts across the wait for
  // the person.
  const ElicitationCreateParams& params = *read;
  ElicitationClassification classification;
  if (std::optional<json::JsonElement> refused = RefuseElicitation(params, classification)) co_return *refused;

  AcpInteractionRequest interaction;
  interaction.agent_id = options_.agent_id;
  interaction.acp_session_id = *params.session_id;
  interaction.kind = "elicitation";
  interaction.prompt = ComposePrompt(*params.message, classification.title, classification.description);
  // Copied and not moved, because AcceptedContent checks the reply against the same classification
  // after the wait.
  interaction.options = classification.options;
  interaction.is_multi_select = classification.kind == ElicitationKind::kMultiSelect;
  interaction.requested_schema = params.requested_schema;
  interaction.min_selections = classification.min_selections;
  interaction.max_selections = classification.max_selections;
  options_.logger.Log(kLogInteractionIssued, options_.agent_id, "elicitation");
  AcpMetrics::RecordBlockingRequest("elicitation");

  Result<AcpInteractionDecision> decision =
      co_await options_.route->RequestInteractionAsync(std::move(interaction), cancel);
  if (!decision) {
    if (decision.error().IsCancelled() || cancel.IsCancelled()) {
      options_.logger.Log(kLogElicitationCancelled, options_.agent_id);
    } else {
      options_.logger.Log(kLogElicitationRequesterFailed, options_.agent_id, decision.error().message);
    }
    options_.logger.Log(kLogInteractionResolved, options_.agent_id, "elicitation", "cancel");
    co_return ElicitationCancelResult();
  }

  size_t selections = 0;
  // The reply is checked here again even though the bounds were sent with the request, so an
  // accept never depends on the card having enforced them.
  std::optional<json::JsonElement> content = AcceptedContent(*decision, classification, selections);
  if (!content) {
    options_.logger.Log(kLogInteractionResolved, options_.agent_id, "elicitation", "cancel");
    co_return ElicitationCancelResult();
  }
  options_.logger.Log(kLogElicitationAnswered, options_.agent_id, ElicitationKindName(classification.kind), selections);
  options_.logger.Log(kLogInteractionResolved, options_.agent_id, "elicitation", "accept");
  // Starts with an empty map so that `content` exists for the line below. For a property "env"
  // with the choices dev and prod, the answer prod yields an accept whose content sets env to
  // "prod".
  ElicitationResponse response{"accept", json::Map<json::JsonElement>{}};
  response.content->Set(classification.property_name, std::move(*content));
  co_return BridgeElementOf(json::Write(response));
}

// Treats the request as all or nothing: it is read, freed of repeats and measured first, then
// asked one question at a time, and any failure declines the whole of it, including answers
// already given.
boost::asio::awaitable<Result<json::JsonElement>> AcpInteractionBridge::HandleVendorQuestionAsync(
    const AcpQuestionProtocol& protocol, const AcpRequest& request, CancelToken cancel) {
  const std::string method = request.method.value_or("");
  // The protocol builds its own refusal from an empty value, so the bridge needs no knowledge of
  // the vendor's frame. The lambda refers to `protocol`, which must outlive this coroutine.
  const auto decline = [&protocol] { return protocol.reply(std::nullopt); };
  if (options_.policy == AcpUnattendedInteractionPolicy::kAutoApprove) {
    options_.logger.Log(kLogUnattendedElicitationDeclined, options_.agent_id);
    co_return decline();
  }
  std::optional<AcpVendorQuestionRequest> read;
  if (request.params && request.params->IsDefined()) read = protocol.read(*request.params);
  if (!read || read->questions.empty()) {
    options_.logger.Log(kLogQuestionsUnreadable, method, options_.agent_id);
    AcpMetrics::RecordElicitationUnrenderable("vendor_malformed_request");
    co_return decline();
  }
  std::vector<AcpVendorQuestion> questions;
  for (AcpVendorQuestion& question : read->questions) {
    bool duplicate = false;
    for (const AcpVendorQuestion& kept : questions) {
      // An exact repeat is asked once. The same text with other options or another selection mode
      // is a conflict, because the person and the agent could not tell the two answers apart by
      // their question.
      if (kept.text != question.text) continue;
      if (kept.multi_select != question.multi_select || kept.options != question.options) {
        options_.logger.Log(kLogQuestionsConflicting, method, options_.agent_id);
        AcpMetrics::RecordElicitationUnrenderable("vendor_conflicting_questions");
        co_return decline();
      }
      duplicate = true;
    }
    // Moves the question out of `read`; from here on only its session id is used.
    if (!duplicate) questions.push_back(std::move(question));
  }
  // Every question is measured before the first is asked, so a person never answers some of them
  // only to have the request declined over a later one that is too large.
  std::vector<std::string> prompts;
  for (size_t i = 0; i < questions.size(); ++i) {
    // The total counts questions after repeats are dropped: three questions of which two are equal
    // read "(1 of 2)" and "(2 of 2)".
    prompts.push_back(QuestionPrompt(questions[i], i, questions.size()));
    if (!FitsAQuestionCard(questions[i], prompts.back())) {
      options_.logger.Log(kLogQuestionTooLarge, method, options_.agent_id, questions[i].options.size());
      AcpMetrics::RecordElicitationUnrenderable("vendor_question_too_large");
      co_return decline();
    }
  }

  std::vector<AcpVendorQuestionAnswer> answers;
  for (size_t i = 0; i < questions.size(); ++i) {
    const AcpVendorQuestion& question = questions[i];
    std::vector<AcpInteractionOption> options;
    // The position serves as the id, so it stays unique even if two labels are equal.
    // ChosenAnswers turns it back into the label.
    for (size_t o = 0; o < question.options.size(); ++o) {
      options.push_back(AcpInteractionOption{std::to_string(o), question.options[o].label,
                                             question.options[o].description, std::nullopt});
    }
    // A multi-select question without options has nothing to choose from, so it is sent as free
    // text and without bounds.
    const bool multi = question.multi_select && !options.empty();
    AcpInteractionRequest interaction;
    interaction.agent_id = options_.agent_id;
    interaction.acp_session_id = read->session_id;
    interaction.kind = "elicitation";
    interaction.prompt = prompts[i];
    // Copied, since ChosenAnswers needs the options after the interaction has been moved into the
    // route.
    interaction.options = options;
    interaction.is_multi_select = multi;
    if (multi) {
      interaction.min_selections = 1;
      interaction.max_selections = static_cast<int32_t>(options.size());
    }
    options_.logger.Log(kLogInteractionIssued, options_.agent_id, "elicitation");
    AcpMetrics::RecordBlockingRequest("elicitation");
    Result<AcpInteractionDecision> decision =
        co_await options_.route->RequestInteractionAsync(std::move(interaction), cancel);
    // A cancel and a routing failure are handled alike here; the questions that remain are not
    // asked.
    if (!decision) {
      options_.logger.Log(kLogQuestionNotRouted, method, options_.agent_id, decision.error().message);
      options_.logger.Log(kLogInteractionResolved, options_.agent_id, "elicitation", "cancel");
      co_return decline();
    }
    std::optional<std::vector<std::string>> chosen = ChosenAnswers(*decision, options, multi);
    options_.logger.Log(kLogInteractionResolved, options_.agent_id, "elicitation", chosen ? "accept" : "cancel");
    if (!chosen) co_return decline();
    // Answers keep the order of the questions, and each carries its question along, so the
    // protocol can write its reply without the original request.
    answers.push_back(AcpVendorQuestionAnswer{question, std::move(*chosen)});
  }
  co_return protocol.reply(answers);
}

}  // namespace drav
