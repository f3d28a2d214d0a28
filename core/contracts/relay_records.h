/*
 * Carries two kinds of question and answer, plus an event stream. A permission prompt goes out as
 * HostedPermissionRequest and is answered by a PermissionResolution, or is settled on the daemon's
 * side, in which case MakePermissionSettlement builds the record that tells the server. An
 * interaction goes out with its options, and SelectPermissionOption maps the decision that comes
 * back onto one of them. Conversation events travel as AcpEventEnvelope batches answered by
 * AcpBatchAck, with AcpSourceClaimOutcome answering the claim to send them. Requests do not
 * contain their own request id, while resolutions and settlements do.
 */
#pragma once

// Records of the two relays to the server: permission prompts from vendor
// hooks, and the blocking interactions and conversation events of agents
// hosted over stdio protocols. Wire names are the members' names in lower
// snake case; nothing is required on read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

// The answer to one permission prompt, in the shape of the vendor hook's.
struct PermissionDecision {
  std::string behavior;  // "allow" or "deny"
  // Kept as a JSON element because its shape belongs to the vendor's hook.
  // MakePermissionSettlement copies it, like updated_input, without looking inside.
  std::optional<json::JsonElement> apply_permissions;
  std::optional<json::JsonElement> updated_input;
  std::optional<std::string> message;

  bool operator==(const PermissionDecision&) const = default;

  // The strings are the contract with the server. A C++ member can be renamed freely as long as
  // its string here stays the same.
  static constexpr auto kJson = json::Record(
      "PermissionDecision", json::Member("behavior", &PermissionDecision::behavior),
      json::Member("apply_permissions", &PermissionDecision::apply_permissions),
      json::Member("updated_input", &PermissionDecision::updated_input),
      json::Member("message", &PermissionDecision::message));
};

// A permission prompt as the server sees it; its request id travels beside it.
struct HostedPermissionRequest {
  std::string session_id;
  // Optional, so a prompt without a tool name is sent with null rather than with an empty name.
  std::optional<std::string> tool_name;
  std::optional<json::JsonElement> tool_input;
  std::optional<json::JsonElement> suggestions;

  bool operator==(const HostedPermissionRequest&) const = default;

  static constexpr auto kJson = json::Record(
      "HostedPermissionRequest", json::Member("session_id", &HostedPermissionRequest::session_id),
      json::Member("tool_name", &HostedPermissionRequest::tool_name),
      json::Member("tool_input", &HostedPermissionRequest::tool_input),
      json::Member("suggestions", &HostedPermissionRequest::suggestions));
};

// The server's answer to one prompt. An absent decision reads as an empty
// one, whose blank behaviour counts as no answer.
struct PermissionResolution {
  // The only link back to the prompt, since the decision itself does not say which prompt it
  // answers.
  std::string request_id;
  PermissionDecision decision;

  bool operator==(const PermissionResolution&) const = default;

  static constexpr auto kJson = json::Record(
      "PermissionResolution", json::Member("request_id", &PermissionResolution::request_id),
      json::Member("decision", &PermissionResolution::decision));
};

// A prompt settled on the daemon's side, so the server closes its copy.
struct RespondToPermissionRequest {
  std::string session_id;
  std::string request_id;
  // Copied from the decision as it stands. MakePermissionSettlement does not check it, so a blank
  // behaviour must be filtered out before the settlement is built.
  std::string behavior;
  std::optional<json::JsonElement> apply_permissions;
  std::optional<json::JsonElement> updated_input;
  std::optional<std::string> selected_option_id;
  std::optional<std::string> selected_option_label;
  // Null when the caller of MakePermissionSettlement names nobody; the value is moved through
  // unchanged.
  std::optional<std::string> settled_by;

  bool operator==(const RespondToPermissionRequest&) const = default;

