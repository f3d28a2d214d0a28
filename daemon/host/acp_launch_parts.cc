#include "daemon/host/acp_launch_parts.h"

#include <utility>

#include "core/config/binary_probe.h"
#include "core/contracts/vendor_facts.h"
#include "daemon/acp/grok/grok_reviewer_launch.h"
#include "daemon/acp/opencode/opencode_launch_environment.h"
#include "daemon/config/daemon_config.h"
#include "daemon/config/reviewer_consent.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "daemon/vendors/probing/cli_version_probe.h"
#include "daemon/vendors/reviewer_version_gates.h"

namespace drav {

std::optional<std::string> PipelineLaunchSite::WorktreePath(const RuntimeStartContext& context) const {
  return LaunchPipeline::WorktreePathOf(context);
}

ProbedPrograms::ProbedPrograms(std::shared_ptr<const BinaryProbe> probe) : probe_(std::move(probe)) {
  if (!probe_) {
    probe_ = std::make_shared<const BinaryProbe>(SearchPath::Probe(SearchPath::FromProcessEnvironment()));
  }
}

std::optional<std::string> ProbedPrograms::Resolve(std::string_view program) const { return probe_->Resolve(program); }

std::optional<std::string> ProbedPrograms::Resolve(std::string_view program, const BinaryProbe::Skip& skip) const {
  return probe_->Resolve(program, skip);
}

std::optional<std::string> ProbedPrograms::InstalledVersion(std::string_view program) const {
  std::optional<std::string> resolved = probe_->Resolve(program);
  return resolved ? ProbeCliVersionForLaunch(*resolved) : std::nullopt;
}

std::optional<std::string> StoredReviewerGates::AffirmedVersion(std::string_view vendor) const {
  return ReviewerVersionStore::For(state_directory_, vendor).Affirmed();
}

std::optional<std::string> StoredReviewerGates::Refusal(std::string_view vendor,
                                                        const AcpReviewerGateInputs& inputs) const {
  return AcpGatedReviewerRefusal(vendor, inputs.consented, inputs.installed_version, inputs.affirmed_version);
}

namespace {

Result<void> GrokEnvironment(EnvironmentMap& environment, const AcpVendorEnvironmentInputs& inputs) {
  if (!inputs.is_review_flow) return {};
  for (const auto& [name, value] : GrokReviewerLaunch::kReviewerEnvironment) {
    environment[std::string(name)] = std::string(value);
  }
  return {};
}

Result<void> OpenCodeEnvironment(EnvironmentMap& environment, const AcpVendorEnvironmentInputs& inputs) {
  OpenCodeLaunchEnvironment::Apply(environment);
  if (!inputs.is_review_flow) return {};
  if (inputs.open_code_dirs == nullptr || inputs.open_code_user_config == nullptr) {
    return Error::Make(ErrorReason::kInvalidOperation,
                       "An OpenCode reviewer launch needs its isolated directories and the user's configuration.");
  }
  static const std::vector<AcpMcpServerSpec> kNoServers;
  return OpenCodeLaunchEnvironment::ApplyReviewer(
      environment, *inputs.open_code_dirs, *inputs.open_code_user_config,
      inputs.review_servers != nullptr ? *inputs.review_servers : kNoServers, inputs.home);
}

// The ACP vendors that set launch variables of their own.
struct OwnLaunchEnvironment {
  HarnessId harness;
  Result<void> (*apply)(EnvironmentMap& environment, const AcpVendorEnvironmentInputs& inputs);
};
constexpr OwnLaunchEnvironment kOwnLaunchEnvironments[] = {{HarnessId::kGrok, &GrokEnvironment},
                                                           {HarnessId::kOpenCode, &OpenCodeEnvironment}};

}  // namespace

Result<void> AcpVendorLaunchEnvironment::Apply(EnvironmentMap& environment,
                                               const AcpVendorEnvironmentInputs& inputs) const {
  const std::optional<HarnessId> id = HarnessNames::From(inputs.vendor);
  for (const OwnLaunchEnvironment& own : kOwnLaunchEnvironments) {
    if (id == own.harness) return own.apply(environment, inputs);
  }
  return {};
}

AcpLaunchParts DaemonAcpLaunchParts(std::shared_ptr<const BinaryProbe> probe, std::string state_directory) {
  return AcpLaunchParts{.site = MakeShared<PipelineLaunchSite>(),
                        .programs = MakeShared<ProbedPrograms>(std::move(probe)),
                        .reviewer_gates = MakeShared<StoredReviewerGates>(std::move(state_directory)),
                        .vendor_environment = MakeShared<AcpVendorLaunchEnvironment>()};
}

AcpLaunchParts DaemonAcpLaunchParts(const DaemonConfig& config) {
  return DaemonAcpLaunchParts(config.paths.binaries.has_value() ? *config.paths.binaries : nullptr,
                              config.paths.store->StateDirectory(config.hub.name));
}

}  // namespace drav
