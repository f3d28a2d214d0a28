/*
 * Answers a factory's questions about one vendor's unattended reviewers from the settings, launch
 * parts and descriptor it refers to, and keeps no state of its own. GateInputs feeds Refusal, and
 * Require turns that refusal into an error; the methods that take a start context leave launches
 * outside a review flow alone.
 */
#include "daemon/acp/runtime/acp_reviewer_admission.h"

#include "core/fs/path_text.h"
#include "daemon/acp/vendor_tables/acp_vendor_notes.h"

namespace drav {

AcpReviewerGateInputs AcpReviewerAdmission::GateInputs() const {
  AcpReviewerGateInputs inputs;
  inputs.consented = settings_.reviewer_consent;
  // Without consent the versions stay empty and the program is not looked up.
  if (!inputs.consented) return inputs;
  inputs.installed_version = launch_.programs->InstalledVersion(settings_.program);
  inputs.affirmed_version = launch_.reviewer_gates->AffirmedVersion(Vendor());
  return inputs;
}

std::optional<std::string> AcpReviewerAdmission::Refusal(bool* version_unknown) const {
  // Returns before `version_unknown` is written, so a caller has to initialize it.
  if (!descriptor_.GatesReviewerVersion()) return std::nullopt;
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
  if (!AcpVendorNotes::ReviewerBoundOf(descriptor_.Vendor())) return std::nullopt;
  return std::chrono::seconds(settings_.reviewer_launch_timeout_seconds);
}

std::string AcpReviewerAdmission::LaunchTimeoutHint(const AcpVendorDescriptor& descriptor) {
  const std::optional<AcpReviewerBound> bound = AcpVendorNotes::ReviewerBoundOf(descriptor.Vendor());
  return bound ? std::string(bound->launch_hint) : std::string();
}

AcpUnattendedInteractionPolicy AcpReviewerAdmission::InteractionPolicy(const RuntimeStartContext& context) const {
  if (!context.is_review_flow) return AcpUnattendedInteractionPolicy::kDisabled;
  // A borrowed snapshot overrides the vendor's own policy.
  if (context.is_borrowed_snapshot) return AcpUnattendedInteractionPolicy::kFail;
  return descriptor_.UnattendedInteractionPolicy();
}

void AcpReviewerAdmission::DeleteIsolatedDirectory(const RuntimeStartContext& context) const {
  if (!context.is_review_flow) return;
  const ReviewerHome* home = AcpChildCommandLine::ReviewerHomeOf(Vendor());
  // State directory and agent id both go into the path; without either, no single reviewer's
  // directory can be named, so nothing is deleted.
  if (home == nullptr || settings_.reviewer_state_directory.empty() || !context.agent_id) return;
  home->Delete(JoinPath(home->Root(settings_.reviewer_state_directory),
                        home->NameFor(AcpChildCommandLine::ReviewerHomeEpoch(settings_), *context.agent_id)),
               settings_.reviewer_state_directory, logger_);
}

}  // namespace drav
