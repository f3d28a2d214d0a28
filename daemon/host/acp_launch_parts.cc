/*
 * Answers what an ACP launch asks of the daemon: the directory to run in, the programs and their
 * versions, the reviewer gates and the vendor's variables. The factories at the end assemble the
 * four parts, and the one that takes a configuration only picks out its values and hands over to
 * the other. Only the probe, the stop token and the state directory are kept between calls;
 * versions and refusals are worked out afresh each time.
 */
#include "daemon/host/acp_launch_parts.h"

#include <chrono>
#include <utility>

#include "core/config/binary_probe.h"
#include "core/contracts/vendor_facts.h"
#include "daemon/acp/vendor_tables/acp_vendor_table.h"
#include "daemon/config/daemon_config.h"
#include "daemon/config/reviewer_consent.h"
#include "daemon/host/debug_tick.h"
#include "daemon/orchestrator/launch/launch_pipeline.h"
#include "daemon/vendors/probing/cli_version_probe.h"
#include "daemon/vendors/probing/vendor_version_resolver.h"
#include "daemon/vendors/reviewer_version_gates.h"

namespace drav {

std::optional<std::string> PipelineLaunchSite::WorktreePath(const RuntimeStartContext& context) const {
  return LaunchPipeline::WorktreePathOf(context);
}

ProbedPrograms::ProbedPrograms(std::shared_ptr<const BinaryProbe> probe, CancelToken stopping)
    : probe_(std::move(probe)), stopping_(std::move(stopping)) {
  // A null probe is replaced here, so the lookups below call through probe_ unchecked.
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
  // A program that does not resolve gives no version, and nothing is run for it.
  if (!resolved) return std::nullopt;
  // As long as the installed version is waited for wherever it is read
  // (VendorVersionResolver): the real OpenCode, asked under load, printed its
  // version and was still running at 3 s, and its reviewer was refused. A
  // debug build's tests hold a program for as long as they need.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      DebugTick("DRAV_DEBUG_LAUNCH_VERSION_PROBE_MS", VendorVersionResolver::kExitLimit));
  // Asks the resolved path, not the bare name, so the version belongs to the very file the lookup
  // found.
  return ProbeCliVersion(*resolved, 1, limit, stopping_);
}

std::optional<std::string> StoredReviewerGates::AffirmedVersion(std::string_view vendor) const {
  return ReviewerVersionStore::For(state_directory_, vendor).Affirmed();
}

// Decides from the inputs alone. The state directory is not read here, so the caller must already
// have put the affirmed version into them.
std::optional<std::string> StoredReviewerGates::Refusal(std::string_view vendor,
                                                        const AcpReviewerGateInputs& inputs) const {
  return AcpGatedReviewerRefusal(vendor, inputs.consented, inputs.installed_version, inputs.affirmed_version);
}

Result<void> AcpVendorLaunchEnvironment::Apply(EnvironmentMap& environment,
                                               const AcpVendorEnvironmentInputs& inputs) const {
  for (const AcpVendorDescriptor* descriptor : AcpVendorDescriptors::RegistrationOrder()) {
    // A descriptor of the right vendor without a launch function is passed over like one of
    // another vendor.
    if (descriptor->Vendor() != inputs.vendor || descriptor->LaunchEnvironment() == nullptr) continue;
    // The first match settles the outcome, and its error goes back unchanged.
    return descriptor->LaunchEnvironment()(environment, inputs);
  }
  // A vendor with nothing to set is a success that leaves the environment untouched.
  return {};
}

AcpLaunchParts DaemonAcpLaunchParts(std::shared_ptr<const BinaryProbe> probe, std::string state_directory,
                                    CancelToken stopping) {
  return AcpLaunchParts{.site = MakeShared<PipelineLaunchSite>(),
                        .programs = MakeShared<ProbedPrograms>(std::move(probe), std::move(stopping)),
                        .reviewer_gates = MakeShared<StoredReviewerGates>(std::move(state_directory)),
                        .vendor_environment = MakeShared<AcpVendorLaunchEnvironment>()};
}

AcpLaunchParts DaemonAcpLaunchParts(const DaemonConfig& config, CancelToken stopping) {
  // A configuration without a probe passes null, which the ProbedPrograms constructor fills in.
  // The store has no such fallback and must be set.
  return DaemonAcpLaunchParts(config.paths.binaries.has_value() ? *config.paths.binaries : nullptr,
                              config.paths.store->StateDirectory(config.hub.name), std::move(stopping));
}

}  // namespace drav
