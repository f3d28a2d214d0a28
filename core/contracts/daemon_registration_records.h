/*
 * Declares plain value structs that are filled field by field, compared with defaulted equality
 * and mapped to JSON by a constexpr table, kJson, beside the fields. A DaemonConnect starts from
 * DaemonConnectConstants(), gets its per-connection values and can then be reduced by
 * CapabilitiesUpdateOf() to a DaemonCapabilitiesUpdate. DaemonStatusReport repeats much of the
 * roster and start-up state of the registration. A new field takes part in equality by itself, but
 * is mapped to JSON only when the table names it too. The structs do not check that their fields
 * agree with each other.
 */
#pragma once

// What the daemon tells the server about itself on the control hub: its
// registration (DaemonConnect), its periodic status report, a later change
// of its capabilities, and the roster records nested in them (live,
// quarantined and resuming agents, the leftovers of earlier daemon runs).
// Also the liveness of an agent that command acknowledgements carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/accounts_snapshot.h"
#include "core/contracts/daemon_capability_records.h"
#include "core/contracts/vendor_model_option.h"
#include "core/contracts/harness_inventory_record.h"
#include "core/json/json.h"

namespace drav {

enum class AgentLiveness { kLive = 0, kQuarantined = 1, kDead = 2, kNotFound = 3 };
// The parameter has no name because its type alone matters: it selects this overload for
// AgentLiveness. An enumerator added above needs its own EnumWire entry here to have a wire text.
constexpr auto JsonEnum(AgentLiveness) {
  return json::Enum("AgentLiveness", json::EnumWire(AgentLiveness::kLive, "live"),
                    json::EnumWire(AgentLiveness::kQuarantined, "quarantined"),
                    json::EnumWire(AgentLiveness::kDead, "dead"),
                    json::EnumWire(AgentLiveness::kNotFound, "not_found"));
}

// kPending is 0, so a value-initialised state means that the scan has not finished. kNotApplicable
// keeps the case without a scan apart from one that failed.
enum class MarkerScanState { kPending = 0, kComplete = 1, kFailed = 2, kNotApplicable = 3 };
// The wire texts are spelt independently of the C++ names: renaming kNotApplicable leaves
// not_applicable as it is, while editing the text changes the protocol.
constexpr auto JsonEnum(MarkerScanState) {
  return json::Enum("MarkerScanState", json::EnumWire(MarkerScanState::kPending, "pending"),
                    json::EnumWire(MarkerScanState::kComplete, "complete"),
                    json::EnumWire(MarkerScanState::kFailed, "failed"),
                    json::EnumWire(MarkerScanState::kNotApplicable, "not_applicable"));
}

// Why a leftover agent of an earlier daemon run is not yet resolved.
enum class StartupCandidateUnresolvedReason { kPendingMarker = 0, kLegacyUnresolvable = 1, kIdentityUnresolvable = 2 };
// Gives the reason member of UnresolvedStartupCandidate its wire texts, one for each enumerator
// above.
constexpr auto JsonEnum(StartupCandidateUnresolvedReason) {
  return json::Enum("StartupCandidateUnresolvedReason",
                    json::EnumWire(StartupCandidateUnresolvedReason::kPendingMarker, "pending_marker"),
                    json::EnumWire(StartupCandidateUnresolvedReason::kLegacyUnresolvable, "legacy_unresolvable"),
                    json::EnumWire(StartupCandidateUnresolvedReason::kIdentityUnresolvable, "identity_unresolvable"));
}

// One agent the daemon holds live: a hosted agent, a pending launch or an
// attached terminal session (whose activity members are null).
struct LiveAgentInfo {
  std::string id;
  // The LaunchKind member name: "Default", "Review" or "ReviewFlow".
  std::string kind;
  json::DateTimeOffset created_at;
  // This and flow_role recur with the same types in the quarantined, resolved and unresolved
  // records. Each is optional by itself; the record does not demand both or neither.
  std::optional<std::string> flow_run_id;
  std::optional<std::string> flow_role;
  // Null differs from 0: null says that there is no activity value, as for an attached terminal
  // session, while 0 is a sequence number.
  std::optional<uint64_t> activity_seq;
  // Milliseconds, unsigned: a negative difference between two clock readings must be dealt with
  // before it is stored, since -1 would become 18446744073709551615.
  std::optional<uint64_t> idle_for_ms;
  // Three states: null, false and true. Testing the optional itself asks whether a value is
  // present, so one that holds false still counts as true in a condition.
  std::optional<bool> turn_in_flight;
  std::optional<std::string> launch_stage;
  std::optional<std::string> account_directory;
  std::optional<std::string> account_id;
  std::optional<std::string> account_label;