  static constexpr auto kJson = json::Record(
      "RespondToPermissionRequest", json::Member("session_id", &RespondToPermissionRequest::session_id),
      json::Member("request_id", &RespondToPermissionRequest::request_id),
      json::Member("behavior", &RespondToPermissionRequest::behavior),
      json::Member("apply_permissions", &RespondToPermissionRequest::apply_permissions),
      json::Member("updated_input", &RespondToPermissionRequest::updated_input),
      json::Member("selected_option_id", &RespondToPermissionRequest::selected_option_id),
      json::Member("selected_option_label", &RespondToPermissionRequest::selected_option_label),
      json::Member("settled_by", &RespondToPermissionRequest::settled_by));
};

// Builds the settlement of a prompt from the decision that settled it; the
// decision's message stays local and the option members are always null.
RespondToPermissionRequest MakePermissionSettlement(std::string session_id, std::string request_id,
                                                    const PermissionDecision& decision,
                                                    std::optional<std::string> settled_by);

// One choice offered with an interaction.
struct AcpInteractionOption {
  // Has to be unique within one interaction. SelectPermissionOption compares it exactly, case
  // included, and takes the first match, so a second option with the same id could never be
  // selected by id.
  std::string option_id;
  std::string label;
  std::optional<std::string> description;
  // Matters for selection only on a denial, where the two reject kinds are searched for. An option
  // with a null kind matches neither and can be chosen only by its id.
  std::optional<std::string> kind;  // "allow_once", "allow_always", "reject_once", "reject_always"

  bool operator==(const AcpInteractionOption&) const = default;

  static constexpr auto kJson = json::Record(
      "AcpInteractionOption", json::Member("option_id", &AcpInteractionOption::option_id),
      json::Member("label", &AcpInteractionOption::label),
      json::Member("description", &AcpInteractionOption::description),
      json::Member("kind", &AcpInteractionOption::kind));
};

// A blocking interaction of a hosted agent; its request id travels beside it.
struct AcpInteractionRequest {
  std::string agent_id;
  std::string acp_session_id;
  std::string kind;  // "permission", "elicitation", ...
  std::optional<std::string> tool_name;  // the agent's own title: untrusted text
  std::optional<json::JsonElement> tool_input;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> prompt;
  // Null and an empty list are distinct on the wire. SelectPermissionOption takes a plain vector,
  // so the caller unwraps this first; an empty vector makes it select nothing.
  std::optional<std::vector<AcpInteractionOption>> options;
  bool is_multi_select = false;
  std::optional<json::JsonElement> requested_schema;
  // Null means that no bound was stated, which is not the same as a bound of 0. The record does
  // not check the two bounds against each other, against is_multi_select or against the number of
  // options.
  std::optional<int32_t> min_selections;
  std::optional<int32_t> max_selections;

  bool operator==(const AcpInteractionRequest&) const = default;

  static constexpr auto kJson = json::Record(
      "AcpInteractionRequest", json::Member("agent_id", &AcpInteractionRequest::agent_id),
      json::Member("acp_session_id", &AcpInteractionRequest::acp_session_id),
      json::Member("kind", &AcpInteractionRequest::kind), json::Member("tool_name", &AcpInteractionRequest::tool_name),
      json::Member("tool_input", &AcpInteractionRequest::tool_input),
      json::Member("tool_call_id", &AcpInteractionRequest::tool_call_id),
      json::Member("prompt", &AcpInteractionRequest::prompt), json::Member("options", &AcpInteractionRequest::options),
      json::Member("is_multi_select", &AcpInteractionRequest::is_multi_select),
      json::Member("requested_schema", &AcpInteractionRequest::requested_schema),
      json::Member("min_selections", &AcpInteractionRequest::min_selections),
      json::Member("max_selections", &AcpInteractionRequest::max_selections));
};

