#include "daemon/host/acp_runtime_factories.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/harness/harness_registry.h"
#include "core/harness/vendor_tables/vendor_harnesses.h"
#include "daemon/acp/acp_model_selection.h"
#include "daemon/acp/runtime/acp_hosted_runtime.h"
#include "daemon/acp/vendor_tables/acp_vendor_table.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/cli_model_lists.h"
#include "daemon/vendors/mistral_vibe/mistral_vibe_model_probe.h"

namespace drav {
namespace {

// The configuration's members of one vendor: its program, its model
// setting and its reviewer gate (vendors without a gate are always
// consented).
struct AcpVendorConfig {
  const std::string* program;
  const std::optional<std::string>* model = nullptr;
  const bool* reviewer_gate = nullptr;
};

AcpVendorConfig VendorConfig(const DaemonConfig& config, const AcpVendorDescriptor& descriptor) {
  if (&descriptor == &AcpVendorDescriptors::Cursor())
    return {&config.programs.cursor_path, &config.programs.cursor_model};
  if (&descriptor == &AcpVendorDescriptors::Copilot()) return {&config.programs.copilot_path};
  if (&descriptor == &AcpVendorDescriptors::Kiro()) {
    return {&config.programs.kiro_path, &config.programs.kiro_model, &config.reviewers.kiro_reviewer_gate};
  }
  if (&descriptor == &AcpVendorDescriptors::Gemini())
    return {&config.programs.gemini_path, nullptr, &config.reviewers.gemini_reviewer_gate};
  if (&descriptor == &AcpVendorDescriptors::OpenCode()) {
    return {&config.programs.open_code_path, &config.programs.open_code_model,
            &config.reviewers.open_code_reviewer_gate};
  }
  if (&descriptor == &AcpVendorDescriptors::Grok())
    return {&config.programs.grok_path, nullptr, &config.reviewers.grok_reviewer_gate};
  if (&descriptor == &AcpVendorDescriptors::MistralVibe()) return {&config.programs.mistral_vibe_path};
  throw std::logic_error("no configuration for ACP vendor " + std::string(descriptor.Vendor()));
}

// The vendor's catalog is the list its sessions last reported: read for the
// advertised models, written when a session reports a different one.
class VendorReportedModels final : public IAcpModelCatalog {
 public:
  VendorReportedModels(std::shared_ptr<const ReportedModelCatalog> catalog, std::string vendor)
      : catalog_(std::move(catalog)), vendor_(std::move(vendor)) {}

  boost::asio::awaitable<std::optional<ModelCatalog>> ProbeAsync(std::optional<std::string>, CancelToken) override {
    co_return catalog_->Read(vendor_).value_or(ModelCatalog{});
  }
  std::vector<std::string> FingerprintPaths() const override { return {catalog_->PathFor(vendor_)}; }
  Result<bool> RecordReported(const std::vector<AcpSessionModel>& models) override {
    std::vector<AvailableModelDto> reported;
    reported.reserve(models.size());
    for (const AcpSessionModel& model : models) reported.push_back(AvailableModelDto{model.id, model.name});
    return catalog_->Record(vendor_, reported);
  }

 private:
  std::shared_ptr<const ReportedModelCatalog> catalog_;
  const std::string vendor_;
};

// The vendor's catalog is what its listing command prints, run in its own
// probe directory; its list's files fingerprint it.
class VendorListedModels final : public IAcpModelCatalog {
 public:
  VendorListedModels(const AcpModelListing& listing, Shared<const ICliModelList> list, std::string vendor,
                     std::string probe_directory)
      : probe_(listing.probe),
        follow_up_(listing.follow_up),
        list_(std::move(list)),
        vendor_(std::move(vendor)),
        probe_directory_(std::move(probe_directory)) {}