  // Equality covers idle_for_ms too, so two snapshots of an otherwise unchanged agent differ once
  // the idle time moves, for example from 1000 to 2000.
  bool operator==(const LiveAgentInfo&) const = default;
  // The table has to stand after the fields: the initialiser of a static member inside the class
  // body can name only members already declared.
  static constexpr auto kJson = json::ValueRecord(
      "LiveAgentInfo", json::Member("id", &LiveAgentInfo::id), json::Member("kind", &LiveAgentInfo::kind),
      json::Member("created_at", &LiveAgentInfo::created_at),
      json::Member("flow_run_id", &LiveAgentInfo::flow_run_id),
      json::Member("flow_role", &LiveAgentInfo::flow_role),
      json::Member("activity_seq", &LiveAgentInfo::activity_seq),
      json::Member("idle_for_ms", &LiveAgentInfo::idle_for_ms),
      json::Member("turn_in_flight", &LiveAgentInfo::turn_in_flight),
      json::Member("launch_stage", &LiveAgentInfo::launch_stage),
      json::Member("account_directory", &LiveAgentInfo::account_directory),
      json::Member("account_id", &LiveAgentInfo::account_id),
      json::Member("account_label", &LiveAgentInfo::account_label));
};

// An agent whose process outlived its teardown and is retried by the
// heartbeat.
struct QuarantinedAgentInfo {
  // The five fields here match those of the same names in LiveAgentInfo; activity, launch stage
  // and account are not carried over when an agent moves to this roster.
  std::string id;
  std::string kind;
  json::DateTimeOffset created_at;
  std::optional<std::string> flow_run_id;
  std::optional<std::string> flow_role;

  bool operator==(const QuarantinedAgentInfo&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "QuarantinedAgentInfo", json::Member("id", &QuarantinedAgentInfo::id),
      json::Member("kind", &QuarantinedAgentInfo::kind), json::Member("created_at", &QuarantinedAgentInfo::created_at),
      json::Member("flow_run_id", &QuarantinedAgentInfo::flow_run_id),
      json::Member("flow_role", &QuarantinedAgentInfo::flow_role));
};

// A leftover agent of an earlier run whose process is gone, reported until
// the server acknowledges it.
struct ResolvedStartupCandidate {
  // Has the type of highest_resolution_generation in the two reports, but cannot be null: an unset
  // generation is 0 here, whereas the reports can tell null from 0.
  int64_t generation = 0;
  std::string agent_id;
  // Kept apart from the epoch of the enclosing registration or status report. Both are strings, so
  // the compiler does not catch one being stored in place of the other.
  std::string old_epoch;
  std::optional<std::string> flow_run_id;
  std::optional<std::string> flow_role;

  bool operator==(const ResolvedStartupCandidate&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "ResolvedStartupCandidate", json::Member("generation", &ResolvedStartupCandidate::generation),
      json::Member("agent_id", &ResolvedStartupCandidate::agent_id),
      json::Member("old_epoch", &ResolvedStartupCandidate::old_epoch),
      json::Member("flow_run_id", &ResolvedStartupCandidate::flow_run_id),
      json::Member("flow_role", &ResolvedStartupCandidate::flow_role));
};

// A leftover agent of an earlier run that is still open, with the cause. Unlike the resolved
// record it has neither a generation nor an old epoch, so agent_id and the flow members are what
// the two have in common.
struct UnresolvedStartupCandidate {
  std::string agent_id;
  // A builder that has found another cause must set it: a forgotten assignment reports
  // pending_marker and raises no error.
  StartupCandidateUnresolvedReason reason = StartupCandidateUnresolvedReason::kPendingMarker;
  std::optional<std::string> flow_run_id;
  std::optional<std::string> flow_role;

