#include "daemon/acp/runtime/acp_reviewer_admission.h"

#include "core/fs/path_text.h"

namespace drav {
namespace {

bool IsGatedReviewerVendor(HarnessId harness) {
  return harness == HarnessId::kKiro || harness == HarnessId::kOpenCode || harness == HarnessId::kGrok ||
         harness == HarnessId::kGemini;
}

}  // namespace

AcpReviewerGateInputs AcpReviewerAdmission::GateInputs() const {
  AcpReviewerGateInputs inputs;
  inputs.consented = settings_.reviewer_consent;
  if (!inputs.consented) return inputs;
  inputs.installed_version = launch_.programs->InstalledVersion(settings_.program);
  inputs.affirmed_version = launch_.reviewer_gates->AffirmedVersion(Vendor());
  return inputs;
}

std::optional<std::string> AcpReviewerAdmission::Refusal(bool* version_unknown) const {
  if (!IsGatedReviewerVendor(descriptor_.Harness())) return std::nullopt;
  const AcpReviewerGateInputs inputs = GateInputs();
  if (version_unknown != nullptr) *version_unknown = inputs.consented && !inputs.installed_version;
  return launch_.reviewer_gates->Refusal(Vendor(), inputs);
}

Result<void> AcpReviewerAdmission::Require(bool is_review_flow) const {
  if (!is_review_flow) return {};
  if (std::optional<std::string> refusal = Refusal()) {
    return Error::Make(ErrorReason::kInvalidOperation, std::move(*refusal));
  }
  return {};
}

std::optional<std::chrono::seconds> AcpReviewerAdmission::LaunchTimeout(const RuntimeStartContext& context) const {
  if (!context.is_review_flow) return std::nullopt;
  if (descriptor_.Harness() == HarnessId::kKiro) {
    return std::chrono::seconds(settings_.kiro_reviewer_launch_timeout_seconds);
  }
  if (descriptor_.Harness() == HarnessId::kOpenCode) {
    return std::chrono::seconds(settings_.open_code_reviewer_launch_timeout_seconds);
  }
  return std::nullopt;
}

std::string AcpReviewerAdmission::LaunchTimeoutHint(const AcpVendorDescriptor& descriptor) {
  if (descriptor.Harness() == HarnessId::kOpenCode) {
    return "An opencode whose credential has expired can wait on an interactive login rather than failing, which is "
           "the shape this bound exists for \xE2\x80\x94 check that the daemon user's opencode is still authenticated "
           "(`opencode auth login`).";
  }
  return "A kiro-cli whose credential has expired stays alive on an interactive browser prompt rather than failing, "
         "which is the shape this bound exists for \xE2\x80\x94 check that the daemon user's kiro-cli is still "
         "authenticated.";
}

AcpUnattendedInteractionPolicy AcpReviewerAdmission::InteractionPolicy(const RuntimeStartContext& context) const {
  if (!context.is_review_flow) return AcpUnattendedInteractionPolicy::kDisabled;
  if (context.is_borrowed_snapshot) return AcpUnattendedInteractionPolicy::kFail;
  return descriptor_.UnattendedInteractionPolicy();
}

void AcpReviewerAdmission::DeleteIsolatedDirectory(const RuntimeStartContext& context) const {
  if (!context.is_review_flow) return;
  const ReviewerHome* home = AcpChildCommandLine::ReviewerHomeOf(Vendor());
  if (home == nullptr || settings_.reviewer_state_directory.empty() || !context.agent_id) return;
  home->Delete(JoinPath(home->Root(settings_.reviewer_state_directory),
                        home->NameFor(AcpChildCommandLine::ReviewerHomeEpoch(settings_), *context.agent_id)),
               settings_.reviewer_state_directory, logger_);
}

}  // namespace drav
