#include "daemon/acp/acp_vendor_descriptors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>


namespace drav {
namespace {

Error RowRefused(std::string_view member, std::string message) {
  Error error = Error::Make(ErrorReason::kArgument, std::move(message));
  error.subject = std::string(member);
  return error;
}

std::string DescriptorHookText(const void* fn, std::string_view type) { return fn != nullptr ? std::string(type) : ""; }

}  // namespace

std::string_view AcpReviewFlowMcpTransportName(AcpReviewFlowMcpTransport transport) {
  switch (transport) {
    case AcpReviewFlowMcpTransport::kDefault: return "Default";
    case AcpReviewFlowMcpTransport::kUnsupported: return "Unsupported";
    case AcpReviewFlowMcpTransport::kSessionNew: return "SessionNew";
    // The text the descriptor has always been described by.
    case AcpReviewFlowMcpTransport::kAdditionalConfigFile: return "CopilotAdditionalConfig";
  }
  return "Default";
}

std::string_view AcpBorrowedReviewContainmentName(AcpBorrowedReviewContainment containment) {
  switch (containment) {
    case AcpBorrowedReviewContainment::kNone: return "None";
    case AcpBorrowedReviewContainment::kNativeToolClamp: return "NativeToolClamp";
    case AcpBorrowedReviewContainment::kIndependentSnapshot: return "IndependentSnapshot";
  }
  return "None";
}

Result<AcpVendorDescriptor> AcpVendorDescriptor::Create(Members m) {
  using Policy = AcpUnattendedInteractionPolicy;
  const std::string vendor(HarnessNames::VendorId(m.harness));
  const std::string tail = " (vendor: " + vendor + ").";
  if (!m.supports_unattended && !m.unattended_trust_argv.empty()) {
    return RowRefused("UnattendedTrustArgv",
                      "UnattendedTrustArgv must be empty when SupportsUnattended is false (vendor: " + vendor + ").");
  }
  if (!m.supports_unattended && m.unattended_trust_argv_builder != nullptr) {
    return RowRefused("UnattendedTrustArgvBuilder", "UnattendedTrustArgvBuilder must be null when SupportsUnattended "
                                                    "is false (vendor: " + vendor + ").");
  }
  if (m.unattended_trust_argv_builder != nullptr && !m.unattended_trust_argv.empty()) {
    return RowRefused("UnattendedTrustArgvBuilder",
                      "UnattendedTrustArgvBuilder and a non-empty UnattendedTrustArgv are mutually exclusive" + tail);
  }
  if (m.supports_borrowed_review_flow && !m.supports_unattended) {
    return RowRefused("SupportsBorrowedReviewFlow", "SupportsBorrowedReviewFlow requires SupportsUnattended" + tail);
  }
  if (m.supports_borrowed_review_flow && m.borrowed_review_containment == AcpBorrowedReviewContainment::kNone) {
    return RowRefused("BorrowedReviewContainment",
                      "SupportsBorrowedReviewFlow requires an explicit borrowed-checkout containment boundary" + tail);
  }
  if (m.supports_unattended && m.unattended_interaction_policy == Policy::kDisabled) {
    return RowRefused("UnattendedInteractionPolicy",
                      "UnattendedInteractionPolicy must be explicit when SupportsUnattended is true" + tail);
  }
  if (!m.supports_unattended && m.unattended_interaction_policy != Policy::kDisabled) {
    return RowRefused("UnattendedInteractionPolicy",
                      "UnattendedInteractionPolicy must be Disabled when SupportsUnattended is false" + tail);
  }
  if (m.unattended_interaction_policy == Policy::kAllowlistedAutoApprove && !m.tool_admitter) {
    return RowRefused("ToolAdmitter", "AllowlistedAutoApprove requires a ToolAdmitter" + tail);
  }
  if (m.review_flow_mcp_transport == AcpReviewFlowMcpTransport::kDefault) {
    m.review_flow_mcp_transport =
        m.supports_mcp_servers ? AcpReviewFlowMcpTransport::kSessionNew : AcpReviewFlowMcpTransport::kUnsupported;
  }
  if (m.review_flow_mcp_transport == AcpReviewFlowMcpTransport::kSessionNew && !m.supports_mcp_servers) {
    return RowRefused("ReviewFlowMcpTransport", "SessionNew requires SupportsMcpServers" + tail);
  }
  const bool config_file = m.review_flow_mcp_transport == AcpReviewFlowMcpTransport::kAdditionalConfigFile;
  if (config_file && m.reviewer_config_directory.empty()) {
    return RowRefused("ReviewerConfigDirectory", "AdditionalConfigFile requires a ReviewerConfigDirectory" + tail);
  }
  if (!config_file && !m.reviewer_config_directory.empty()) {
    return RowRefused("ReviewerConfigDirectory",
                      "ReviewerConfigDirectory requires the AdditionalConfigFile transport" + tail);
  }
  if (m.injects_drav_mcp_servers && !m.supports_mcp_servers) {
    return RowRefused("InjectsDravMcpServers", "InjectsDravMcpServers requires SupportsMcpServers" + tail);
  }
  return AcpVendorDescriptor(std::move(m));
}

bool AcpVendorDescriptor::operator==(const AcpVendorDescriptor& o) const {
  const Members& a = m_;
  const Members& b = o.m_;
  return a.harness == b.harness && a.argv == b.argv && a.unattended_trust_argv == b.unattended_trust_argv &&
         a.unattended_trust_argv_builder == b.unattended_trust_argv_builder &&
         a.supports_unattended == b.supports_unattended &&
         a.unattended_interaction_policy == b.unattended_interaction_policy && a.model_hook == b.model_hook &&
         a.supports_mcp_servers == b.supports_mcp_servers && a.injects_drav_mcp_servers == b.injects_drav_mcp_servers &&
         a.review_flow_mcp_transport == b.review_flow_mcp_transport &&
         a.supports_borrowed_review_flow == b.supports_borrowed_review_flow &&
         a.borrowed_review_containment == b.borrowed_review_containment &&
         a.supports_reconnect_resume == b.supports_reconnect_resume &&
         a.supports_restart_resume == b.supports_restart_resume && a.session_new_meta == b.session_new_meta &&
         a.tool_admitter == b.tool_admitter && a.turn_usage_reader == b.turn_usage_reader &&
         a.subagent_reader == b.subagent_reader && a.question_protocol == b.question_protocol &&
         a.completes_permission_tool_call == b.completes_permission_tool_call && a.launch_help == b.launch_help &&
         a.gates_reviewer_version == b.gates_reviewer_version &&
         a.reviewer_home == b.reviewer_home && a.passed_over_program == b.passed_over_program &&
         a.review_servers == b.review_servers && a.aliases_result_channel == b.aliases_result_channel &&
         a.review_allowlist == b.review_allowlist && a.argv_check == b.argv_check &&
         a.reviewer_home_variable == b.reviewer_home_variable && a.hosted_pid_variable == b.hosted_pid_variable &&
         a.reviewer_user_config == b.reviewer_user_config && a.launch_environment == b.launch_environment &&
         a.reviewer_config_directory == b.reviewer_config_directory;
}

std::string ToString(const AcpVendorDescriptor& d) {
  const auto selector = [](std::optional<AcpModelHook> hook) -> std::string_view {
    if (!hook) return "NoOpModelSelector";
    switch (*hook) {
      case AcpModelHook::kSetModel:
        return "SetModelSelector";
      case AcpModelHook::kConfigOption:
        return "ConfigOptionModelSelector";
    }
    return "NoOpModelSelector";
  };
  return fmt::format(
      "AcpVendorDescriptor {{ Harness = {}, Vendor = {}, Argv = [{}], UnattendedTrustArgv = [{}], "
      "UnattendedTrustArgvBuilder = {}, SupportsUnattended = {}, UnattendedInteractionPolicy = {}, ModelSelector = {}, "
      "SupportsMcpServers = {}, InjectsDravMcpServers = {}, ReviewFlowMcpTransport = {}, SupportsBorrowedReviewFlow = "
      "{}, BorrowedReviewContainment = {}, SupportsReconnectResume = {}, SupportsRestartResume = {}, SessionNewMeta = "
      "{}, ToolAdmitter = {}, TurnUsageReader = {}, SubagentReader = {}, QuestionProtocol = {}, "
      "CompletesPermissionToolCall = {} }}",
      HarnessRow(d.Harness()).enum_name, d.Vendor(), fmt::join(d.Argv(), ", "),
      fmt::join(d.UnattendedTrustArgv(), ", "),
      DescriptorHookText(reinterpret_cast<const void*>(d.UnattendedTrustArgvBuilder()), "TrustArgvBuilder"),
      d.SupportsUnattended(), AcpUnattendedInteractionPolicyName(d.UnattendedInteractionPolicy()),
      selector(d.ModelHook()), d.SupportsMcpServers(), d.InjectsDravMcpServers(),
      AcpReviewFlowMcpTransportName(d.ReviewFlowMcpTransport()), d.SupportsBorrowedReviewFlow(),
      AcpBorrowedReviewContainmentName(d.BorrowedReviewContainment()), d.SupportsReconnectResume(),
      d.SupportsRestartResume(),
      DescriptorHookText(reinterpret_cast<const void*>(d.SessionNewMeta()), "SessionNewMeta"),
      d.ToolAdmitter() ? "UnattendedToolAdmitter" : "",
      DescriptorHookText(reinterpret_cast<const void*>(d.TurnUsageReader()), "TurnUsageReader"),
      DescriptorHookText(reinterpret_cast<const void*>(d.SubagentReader()), "SubagentReader"),
      d.QuestionProtocol() != nullptr ? "AcpQuestionProtocol" : "", d.CompletesPermissionToolCall());
}

}  // namespace drav