  bool operator==(const UnresolvedStartupCandidate&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "UnresolvedStartupCandidate", json::Member("agent_id", &UnresolvedStartupCandidate::agent_id),
      json::Member("reason", &UnresolvedStartupCandidate::reason),
      json::Member("flow_run_id", &UnresolvedStartupCandidate::flow_run_id),
      json::Member("flow_role", &UnresolvedStartupCandidate::flow_role));
};

// The state of the start-up scan for marker processes.
struct StartupDiscovery {
  MarkerScanState marker_scan_state = MarkerScanState::kPending;
  // Independent of the state beside it: the record allows kFailed with the time of an earlier
  // success, and kFailed with null when there was none.
  std::optional<json::DateTimeOffset> last_successful_scan_at;

  bool operator==(const StartupDiscovery&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "StartupDiscovery", json::Member("marker_scan_state", &StartupDiscovery::marker_scan_state),
      json::Member("last_successful_scan_at", &StartupDiscovery::last_successful_scan_at));
};

// An agent this daemon resumes and so claims from the run that hosted it.
struct ResumingAgentClaim {
  std::string agent_id;
  // Never null when the daemon writes it: "" when the ledger names no
  // earlier instance.
  std::string predecessor_instance_id;
  // Absence is null here but the empty string in predecessor_instance_id, so the two members need
  // different tests.
  std::optional<std::string> session_id;

  bool operator==(const ResumingAgentClaim&) const = default;
  // Uses Record where the other roster records use ValueRecord. A null does not read into a value
  // record, so the two are not interchangeable.
  static constexpr auto kJson = json::Record(
      "ResumingAgentClaim", json::Member("agent_id", &ResumingAgentClaim::agent_id),
      json::Member("predecessor_instance_id", &ResumingAgentClaim::predecessor_instance_id),
      json::Member("session_id", &ResumingAgentClaim::session_id));
};

// Model choices keyed by vendor id (or by vendor account), keys as held.
using VendorModelMap = json::Map<std::vector<VendorModelOption>>;

// The registration sent once per control hub connection. Fill the constant
// members with DaemonConnectConstants().
struct DaemonConnect {
  std::string name;
  std::string platform;
  std::vector<std::string> repo_paths;
  // DaemonConnectConstants() leaves this at 0, and CapabilitiesUpdateOf() copies that 0 like any
  // other value, so it has to be filled before either record is sent.
  int32_t max_agents = 0;
  // Held separately from live_agents and not derived from it, so code that fills both has to take
  // them from the same agents for the lists to agree.
  std::vector<std::string> live_agent_ids;
  std::optional<std::string> instance_id;
  std::optional<std::string> version;
  // Null and an empty list are different values, and they stay different when
  // CapabilitiesUpdateOf() copies them.
  std::optional<std::vector<std::string>> supported_vendors;
  std::optional<std::string> machine_id;
  std::optional<std::vector<LiveAgentInfo>> live_agents;
  std::optional<std::vector<std::string>> unattended_vendors;
  std::optional<std::vector<QuarantinedAgentInfo>> quarantined;
  std::optional<std::string> epoch;
  std::optional<int64_t> highest_accepted_seq;
  std::optional<int64_t> last_processed_seq;
  std::optional<bool> startup_reap_complete;
  std::optional<std::vector<ResolvedStartupCandidate>> resolved_startup_candidates;
  std::optional<std::vector<UnresolvedStartupCandidate>> unresolved_startup_candidates;
  // Null leaves the discovery state out altogether, while a default StartupDiscovery states that
  // the scan is pending and has not succeeded yet.
  std::optional<StartupDiscovery> startup_discovery;
  std::optional<bool> recordless_survivors_impossible;
  // Like the other supports_ flags it starts false, so a registration built without
  // DaemonConnectConstants() offers none of those features.
  bool supports_sequenced_commands = false;
  std::optional<int64_t> highest_resolution_generation;
  std::optional<std::vector<UnattendedVendorCapability>> unattended_vendor_capabilities;
  std::optional<std::vector<std::string>> acp_preset_vendors;
  // DaemonConnectConstants() sets neither this flag nor supports_raw_input; both stay false unless
  // the caller turns them on.
  bool supports_correlated_status_reports = false;
  std::optional<std::vector<std::string>> permission_mode_vendors;
  // A default-constructed record announces 1, while one from DaemonConnectConstants() announces
  // kEvalProtocolVersion, which is 2.
  int32_t eval_protocol_version = 1;
  std::optional<std::vector<std::string>> pr_review_vendors;
  std::optional<VendorModelMap> vendor_models;
  bool supports_raw_input = false;
  bool supports_branch_base_ref = false;
  std::optional<std::vector<ResumingAgentClaim>> resuming_agents;
  // Null means that no count was given. DaemonStatusReport holds a plain number starting at 0, so
  // moving a value from here to there needs a decision for null.
  std::optional<int32_t> active_count;
  std::optional<int64_t> active_count_version;
  bool supports_abbreviated_sha_base_ref = false;
  // Not a member of DaemonCapabilitiesUpdate, unlike acp_preset_vendors: a changed preset list is
  // not expressed by that update.
  std::optional<std::vector<std::string>> acp_presets;
  bool supports_account_launches = false;
  std::optional<AccountsSnapshotDto> accounts;
  // Has the same type as vendor_models but is keyed by account, so the compiler cannot tell when
  // the two maps are swapped.
  std::optional<VendorModelMap> vendor_models_by_account;
  // A plain list, unlike the other vendor lists here: having no such vendor is expressed by an
  // empty list, as null is not possible.
  std::vector<std::string> headless_vendors;
  bool supports_scratch_workspace = false;
  bool supports_handoff_launch = false;
  bool supports_resume_in_place = false;
  bool supports_deny_message = false;
  bool supports_input_acks = false;
  std::optional<std::vector<std::string>> capabilities;