  boost::asio::awaitable<std::optional<ModelCatalog>> ProbeAsync(std::optional<std::string> program,
                                                                 CancelToken cancel) override {
    if (!program) co_return std::nullopt;
    CliModelListRequest request{
        .vendor = vendor_, .program = std::move(*program), .list = list_, .probe_directory = probe_directory_};
    std::function<void()> still_stuck = [&follow_up = follow_up_, vendor = vendor_] { follow_up.ProbeAgain(vendor); };
    co_return co_await probe_->RunAsync(std::move(request), std::move(cancel), std::move(still_stuck));
  }
  std::vector<std::string> FingerprintPaths() const override { return list_->FingerprintPaths(); }
  // The listing is the catalog: what sessions report is not kept.
  Result<bool> RecordReported(const std::vector<AcpSessionModel>&) override { return false; }

 private:
  Shared<CliModelListProbe> probe_;
  IModelProbeFollowUp& follow_up_;
  Shared<const ICliModelList> list_;
  const std::string vendor_;
  const std::string probe_directory_;
};

}  // namespace

AcpLaunchSettings AcpLaunchSettingsFor(const DaemonConfig& config, const AcpVendorDescriptor& descriptor) {
  const AcpVendorConfig vendor = VendorConfig(config, descriptor);
  AcpLaunchSettings settings;
  settings.program = *vendor.program;
  if (vendor.model != nullptr) settings.model_override = *vendor.model;
  settings.reviewer_consent = vendor.reviewer_gate == nullptr || *vendor.reviewer_gate;
  settings.kiro_reviewer_launch_timeout_seconds = config.reviewers.kiro_reviewer_launch_timeout_seconds;
  settings.open_code_reviewer_launch_timeout_seconds = config.reviewers.open_code_reviewer_launch_timeout_seconds;
  settings.debug_frames = config.acp.debug_frames;
  settings.acp_reconnect = config.acp.acp_reconnect;
  settings.daemon_epoch = config.hub.daemon_epoch;
  settings.reviewer_state_directory = config.paths.store->StateDirectory(config.hub.name);
  if (config.paths.home.has_value()) settings.home = config.paths.home->path;
  return settings;
}

RuntimeFactoryList BuildAcpRuntimeFactories(const DaemonConfig& config, AcpFactoryParts parts,
                                            AcpFactoryServices shared, const AcpModelListing& listing) {
  // Cursor and OpenCode list their models from a command, in
  // <state>/model-probe/<vendor>; Mistral Vibe's probe asks its program for
  // a session's models, in <state>/model-probe/mistral-vibe; the others
  // advertise the models their sessions reported, kept under the daemon's
  // state directory.
  const std::string state_directory = config.paths.store->StateDirectory(config.hub.name);
  auto catalog = std::make_shared<ReportedModelCatalog>(state_directory + "/reported-models");
  RuntimeFactoryList factories;
  for (const AcpVendorDescriptor* descriptor : AcpVendorDescriptors::RegistrationOrder()) {
    AcpFactoryServices services = shared;
    const std::string vendor(descriptor->Vendor());
    if (!services.models) {
      if (std::optional<Shared<const ICliModelList>> list = CliModelListFor(vendor, *listing.harnesses)) {
        services.models =
            std::make_shared<VendorListedModels>(listing, *list, vendor, state_directory + "/model-probe/" + vendor);
      }
    }
    if (descriptor == &AcpVendorDescriptors::MistralVibe() && !services.models) {
      services.models = std::make_shared<MistralVibeModelProbe>(
          listing.executor, listing.harnesses->Of<MistralVibeHarness>().Paths(),
          state_directory + "/model-probe/" + vendor, SystemClock(),
          LoggerFactory::Instance().CreateLogger("drav.Vendors.MistralVibeModelProbe"), listing.follow_up);
    }
    if (!services.models) services.models = std::make_shared<VendorReportedModels>(catalog, vendor);
    factories.push_back(std::make_shared<AcpHostedAgentRuntimeFactory>(
        *descriptor, AcpLaunchSettingsFor(config, *descriptor), parts, std::move(services)));
  }
  return factories;
}

}  // namespace drav
