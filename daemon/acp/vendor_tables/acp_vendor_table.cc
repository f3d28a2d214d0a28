#include "daemon/acp/vendor_tables/acp_vendor_table.h"

#include <stdexcept>
#include <string>

#include "core/harness/vendor_tables/vendor_harnesses.h"
#include "daemon/acp/gemini/gemini_launch_argv.h"
#include "daemon/acp/grok/grok_questions.h"
#include "daemon/acp/grok/grok_reviewer_launch.h"
#include "daemon/acp/grok/grok_session_updates.h"
#include "daemon/acp/grok/grok_tool_admission.h"
#include "daemon/acp/kiro/kiro_reviewer_trust_list.h"
#include "daemon/acp/opencode/opencode_launch_environment.h"

namespace drav {
namespace {

// A row that breaks a rule is a defect of this file: it fails on first use.
AcpVendorDescriptor BuildDescriptorRow(AcpVendorDescriptor::Members members) {
  return AcpVendorDescriptor::Create(std::move(members)).value();
}

// The order in which the server is told the vendors that take a permission
// preset: every ACP vendor, once.
constexpr std::array<HarnessId, AcpVendorDescriptors::kHarnesses.size()> kPresetVendorOrder = {
    HarnessId::kCursor, HarnessId::kCopilot, HarnessId::kKiro,       HarnessId::kOpenCode,
    HarnessId::kGemini, HarnessId::kGrok,    HarnessId::kMistralVibe};

constexpr bool NamesEveryAcpVendorOnce(const std::array<HarnessId, AcpVendorDescriptors::kHarnesses.size()>& order) {
  for (HarnessId harness : AcpVendorDescriptors::kHarnesses) {
    int seen = 0;
    for (HarnessId named : order) seen += named == harness ? 1 : 0;
    if (seen != 1) return false;
  }
  return true;
}
static_assert(NamesEveryAcpVendorOnce(kPresetVendorOrder), "every ACP vendor takes a permission preset, once");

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
      .review_flow_mcp_transport = AcpReviewFlowMcpTransport::kAdditionalConfigFile,
      .supports_reconnect_resume = true,
      .supports_restart_resume = true,
      // VS Code's Copilot shim is not the Copilot CLI.
      .passed_over_program = &CopilotHarness::IsVsCodeShim,
      .reviewer_config_directory = "copilot-reviewers",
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
      .gates_reviewer_version = true,
      .reviewer_home = ReviewerHome::Of(HarnessId::kKiro),
      .aliases_result_channel = true,
      .reviewer_home_variable = "KIRO_HOME",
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
      .gates_reviewer_version = true,
      .reviewer_home = ReviewerHome::Of(HarnessId::kOpenCode),
      // Its reviewer runs with an isolated HOME; the servers it starts get
      // the person's home back.
      .review_servers = &OpenCodeLaunchEnvironment::WithUserHome,
      .reviewer_user_config = &OpenCodeLaunchEnvironment::UserConfig,
      .launch_environment = &OpenCodeLaunchEnvironment::ApplyForLaunch,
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
      .gates_reviewer_version = true,
      .hosted_pid_variable = "DRAV_HOSTED_GROK",
      .launch_environment = &GrokReviewerLaunch::ApplyEnvironment,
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
      .gates_reviewer_version = true,
      .aliases_result_channel = true,
      .review_allowlist = &GeminiLaunchArgv::AdmitReviewServers,
      .argv_check = &GeminiLaunchArgv::AssertCanonical,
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

const AcpVendorDescriptor& AcpVendorDescriptors::Of(HarnessId harness) {
  switch (harness) {
    case HarnessId::kCursor:
      return Cursor();
    case HarnessId::kCopilot:
      return Copilot();
    case HarnessId::kKiro:
      return Kiro();
    case HarnessId::kGemini:
      return Gemini();
    case HarnessId::kOpenCode:
      return OpenCode();
    case HarnessId::kGrok:
      return Grok();
    case HarnessId::kMistralVibe:
      return MistralVibe();
    default:
      break;
  }
  throw std::out_of_range("no ACP descriptor for " + std::string(HarnessNames::VendorId(harness)));
}

std::vector<const AcpVendorDescriptor*> AcpVendorDescriptors::RegistrationOrder() {
  std::vector<const AcpVendorDescriptor*> order;
  order.reserve(kHarnesses.size());
  for (HarnessId harness : kHarnesses) order.push_back(&Of(harness));
  return order;
}

const std::vector<std::string>& AcpPermissionPresets::Vendors() {
  static const std::vector<std::string> vendors = [] {
    std::vector<std::string> ids;
    for (HarnessId harness : kPresetVendorOrder) ids.emplace_back(HarnessNames::VendorId(harness));
    return ids;
  }();
  return vendors;
}

}  // namespace drav