// The answer to one interaction.
struct AcpInteractionDecision {
  // For a permission, SelectPermissionOption knows "allow", "allow_once", "allow_always",
  // "answered" and "deny", compared exactly. Other words select nothing.
  std::string outcome;
  // Besides outcome, the only member SelectPermissionOption reads. An "allow" that carries just
  // selected_index 0 or a label therefore selects nothing, even if that option was offered.
  std::optional<std::string> selected_option_id;
  std::optional<std::string> selected_option_label;
  std::optional<int32_t> selected_index;
  std::optional<std::string> free_text;
  std::optional<json::JsonElement> updated_tool_input;
  std::optional<std::vector<std::string>> selected_option_ids;
  std::optional<std::vector<std::string>> selected_option_labels;

  bool operator==(const AcpInteractionDecision&) const = default;

  static constexpr auto kJson = json::Record(
      "AcpInteractionDecision", json::Member("outcome", &AcpInteractionDecision::outcome),
      json::Member("selected_option_id", &AcpInteractionDecision::selected_option_id),
      json::Member("selected_option_label", &AcpInteractionDecision::selected_option_label),
      json::Member("selected_index", &AcpInteractionDecision::selected_index),
      json::Member("free_text", &AcpInteractionDecision::free_text),
      json::Member("updated_tool_input", &AcpInteractionDecision::updated_tool_input),
      json::Member("selected_option_ids", &AcpInteractionDecision::selected_option_ids),
      json::Member("selected_option_labels", &AcpInteractionDecision::selected_option_labels));
};

// Pairs an answer with the id of its interaction. If the decision is absent on read it stays
// empty, and its blank outcome selects no option.
struct AcpInteractionResolution {
  std::string request_id;
  AcpInteractionDecision decision;

  bool operator==(const AcpInteractionResolution&) const = default;

  static constexpr auto kJson = json::Record(
      "AcpInteractionResolution", json::Member("request_id", &AcpInteractionResolution::request_id),
      json::Member("decision", &AcpInteractionResolution::decision));
};

// What a permission interaction's decision selects among the offered options.
// Nothing selected means the agent is answered "cancelled".
const AcpInteractionOption* SelectPermissionOption(const AcpInteractionDecision& decision,
                                                   const std::vector<AcpInteractionOption>& offered);

// Audit of a tool call approved without a person.
struct AcpAutoApprovalNotice {
  std::string agent_id;
  std::string acp_session_id;
  // Optional, while tool_kind and preset are not: those two are written as empty texts when unset,
  // this one as null.
  std::optional<std::string> tool_name;
  std::string tool_kind;
  std::string preset;
  std::optional<std::string> tool_call_id;

  bool operator==(const AcpAutoApprovalNotice&) const = default;

  static constexpr auto kJson = json::Record(
      "AcpAutoApprovalNotice", json::Member("agent_id", &AcpAutoApprovalNotice::agent_id),
      json::Member("acp_session_id", &AcpAutoApprovalNotice::acp_session_id),
      json::Member("tool_name", &AcpAutoApprovalNotice::tool_name),
      json::Member("tool_kind", &AcpAutoApprovalNotice::tool_kind),
      json::Member("preset", &AcpAutoApprovalNotice::preset),
      json::Member("tool_call_id", &AcpAutoApprovalNotice::tool_call_id));
};

// An image of a user prompt, carried inside the daemon only.
struct PromptImage {
  bool operator==(const PromptImage&) const = default;
};

