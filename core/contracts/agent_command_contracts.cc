// Instantiates the codec for the agent command and acknowledgement records,
// and holds their small pure rules.

#include <string>
#include <string_view>

#include "core/base/ascii_text.h"
#include "core/contracts/agent_control_records.h"
#include "core/contracts/agent_pid_record.h"
#include "core/contracts/agent_report_records.h"
#include "core/contracts/command_ack_records.h"
#include "core/contracts/input_handover_records.h"
#include "core/contracts/launch_command_records.h"
#include "core/contracts/policy_records.h"
#include "core/json/codec.h"

namespace drav {

namespace {

template <class T>
Result<std::string> WrapRunEvent(std::string_view event_type, const T& event) {
  auto data = json::Write(event, json::ContextOptions());
  if (!data) return data.error();
  std::string body;
  body.reserve(data->size() + event_type.size() + 32);
  body.append(R"({"event_type":")").append(event_type).append(R"(","data":)").append(*data).append("}");
  return body;
}

}  // namespace

std::optional<std::string> AgentStopReason(std::optional<std::string_view> reap_verdict,
                                           std::optional<std::string_view> stop_code,
                                           std::optional<std::string_view> end_reason) {
  if (reap_verdict) {
    std::string_view code = TrimAscii(reap_verdict->substr(0, reap_verdict->find(':')));
    if (!code.empty()) return std::string(code);
  }
  if (stop_code && !stop_code->empty()) return std::string(*stop_code);
  if (!end_reason || end_reason->empty() || *end_reason == "agent_exited") return std::nullopt;
  return std::string(*end_reason);
}

std::string EarlyExitLaunchFailureReason(std::optional<int32_t> exit_code) {
  if (exit_code && *exit_code != 0) return "Process exited immediately (exit code " + std::to_string(*exit_code) + ")";
  return "Process exited before establishing a session";
}

std::optional<Error> AgentPidRecord::Validate(std::string_view path) const {
  auto fail = [&](std::string_view code, std::string what) {
    Error error = Error::Make(code, "AgentPidRecordStore: record " + std::string(path) + " has " + what +
                                        "; quarantining as .corrupt");
    error.subject = std::string(path);
    return std::optional<Error>(std::move(error));
  };
  if (agent_id.empty()) return fail("no_agent_id", "no agent id");
  if (!start_identity) return fail("null_start_identity", "a null start_identity");
  const auto kind_value = static_cast<int64_t>(identity_kind);
  if (identity_kind != PidIdentityKind::kPresent && identity_kind != PidIdentityKind::kIdentityUnavailable) {
    return fail("unknown_identity_kind", "an unknown identity_kind (" + std::to_string(kind_value) + ")");
  }
  if ((identity_kind == PidIdentityKind::kPresent) == start_identity->empty()) {
    std::string kind_name = identity_kind == PidIdentityKind::kPresent ? "Present" : "IdentityUnavailable";
    return fail("inconsistent_identity", "an inconsistent identity_kind/start_identity combination (" + kind_name +
                                             ", token length " + std::to_string(start_identity->size()) + ")");
  }
  return std::nullopt;
}

Result<AgentPidRecord> ReadAgentPidRecord(std::string_view text, std::string_view path) {
  auto record = json::Read<AgentPidRecord>(text);
  if (!record) {
    Error error = Error::Make("unparseable", "AgentPidRecordStore: unparseable record " + std::string(path) +
                                                 "; quarantining as .corrupt");
    error.subject = std::string(path);
    return error;
  }
  if (auto fault = record->Validate(path)) return std::move(*fault);
  return record;
}

Result<std::string> WriteRunEvent(const AgentRunStarted& event) { return WrapRunEvent("AgentRunStarted", event); }
Result<std::string> WriteRunEvent(const AgentRunStopped& event) { return WrapRunEvent("AgentRunStopped", event); }
Result<std::string> WriteRunEvent(const AgentRunHeartbeat& event) { return WrapRunEvent("AgentRunHeartbeat", event); }
Result<std::string> WriteRunEvent(const PolicyDecisionEventV1& event) {
  return WrapRunEvent("PolicyDecisionEventV1", event);
}
Result<std::string> WriteRunEvent(const PolicySnapshotUploadV1& event) {
  return WrapRunEvent("PolicySnapshotUploadV1", event);
}

std::string RejectionReasonToken(CommandRejectedReason reason) {
  // The enumeration's own writer decides the name, so the token can never
  // drift from what "reason" carries in a rejection.
  std::string text = json::Write(reason).value();
  return text.substr(1, text.size() - 2);
}

LaunchSequencing LaunchAgentCommand::Sequencing() const {
  const int present = int{epoch.has_value()} + int{seq.has_value()} + int{command_id.has_value()};
  if (present == 0) return LaunchSequencing::kNone;
  return present == 3 ? LaunchSequencing::kComplete : LaunchSequencing::kPartial;
}

RequestedPosture LaunchAgentCommand::Posture() const {
  return {.kind = kind,
          .vendor = vendor,
          .repo_path = repo_path,
          .permission_mode = permission_mode,
          .acp_permission_preset = acp_permission_preset,
          .codex_posture = codex_posture,
          .requester_user_id = requester_user_id,
          .requester_is_owner = requester_is_owner,
          .requester_display = requester_display};
}

bool RequestedPosture::BypassesApprovals() const {
  if (permission_mode == "bypassPermissions") return true;
  if (acp_permission_preset == "auto") return true;
  return codex_posture && codex_posture->approval == "never" && codex_posture->sandbox == "danger-full-access";
}

bool ReportInputLinkRequest::IsSendable() const {
  return dispatch_id != json::Guid{} && row_uuid != json::Guid{} && json::Guid::Parse(session_id).has_value();
}

bool ReportInputUnconfirmedRequest::IsValidReason(std::string_view reason) {
  if (reason.empty() || reason.size() > 100) return false;
  for (char c : reason) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

ServerViewResize ResizeTerminalCommand::Action() const {
  auto in_range = [](int32_t cells) { return cells >= 1 && cells <= 65535; };
  if (in_range(cols) && in_range(rows)) return ServerViewResize::kSet;
  if (cols == 0 && rows == 0) return ServerViewResize::kClear;
  return ServerViewResize::kIgnore;
}

std::optional<json::Guid> CompactAgentCommand::DedupKey() const {
  if (dispatch_id == json::Guid{}) return std::nullopt;
  return dispatch_id;
}

}  // namespace drav

DRAV_JSON_INSTANTIATE(CommandAckState)
DRAV_JSON_INSTANTIATE(CommandOutcomeKind)
DRAV_JSON_INSTANTIATE(CommandRejectedReason)
DRAV_JSON_INSTANTIATE(CommandAck)
DRAV_JSON_INSTANTIATE(CommandRejected)
DRAV_JSON_INSTANTIATE(AckProcessedPrefix)
DRAV_JSON_INSTANTIATE(ResolvedCandidateAck)
DRAV_JSON_INSTANTIATE(AckResolvedCandidates)

DRAV_JSON_INSTANTIATE(StopAgentV2)
DRAV_JSON_INSTANTIATE(SendInputCommand)
DRAV_JSON_INSTANTIATE(SendInputAcked)
DRAV_JSON_INSTANTIATE(SendRawInputCommand)
DRAV_JSON_INSTANTIATE(ResizeTerminalCommand)
DRAV_JSON_INSTANTIATE(CompactAgentCommand)

DRAV_JSON_INSTANTIATE(AgentRegistered)
DRAV_JSON_INSTANTIATE(AgentRegisteredResponse)
DRAV_JSON_INSTANTIATE(AgentStatusChanged)
DRAV_JSON_INSTANTIATE(AgentUnregistered)
DRAV_JSON_INSTANTIATE(LaunchFailed)
DRAV_JSON_INSTANTIATE(EndAgentSessionResult)
DRAV_JSON_INSTANTIATE(AgentRunStarted)
DRAV_JSON_INSTANTIATE(AgentRunStopped)
DRAV_JSON_INSTANTIATE(AgentRunHeartbeat)
DRAV_JSON_INSTANTIATE(TerminalOutput)
DRAV_JSON_INSTANTIATE(ReportAgentTerminalDialogArgs)
DRAV_JSON_INSTANTIATE(ReportAgentCommandsArgs)

DRAV_JSON_INSTANTIATE(PidIdentityKind)
DRAV_JSON_INSTANTIATE(AgentPidRecord)

DRAV_JSON_INSTANTIATE(LaunchKind)
DRAV_JSON_INSTANTIATE(ReviewLaunchInfo)
DRAV_JSON_INSTANTIATE(ReviewerCertificationRequirement)
DRAV_JSON_INSTANTIATE(ExplicitReviewerModelLaunch)
DRAV_JSON_INSTANTIATE(CodexLaunchPosture)
DRAV_JSON_INSTANTIATE(LaunchAgentCommand)

DRAV_JSON_INSTANTIATE(ConfirmInputHandoverRequest)
DRAV_JSON_INSTANTIATE(ConfirmInputHandoverResponse)
DRAV_JSON_INSTANTIATE(ReportInputLinkRequest)
DRAV_JSON_INSTANTIATE(ReportInputUnconfirmedRequest)
DRAV_JSON_INSTANTIATE(ParkParticipantOutcome)
