#pragma once

// The server's order to launch one hosted agent, with its nested blocks, the
// classification of its sequencing members, and the posture it asks for.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/contracts/handoff_records.h"
#include "core/json/json.h"

namespace drav {

enum class LaunchKind { kDefault = 0, kReview = 1, kReviewFlow = 2 };
constexpr auto JsonEnum(LaunchKind) {
  return json::Enum("LaunchKind", json::EnumName(LaunchKind::kDefault, "Default"),
                    json::EnumName(LaunchKind::kReview, "Review"),
                    json::EnumName(LaunchKind::kReviewFlow, "ReviewFlow"));
}

// The pull request of a review launch.
struct ReviewLaunchInfo {
  std::optional<std::string> owner;
  std::optional<std::string> repo;
  int32_t pr_number = 0;

  bool operator==(const ReviewLaunchInfo&) const = default;
  static constexpr auto kJson =
      json::ValueRecord("ReviewLaunchInfo", json::Member("owner", &ReviewLaunchInfo::owner),
                        json::Member("repo", &ReviewLaunchInfo::repo), json::Member("pr_number", &ReviewLaunchInfo::pr_number));
};

// What an unattended review-flow reviewer must prove before it starts.
struct ReviewerCertificationRequirement {
  std::optional<std::string> vendor;
  std::optional<std::string> allowed_cli_ranges;
  std::optional<std::string> required_launcher_policy_version;
  std::optional<std::string> revision;
  std::optional<std::string> expected_daemon_connection_id;
  std::optional<std::string> expected_cli_version;

  bool operator==(const ReviewerCertificationRequirement&) const = default;
  static constexpr auto kJson = json::Record(
      "ReviewerCertificationRequirement", json::Member("vendor", &ReviewerCertificationRequirement::vendor),
      json::Member("allowed_cli_ranges", &ReviewerCertificationRequirement::allowed_cli_ranges),
      json::Member("required_launcher_policy_version",
                   &ReviewerCertificationRequirement::required_launcher_policy_version),
      json::Member("revision", &ReviewerCertificationRequirement::revision),
      json::Member("expected_daemon_connection_id", &ReviewerCertificationRequirement::expected_daemon_connection_id),
      json::Member("expected_cli_version", &ReviewerCertificationRequirement::expected_cli_version));
};

// A reviewer model the server pinned; its launch model replaces the
// command's model.
struct ExplicitReviewerModelLaunch {
  std::optional<std::string> launch_attempt_id;
  std::optional<std::string> launch_model;
  std::optional<std::string> policy_version;
  std::optional<std::string> equivalence_key;
  int32_t report_protocol_version = 1;

  bool operator==(const ExplicitReviewerModelLaunch&) const = default;
  static constexpr auto kJson = json::Record(
      "ExplicitReviewerModelLaunch", json::Member("launch_attempt_id", &ExplicitReviewerModelLaunch::launch_attempt_id),
      json::Member("launch_model", &ExplicitReviewerModelLaunch::launch_model),
      json::Member("policy_version", &ExplicitReviewerModelLaunch::policy_version),
      json::Member("equivalence_key", &ExplicitReviewerModelLaunch::equivalence_key),
      json::Member("report_protocol_version", &ExplicitReviewerModelLaunch::report_protocol_version));
};

// The Codex sandbox and approval posture asked for one launch.
struct CodexLaunchPosture {
  std::optional<std::string> sandbox;
  std::optional<std::string> approval;
  std::optional<std::string> approvals_reviewer;

  bool operator==(const CodexLaunchPosture&) const = default;
  static constexpr auto kJson = json::Record(
      "CodexLaunchPosture", json::Member("sandbox", &CodexLaunchPosture::sandbox),
      json::Member("approval", &CodexLaunchPosture::approval),
      json::Member("approvals_reviewer", &CodexLaunchPosture::approvals_reviewer).OmitWhenNull());
};

// Which of the sequencing members (epoch, seq, command id) a launch carries.
enum class LaunchSequencing { kNone, kComplete, kPartial };

// The refusal of a launch that carries only some sequencing members, or a
// sequenced one that arrives before there is a lane to run it on.
inline constexpr char kMalformedSequencedLaunch[] = "Malformed sequenced launch: partial Epoch/Seq/CommandId";

// The posture a launch asks for, taken apart from the command so that the
// launch-consent gate judges every server-chosen setting in one place.
struct RequestedPosture {
  LaunchKind kind = LaunchKind::kDefault;
  std::optional<std::string> vendor;
  std::optional<std::string> repo_path;
  std::optional<std::string> permission_mode;
  std::optional<std::string> acp_permission_preset;
  std::optional<CodexLaunchPosture> codex_posture;
  std::optional<std::string> requester_user_id;
  std::optional<bool> requester_is_owner;
  std::optional<std::string> requester_display;