// One conversation event of a hosted session; also the line format of the
// local transcript journal. Members 1-32 are always written.
struct AcpEventEnvelope {
  // Also the value assumed for a journal line or message that lacks the member.
  int32_t contract_version = 1;
  int64_t seq = 0;
  std::string kind;
  std::optional<std::string> text;
  bool thinking_encrypted = false;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;
  // JSON carried as text, unlike the tool_input of the request records. On the wire it is a string
  // with its quotes escaped, so a reader has to parse it a second time.
  std::optional<std::string> tool_input_json;
  std::optional<std::string> tool_kind;
  std::optional<std::string> tool_result;
  // False both for a tool that succeeded and for an event that concerns no tool, so it says
  // something only together with the other tool members.
  bool tool_is_error = false;
  std::optional<std::string> model;
  std::optional<std::string> cwd;
  std::optional<std::string> raw_session_id;
  std::optional<std::string> session_mode;
  std::optional<std::string> end_reason;
  // Null means the figure is unknown; 0 is a real count. The same holds for the window size and
  // the usage counters below, so code that adds them up has to skip nulls instead of treating them
  // as measurements.
  std::optional<int64_t> context_used_tokens;
  std::optional<int64_t> context_window_tokens;
  // Plain text, not json::DateTimeOffset, so reading an envelope does not validate the time and a
  // malformed one surfaces only where it is parsed.
  std::optional<std::string> timestamp_iso;
  // Written like any other member; the flag by itself does not keep an event out of a batch or the
  // journal.
  bool ephemeral = false;
  std::optional<std::string> item_id;
  std::optional<int64_t> usage_input_tokens;
  std::optional<int64_t> usage_cached_input_tokens;
  std::optional<int64_t> usage_cache_write_input_tokens;
  std::optional<int64_t> usage_output_tokens;
  std::optional<int64_t> usage_reasoning_tokens;
  std::optional<std::string> repo_owner;
  std::optional<std::string> repo_name;
  std::optional<std::string> repo_remote_url;
  std::optional<std::string> repo_branch;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_type;
  // The 33rd member, with dispatch_id the 34th. These two are left out when null, so an envelope
  // without them serialises to exactly the 32 members before them.
  std::optional<std::string> turn_id;
  std::optional<json::Guid> dispatch_id;
  // Daemon-internal: never written, and skipped on read.
  std::optional<json::Guid> source_event_id;
  std::optional<std::vector<PromptImage>> images;

  // Covers the daemon-internal members too. An envelope that had source_event_id or images set is
  // therefore not equal to its own copy read back from the journal.
  bool operator==(const AcpEventEnvelope&) const = default;

  using E = AcpEventEnvelope;
  // Members stay off the wire in two ways here. source_event_id is listed but marked Ignored, so
  // its name is known and skipped on read; images is not listed at all. A new member that should
  // travel must be added to this table, and placing it before turn_id would shift the numbered
  // block of always-written members.
  static constexpr auto kJson = json::Record(
      "AcpEventEnvelope", json::Member("contract_version", &E::contract_version), json::Member("seq", &E::seq),
      json::Member("kind", &E::kind), json::Member("text", &E::text),
      json::Member("thinking_encrypted", &E::thinking_encrypted), json::Member("tool_call_id", &E::tool_call_id),
      json::Member("tool_name", &E::tool_name), json::Member("tool_input_json", &E::tool_input_json),
      json::Member("tool_kind", &E::tool_kind), json::Member("tool_result", &E::tool_result),
      json::Member("tool_is_error", &E::tool_is_error), json::Member("model", &E::model),
      json::Member("cwd", &E::cwd), json::Member("raw_session_id", &E::raw_session_id),
      json::Member("session_mode", &E::session_mode), json::Member("end_reason", &E::end_reason),
      json::Member("context_used_tokens", &E::context_used_tokens),
      json::Member("context_window_tokens", &E::context_window_tokens),
      json::Member("timestamp_iso", &E::timestamp_iso), json::Member("ephemeral", &E::ephemeral),
      json::Member("item_id", &E::item_id), json::Member("usage_input_tokens", &E::usage_input_tokens),
      json::Member("usage_cached_input_tokens", &E::usage_cached_input_tokens),
      json::Member("usage_cache_write_input_tokens", &E::usage_cache_write_input_tokens),
      json::Member("usage_output_tokens", &E::usage_output_tokens),
      json::Member("usage_reasoning_tokens", &E::usage_reasoning_tokens),
      json::Member("repo_owner", &E::repo_owner), json::Member("repo_name", &E::repo_name),
      json::Member("repo_remote_url", &E::repo_remote_url), json::Member("repo_branch", &E::repo_branch),
      json::Member("agent_id", &E::agent_id), json::Member("agent_type", &E::agent_type),
      json::Member("turn_id", &E::turn_id).OmitWhenNull(),
      json::Member("dispatch_id", &E::dispatch_id).OmitWhenNull(),
      json::Member("source_event_id", &E::source_event_id).Ignored());
};

