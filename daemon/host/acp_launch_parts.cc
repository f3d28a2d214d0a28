#include "daemon/host/acp_launch_parts.h"

#include <utility>

#include "core/config/binary_probe.h"
#include "core/contracts/vendor_facts.h"
#include "daemon/acp/vendor_tables/acp_vendor_table.h"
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

Result<void> AcpVendorLaunchEnvironment::Apply(EnvironmentMap& environment,
                                               const AcpVendorEnvironmentInputs& inputs) const {
  for (const AcpVendorDescriptor* descriptor : AcpVendorDescriptors::RegistrationOrder()) {
    if (descriptor->Vendor() != inputs.vendor || descriptor->LaunchEnvironment() == nullptr) continue;
    return descriptor->LaunchEnvironment()(environment, inputs);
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