  bool operator==(const DaemonConnect&) const = default;
  // The table follows the declaration order of the fields. A wire name paired with the wrong field
  // still compiles when the types allow it, and would put one feature's flag under another's name.
  static constexpr auto kJson = json::ValueRecord(
      "DaemonConnect",
      json::Member("name", &DaemonConnect::name),
      json::Member("platform", &DaemonConnect::platform),
      json::Member("repo_paths", &DaemonConnect::repo_paths),
      json::Member("max_agents", &DaemonConnect::max_agents),
      json::Member("live_agent_ids", &DaemonConnect::live_agent_ids),
      json::Member("instance_id", &DaemonConnect::instance_id),
      json::Member("version", &DaemonConnect::version),
      json::Member("supported_vendors", &DaemonConnect::supported_vendors),
      json::Member("machine_id", &DaemonConnect::machine_id),
      json::Member("live_agents", &DaemonConnect::live_agents),
      json::Member("unattended_vendors", &DaemonConnect::unattended_vendors),
      json::Member("quarantined", &DaemonConnect::quarantined),
      json::Member("epoch", &DaemonConnect::epoch),
      json::Member("highest_accepted_seq", &DaemonConnect::highest_accepted_seq),
      json::Member("last_processed_seq", &DaemonConnect::last_processed_seq),
      json::Member("startup_reap_complete", &DaemonConnect::startup_reap_complete),
      json::Member("resolved_startup_candidates", &DaemonConnect::resolved_startup_candidates),
      json::Member("unresolved_startup_candidates", &DaemonConnect::unresolved_startup_candidates),
      json::Member("startup_discovery", &DaemonConnect::startup_discovery),
      json::Member("recordless_survivors_impossible", &DaemonConnect::recordless_survivors_impossible),
      json::Member("supports_sequenced_commands", &DaemonConnect::supports_sequenced_commands),
      json::Member("highest_resolution_generation", &DaemonConnect::highest_resolution_generation),
      json::Member("unattended_vendor_capabilities", &DaemonConnect::unattended_vendor_capabilities),
      json::Member("acp_preset_vendors", &DaemonConnect::acp_preset_vendors),
      json::Member("supports_correlated_status_reports", &DaemonConnect::supports_correlated_status_reports),
      json::Member("permission_mode_vendors", &DaemonConnect::permission_mode_vendors),
      json::Member("eval_protocol_version", &DaemonConnect::eval_protocol_version),
      json::Member("pr_review_vendors", &DaemonConnect::pr_review_vendors),
      json::Member("vendor_models", &DaemonConnect::vendor_models),
      json::Member("supports_raw_input", &DaemonConnect::supports_raw_input),
      json::Member("supports_branch_base_ref", &DaemonConnect::supports_branch_base_ref),
      json::Member("resuming_agents", &DaemonConnect::resuming_agents),
      json::Member("active_count", &DaemonConnect::active_count),
      json::Member("active_count_version", &DaemonConnect::active_count_version),
      json::Member("supports_abbreviated_sha_base_ref", &DaemonConnect::supports_abbreviated_sha_base_ref),
      json::Member("acp_presets", &DaemonConnect::acp_presets),
      json::Member("supports_account_launches", &DaemonConnect::supports_account_launches),
      json::Member("accounts", &DaemonConnect::accounts),
      json::Member("vendor_models_by_account", &DaemonConnect::vendor_models_by_account),
      json::Member("headless_vendors", &DaemonConnect::headless_vendors),
      json::Member("supports_scratch_workspace", &DaemonConnect::supports_scratch_workspace),
      json::Member("supports_handoff_launch", &DaemonConnect::supports_handoff_launch),
      json::Member("supports_resume_in_place", &DaemonConnect::supports_resume_in_place),
      json::Member("supports_deny_message", &DaemonConnect::supports_deny_message),
      json::Member("supports_input_acks", &DaemonConnect::supports_input_acks),
      json::Member("capabilities", &DaemonConnect::capabilities));
};

// The registration as the daemon sends it before the per-connection values
// are filled: the feature flags it always offers, evaluation protocol 2 and
// the ACP presets it knows.
DaemonConnect DaemonConnectConstants();

// The daemon's named protocol capabilities, in order: "steering/1" when
// terminal sessions may be steered, "compact/1" when compaction is handled.
// None rather than an empty list.
std::optional<std::vector<std::string>> CapabilityTokens(bool steering_allowed, bool compact_handler);

// The version is part of the token, so a reader that compares whole texts takes steering/1 and
// steering/2 for different capabilities. The view points at a literal, which lives as long as the
// program.
inline constexpr std::string_view kSteeringCapability = "steering/1";
inline constexpr std::string_view kCompactCapability = "compact/1";
// The default of 1 in DaemonConnect is a separate literal: raising this constant changes what
// DaemonConnectConstants() announces, but not that default.
inline constexpr int32_t kEvalProtocolVersion = 2;

// The daemon's state between registrations. Note the order of the two
// sequence members, the reverse of DaemonConnect's.
struct DaemonStatusReport {
  int32_t active_count = 0;
  // This roster and the next cannot be null: a daemon without agents reports empty lists, whereas
  // DaemonConnect can also leave its rosters out.
  std::vector<LiveAgentInfo> live_agents;
  std::vector<QuarantinedAgentInfo> quarantined;
  std::optional<std::string> epoch;
  // Both sequence members are optional int64_t, so positional values in DaemonConnect's order
  // would compile and be swapped: 9 accepted and 7 processed would be reported as 9 processed and
  // 7 accepted. Assign them by name.
  std::optional<int64_t> last_processed_seq;
  std::optional<int64_t> highest_accepted_seq;
  std::optional<bool> startup_reap_complete;
  std::optional<std::vector<ResolvedStartupCandidate>> resolved_startup_candidates;
  std::optional<std::vector<UnresolvedStartupCandidate>> unresolved_startup_candidates;
  std::optional<StartupDiscovery> startup_discovery;
  std::optional<int64_t> highest_resolution_generation;
  // DaemonConnect has no such member, so a registration does not carry the inventory.
  std::optional<HarnessInventory> harness_inventory;
  // The nonce of the request this report answers; null otherwise.
  std::optional<std::string> echo_nonce;
  // Setting active_count does not advance this; code that fills the report has to supply both.
  std::optional<int64_t> active_count_version;
  std::optional<std::vector<ResumingAgentClaim>> resuming_agents;