  // The agent would act without asking anyone: Claude Code's
  // "bypassPermissions", the ACP preset "auto", or Codex never asking while
  // its sandbox is "danger-full-access".
  bool BypassesApprovals() const;

  bool operator==(const RequestedPosture&) const = default;
};

// The order to launch one agent. Every member is written, nulls included;
// an absent member reads as its zero value.
struct LaunchAgentCommand {
  std::optional<std::string> agent_id;
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> repo_path;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::vector<std::string>> attachment_ids;
  std::optional<std::string> vendor;
  LaunchKind kind = LaunchKind::kDefault;
  std::optional<ReviewLaunchInfo> review;
  std::optional<std::string> base_ref;
  std::optional<std::vector<std::string>> mcp_allowlist;
  bool borrowed = false;
  std::optional<std::string> borrow_cwd;
  std::optional<std::string> flow_run_id;
  std::optional<std::string> flow_role;
  std::optional<std::string> epoch;
  std::optional<int64_t> seq;  // null and absent alike; 0 is present
  std::optional<std::string> command_id;
  std::optional<ReviewerCertificationRequirement> reviewer_certification;
  std::optional<ExplicitReviewerModelLaunch> explicit_reviewer_model;
  std::optional<CodexLaunchPosture> codex_posture;
  std::optional<std::string> requester_user_id;
  std::optional<bool> requester_is_owner;
  std::optional<int32_t> inactivity_bound_seconds;
  std::optional<std::string> requester_display;
  std::optional<std::string> acp_permission_preset;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> permission_mode;
  std::optional<std::string> title;
  bool title_derived = false;
  std::optional<std::string> account_id;
  std::optional<std::string> expected_runtime_transport;
  bool scratch_workspace = false;
  std::optional<HandoffLaunch> handoff;
  std::optional<json::Guid> launch_dispatch_id;
  std::optional<ResumeInPlaceLaunch> resume_in_place;

  LaunchSequencing Sequencing() const;
  RequestedPosture Posture() const;

  bool operator==(const LaunchAgentCommand&) const = default;
  static constexpr auto kJson = json::ValueRecord(
      "LaunchAgentCommand", json::Member("agent_id", &LaunchAgentCommand::agent_id),
      json::Member("prompt", &LaunchAgentCommand::prompt), json::Member("model", &LaunchAgentCommand::model),
      json::Member("effort", &LaunchAgentCommand::effort), json::Member("repo_path", &LaunchAgentCommand::repo_path),
      json::Member("tools", &LaunchAgentCommand::tools),
      json::Member("attachment_ids", &LaunchAgentCommand::attachment_ids),
      json::Member("vendor", &LaunchAgentCommand::vendor), json::Member("kind", &LaunchAgentCommand::kind),
      json::Member("review", &LaunchAgentCommand::review), json::Member("base_ref", &LaunchAgentCommand::base_ref),
      json::Member("mcp_allowlist", &LaunchAgentCommand::mcp_allowlist),
      json::Member("borrowed", &LaunchAgentCommand::borrowed),
      json::Member("borrow_cwd", &LaunchAgentCommand::borrow_cwd),
      json::Member("flow_run_id", &LaunchAgentCommand::flow_run_id),
      json::Member("flow_role", &LaunchAgentCommand::flow_role), json::Member("epoch", &LaunchAgentCommand::epoch),
      json::Member("seq", &LaunchAgentCommand::seq), json::Member("command_id", &LaunchAgentCommand::command_id),
      json::Member("reviewer_certification", &LaunchAgentCommand::reviewer_certification),
      json::Member("explicit_reviewer_model", &LaunchAgentCommand::explicit_reviewer_model),
      json::Member("codex_posture", &LaunchAgentCommand::codex_posture),
      json::Member("requester_user_id", &LaunchAgentCommand::requester_user_id),
      json::Member("requester_is_owner", &LaunchAgentCommand::requester_is_owner),
      json::Member("inactivity_bound_seconds", &LaunchAgentCommand::inactivity_bound_seconds),
      json::Member("requester_display", &LaunchAgentCommand::requester_display),
      json::Member("acp_permission_preset", &LaunchAgentCommand::acp_permission_preset),
      json::Member("resume_session_id", &LaunchAgentCommand::resume_session_id),
      json::Member("permission_mode", &LaunchAgentCommand::permission_mode),
      json::Member("title", &LaunchAgentCommand::title), json::Member("title_derived", &LaunchAgentCommand::title_derived),
      json::Member("account_id", &LaunchAgentCommand::account_id),
      json::Member("expected_runtime_transport", &LaunchAgentCommand::expected_runtime_transport),
      json::Member("scratch_workspace", &LaunchAgentCommand::scratch_workspace),
      json::Member("handoff", &LaunchAgentCommand::handoff),
      json::Member("launch_dispatch_id", &LaunchAgentCommand::launch_dispatch_id),
      json::Member("resume_in_place", &LaunchAgentCommand::resume_in_place));
};

}  // namespace drav