// The server's acknowledgement of a batch of envelopes.
struct AcpBatchAck {
  // Accepted and persisted are reported separately, so an accepted position must not be taken as
  // proof that the events are stored. Both read as 0 when absent.
  int64_t accepted_seq = 0;
  int64_t persisted_seq = 0;
  // Null when the server names no position. Test for presence first, since 0 is a possible
  // sequence number.
  std::optional<int64_t> expected_next_seq;
  bool rejected = false;

  bool operator==(const AcpBatchAck&) const = default;

  static constexpr auto kJson = json::Record(
      "AcpBatchAck", json::Member("accepted_seq", &AcpBatchAck::accepted_seq),
      json::Member("persisted_seq", &AcpBatchAck::persisted_seq),
      json::Member("expected_next_seq", &AcpBatchAck::expected_next_seq),
      json::Member("rejected", &AcpBatchAck::rejected));
};

// The numeric values are explicit, and kBound, being 0, is also what a value-initialised outcome
// holds.
enum class AcpBindOutcome { kBound = 0, kRejected = 1 };
// The parameter is unnamed because only its type matters: it selects the overload for this enum.
// The wire texts are capitalised, "Bound" and not "bound", unlike the snake case of member names.
constexpr auto JsonEnum(AcpBindOutcome) {
  return json::Enum("AcpBindOutcome", json::EnumName(AcpBindOutcome::kBound, "Bound"),
                    json::EnumName(AcpBindOutcome::kRejected, "Rejected"));
}

// Four distinct answers, so a repeated confirmation (kAlreadyConfirmed) can be told from one that
// came too late (kSuperseded) or matches nothing (kNotFound).
enum class AcpLaunchConfirmOutcome { kConfirmed = 0, kAlreadyConfirmed = 1, kSuperseded = 2, kNotFound = 3 };
// An enumerator added above needs its own entry here, or it has no text on the wire.
constexpr auto JsonEnum(AcpLaunchConfirmOutcome) {
  return json::Enum("AcpLaunchConfirmOutcome", json::EnumName(AcpLaunchConfirmOutcome::kConfirmed, "Confirmed"),
                    json::EnumName(AcpLaunchConfirmOutcome::kAlreadyConfirmed, "AlreadyConfirmed"),
                    json::EnumName(AcpLaunchConfirmOutcome::kSuperseded, "Superseded"),
                    json::EnumName(AcpLaunchConfirmOutcome::kNotFound, "NotFound"));
}

// The server's answer when the daemon claims the right to send a session's events.
struct AcpSourceClaimOutcome {
  // Defaults to bound, so an answer without this member reads as kBound; a refusal has to be
  // stated as "Rejected".
  AcpBindOutcome outcome = AcpBindOutcome::kBound;
  // A plain integer that reads as 0 when absent, so look at outcome, not at this value, to learn
  // whether the claim succeeded.
  int64_t ownership_token = 0;
  // Test for a value below 0, not for 0, to find out that the server has no events: 0 is a
  // position, and also what an absent member reads as.
  int64_t accepted_seq = 0;  // negative when the server holds none

  bool operator==(const AcpSourceClaimOutcome&) const = default;

  static constexpr auto kJson = json::Record(
      "AcpSourceClaimOutcome", json::Member("outcome", &AcpSourceClaimOutcome::outcome),
      json::Member("ownership_token", &AcpSourceClaimOutcome::ownership_token),
      json::Member("accepted_seq", &AcpSourceClaimOutcome::accepted_seq));
};

}  // namespace drav
