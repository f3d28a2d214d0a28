#include "daemon/acp/vendor_tables/acp_vendor_table.h"

#include "daemon/acp/grok/grok_questions.h"
#include "daemon/acp/grok/grok_reviewer_launch.h"
#include "daemon/acp/grok/grok_session_updates.h"
#include "daemon/acp/grok/grok_tool_admission.h"
#include "daemon/acp/kiro/kiro_reviewer_trust_list.h"

namespace drav {
namespace {

// A row that breaks a rule is a defect of this file: it fails on first use.
AcpVendorDescriptor BuildDescriptorRow(AcpVendorDescriptor::Members members) {
  return AcpVendorDescriptor::Create(std::move(members)).value();
}

}  // namespace

const AcpVendorDescriptor& AcpVendorDescriptors::Cursor() {
  static const AcpVendorDescriptor row = BuildDescriptorRow({
      .harness = HarnessId::kCursor,
      .argv = {"acp"},
      .unattended_trust_argv = {"--force", "--approve-mcps", "--trust"},
      .supports_unattended = true,
      .unattended_interaction_policy = AcpUnattendedInteractionPolicy::kFail,
      .model_hook = AcpModelHook::kConfigOption,
      .supports_mcp_servers = true,
      .supports_borrowed_review_flow = true,
      .borrowed_review_containment = AcpBorrowedReviewContainment::kIndependentSnapshot,
      .supports_reconnect_resume = true,
      .supports_restart_resume = true,
  });
  return row;
}

const AcpVendorDescriptor& AcpVendorDescriptors::Copilot() {
  static const AcpVendorDescriptor row = BuildDescriptorRow({
      .harness = HarnessId::kCopilot,
      .argv = {"--acp", "--stdio"},
      .unattended_trust_argv = {"--allow-all-tools", "--no-ask-user", "--no-custom-instructions",
                                "--disable-builtin-mcps"},
      .supports_unattended = true,
      .unattended_interaction_policy = AcpUnattendedInteractionPolicy::kAutoApprove,
      .model_hook = AcpModelHook::kConfigOption,
      .review_flow_mcp_transport = AcpReviewFlowMcpTransport::kCopilotAdditionalConfig,
      .supports_reconnect_resume = true,
      .supports_restart_resume = true,
  });
  return row;
}

const AcpVendorDescriptor& AcpVendorDescriptors::Kiro() {
  static const AcpVendorDescriptor row = BuildDescriptorRow({
      .harness = HarnessId::kKiro,
      .argv = {"acp"},
      .unattended_trust_argv_builder = &KiroReviewerTrustList::BuildArgv,
      .supports_unattended = true,
      .unattended_interaction_policy = AcpUnattendedInteractionPolicy::kAllowlistedAutoApprove,
      .model_hook = AcpModelHook::kSetModel,
      .supports_mcp_servers = true,
      .review_flow_mcp_transport = AcpReviewFlowMcpTransport::kSessionNew,
      .tool_admitter =
          UnattendedToolAdmitter{&KiroReviewerTrustList::AdmittedFor, &UnattendedToolAdmission::IsAdmitted},
  });
  return row;
}

const AcpVendorDescriptor& AcpVendorDescriptors::OpenCode() {
  static const AcpVendorDescriptor row = BuildDescriptorRow({
      .harness = HarnessId::kOpenCode,
      .argv = {"acp"},
      .supports_unattended = true,
      .unattended_interaction_policy = AcpUnattendedInteractionPolicy::kFail,
      .model_hook = AcpModelHook::kConfigOption,
      .supports_mcp_servers = true,
      .review_flow_mcp_transport = AcpReviewFlowMcpTransport::kSessionNew,
      .supports_restart_resume = true,
  });
  return row;
}

const AcpVendorDescriptor& AcpVendorDescriptors::Grok() {
  static const AcpVendorDescriptor row = BuildDescriptorRow({
      .harness = HarnessId::kGrok,
      .argv = {"agent", "--no-leader", "stdio"},
      .supports_unattended = true,
      .unattended_interaction_policy = AcpUnattendedInteractionPolicy::kAllowlistedAutoApprove,
      .model_hook = AcpModelHook::kConfigOption,
      .supports_mcp_servers = true,
      .injects_drav_mcp_servers = true,
      .review_flow_mcp_transport = AcpReviewFlowMcpTransport::kSessionNew,
      .session_new_meta = &GrokReviewerLaunch::SessionNewMeta,
      .tool_admitter = UnattendedToolAdmitter{&GrokToolAdmission::AdmittedFor, &GrokToolAdmission::IsAdmitted},
      .turn_usage_reader = &GrokTurnUsage::Read,
      .subagent_reader = &GrokSubagentSignals::Read,
      .question_protocol = &GrokQuestions::Protocol(),
      // Another program named `grok` (an npm package) prints a version but
      // has no ACP agent, and its launch fails on the first option.
      .launch_help = AcpLaunchHelp{.argv = {"agent", "--help"}, .required = {"--no-leader"}},
  });
  return row;
}

const AcpVendorDescriptor& AcpVendorDescriptors::Gemini() {
  static const AcpVendorDescriptor row = BuildDescriptorRow({
      .harness = HarnessId::kGemini,
      .argv = {"--experimental-acp", "--skip-trust", "--allowed-mcp-server-names",
               std::string(LaunchIdentity::kUnmatchableMcpPlaceholder)},
      .unattended_trust_argv = {"--approval-mode", "yolo"},
      .supports_unattended = true,
      .unattended_interaction_policy = AcpUnattendedInteractionPolicy::kFail,
      .model_hook = std::nullopt,  // it takes no change of model
      .supports_mcp_servers = true,
      .supports_reconnect_resume = true,
  });
  return row;
}

const AcpVendorDescriptor& AcpVendorDescriptors::MistralVibe() {
  static const AcpVendorDescriptor row = BuildDescriptorRow({
      .harness = HarnessId::kMistralVibe,
      .model_hook = AcpModelHook::kConfigOption,
      .supports_mcp_servers = true,
      .supports_reconnect_resume = true,
      .supports_restart_resume = true,
      .completes_permission_tool_call = true,
  });
  return row;
}

std::vector<const AcpVendorDescriptor*> AcpVendorDescriptors::RegistrationOrder() {
  return {&Cursor(), &Copilot(), &Kiro(), &Gemini(), &OpenCode(), &Grok(), &MistralVibe()};
}

}  // namespace drav