  bool operator==(const DaemonStatusReport&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "DaemonStatusReport", json::Member("active_count", &DaemonStatusReport::active_count),
      json::Member("live_agents", &DaemonStatusReport::live_agents),
      json::Member("quarantined", &DaemonStatusReport::quarantined),
      json::Member("epoch", &DaemonStatusReport::epoch),
      json::Member("last_processed_seq", &DaemonStatusReport::last_processed_seq),
      json::Member("highest_accepted_seq", &DaemonStatusReport::highest_accepted_seq),
      json::Member("startup_reap_complete", &DaemonStatusReport::startup_reap_complete),
      json::Member("resolved_startup_candidates", &DaemonStatusReport::resolved_startup_candidates),
      json::Member("unresolved_startup_candidates", &DaemonStatusReport::unresolved_startup_candidates),
      json::Member("startup_discovery", &DaemonStatusReport::startup_discovery),
      json::Member("highest_resolution_generation", &DaemonStatusReport::highest_resolution_generation),
      json::Member("harness_inventory", &DaemonStatusReport::harness_inventory),
      json::Member("echo_nonce", &DaemonStatusReport::echo_nonce),
      json::Member("active_count_version", &DaemonStatusReport::active_count_version),
      json::Member("resuming_agents", &DaemonStatusReport::resuming_agents));
};

// The argument of the server's correlated status request. A value record:
// a null argument does not read, and so gets no report.
struct StatusReportRequest {
  // A request with a null nonce is a different case from a null argument: the record itself is
  // present. The type is that of echo_nonce in DaemonStatusReport, so the value can be returned
  // unchanged.
  std::optional<std::string> nonce;

  bool operator==(const StatusReportRequest&) const = default;
  static constexpr auto kJson =
      json::ValueRecord("StatusReportRequest", json::Member("nonce", &StatusReportRequest::nonce));
};

// The capability part of DaemonConnect, sent without registering again;
// each member as in DaemonConnect at the moment it is built.
struct DaemonCapabilitiesUpdate {
  // The supports_ flags, acp_presets and accounts are not part of this record. A new capability
  // needs a field and a table entry both here and in DaemonConnect, and a line in
  // CapabilitiesUpdateOf().
  int32_t max_agents = 0;
  std::optional<std::vector<std::string>> supported_vendors;
  std::optional<std::vector<std::string>> unattended_vendors;
  std::optional<std::vector<UnattendedVendorCapability>> unattended_vendor_capabilities;
  std::optional<std::vector<std::string>> acp_preset_vendors;
  std::optional<std::vector<std::string>> permission_mode_vendors;
  std::optional<std::vector<std::string>> pr_review_vendors;
  std::optional<VendorModelMap> vendor_models;
  std::optional<VendorModelMap> vendor_models_by_account;
  std::vector<std::string> headless_vendors;
  std::optional<std::vector<std::string>> capabilities;

  bool operator==(const DaemonCapabilitiesUpdate&) const = default;
  static constexpr auto kJson = json::Record(
      "DaemonCapabilitiesUpdate", json::Member("max_agents", &DaemonCapabilitiesUpdate::max_agents),
      json::Member("supported_vendors", &DaemonCapabilitiesUpdate::supported_vendors),
      json::Member("unattended_vendors", &DaemonCapabilitiesUpdate::unattended_vendors),
      json::Member("unattended_vendor_capabilities", &DaemonCapabilitiesUpdate::unattended_vendor_capabilities),
      json::Member("acp_preset_vendors", &DaemonCapabilitiesUpdate::acp_preset_vendors),
      json::Member("permission_mode_vendors", &DaemonCapabilitiesUpdate::permission_mode_vendors),
      json::Member("pr_review_vendors", &DaemonCapabilitiesUpdate::pr_review_vendors),
      json::Member("vendor_models", &DaemonCapabilitiesUpdate::vendor_models),
      json::Member("vendor_models_by_account", &DaemonCapabilitiesUpdate::vendor_models_by_account),
      json::Member("headless_vendors", &DaemonCapabilitiesUpdate::headless_vendors),
      json::Member("capabilities", &DaemonCapabilitiesUpdate::capabilities));
};

// The capability part of a registration.
DaemonCapabilitiesUpdate CapabilitiesUpdateOf(const DaemonConnect& connect);

// The server's answer to a capabilities update. Read it as
// std::optional<DaemonCapabilitiesUpdateResponse>: a null result, like
// `applied` false or missing, means the daemon registers again.
struct DaemonCapabilitiesUpdateResponse {
  // With the optional wrapper a caller has to test both levels: has_value() alone would take an
  // answer of applied false for a success.
  bool applied = false;

  bool operator==(const DaemonCapabilitiesUpdateResponse&) const = default;
  static constexpr auto kJson = json::Record("DaemonCapabilitiesUpdateResponse",
                                             json::Member("applied", &DaemonCapabilitiesUpdateResponse::applied));
};

}  // namespace drav
