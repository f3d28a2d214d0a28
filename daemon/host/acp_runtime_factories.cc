#include "daemon/host/acp_runtime_factories.h"

#include <array>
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
#include "daemon/config/reviewer_consent.h"
#include "daemon/host/cli_model_lists.h"
#include "daemon/vendors/mistral_vibe/mistral_vibe_model_probe.h"

namespace drav {
namespace {

// The model catalog a vendor's own probe reads, in its probe directory.
using OwnModelsFn = std::shared_ptr<IAcpModelCatalog> (*)(const AcpModelListing& listing, std::string directory);

std::shared_ptr<IAcpModelCatalog> MistralVibeModels(const AcpModelListing& listing, std::string directory) {
  return std::make_shared<MistralVibeModelProbe>(
      listing.executor, listing.harnesses->Of<MistralVibeHarness>().Paths(), std::move(directory), SystemClock(),
      LoggerFactory::Instance().CreateLogger("drav.Vendors.MistralVibeModelProbe"), listing.follow_up);
}

// The configuration's members of one ACP vendor: its program, its model
// setting and its reviewer's launch deadline (none: the launch has none of its
// own); and, for a vendor that neither lists its models from a command nor
// takes those its sessions report, the probe of its own.
struct AcpVendorConfigRow {
  HarnessId harness;
  std::string VendorPrograms::*program;
  std::optional<std::string> VendorPrograms::*model = nullptr;
  int32_t ReviewerSettings::*reviewer_launch_timeout = nullptr;
  OwnModelsFn own_models = nullptr;
};

// In the order of AcpVendorDescriptors::kHarnesses.
constexpr std::array<AcpVendorConfigRow, AcpVendorDescriptors::kHarnesses.size()> kAcpVendorConfig{{
    {.harness = HarnessId::kCursor, .program = &VendorPrograms::cursor_path, .model = &VendorPrograms::cursor_model},
    {.harness = HarnessId::kCopilot, .program = &VendorPrograms::copilot_path},
    {.harness = HarnessId::kKiro,
     .program = &VendorPrograms::kiro_path,
     .model = &VendorPrograms::kiro_model,
     .reviewer_launch_timeout = &ReviewerSettings::kiro_reviewer_launch_timeout_seconds},
    {.harness = HarnessId::kGemini, .program = &VendorPrograms::gemini_path},
    {.harness = HarnessId::kOpenCode,
     .program = &VendorPrograms::open_code_path,
     .model = &VendorPrograms::open_code_model,
     .reviewer_launch_timeout = &ReviewerSettings::open_code_reviewer_launch_timeout_seconds},
    {.harness = HarnessId::kGrok, .program = &VendorPrograms::grok_path},
    {.harness = HarnessId::kMistralVibe,
     .program = &VendorPrograms::mistral_vibe_path,
     .own_models = &MistralVibeModels},
}};

constexpr bool CoversEveryAcpVendor() {
  for (size_t i = 0; i < kAcpVendorConfig.size(); ++i) {
    if (kAcpVendorConfig[i].harness != AcpVendorDescriptors::kHarnesses[i] || kAcpVendorConfig[i].program == nullptr) {
      return false;
    }
  }
  return true;
}
static_assert(CoversEveryAcpVendor(), "one configuration row for each ACP vendor, in registration order");

const AcpVendorConfigRow& VendorConfig(const AcpVendorDescriptor& descriptor) {
  for (const AcpVendorConfigRow& row : kAcpVendorConfig) {
    if (row.harness == descriptor.Harness()) return row;
  }
  // Unreachable: the rows cover every descriptor of the table.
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
  const AcpVendorConfigRow& vendor = VendorConfig(descriptor);
  AcpLaunchSettings settings;
  settings.program = config.programs.*vendor.program;
  if (vendor.model != nullptr) settings.model_override = config.programs.*vendor.model;
  // A vendor whose reviewer is not gated is always consented.
  const GatedReviewer* gated = GatedReviewers::Resolve(HarnessNames::VendorId(vendor.harness));
  settings.reviewer_consent = gated == nullptr || ReviewerGateOn(config, *gated);
  if (vendor.reviewer_launch_timeout != nullptr) {
    settings.reviewer_launch_timeout_seconds = config.reviewers.*vendor.reviewer_launch_timeout;
  }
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
      if (std::optional<Shared<const ICliModelList>> list =
              CliModelListFor(vendor, *listing.harnesses, listing.stopping)) {
        services.models =
            std::make_shared<VendorListedModels>(listing, *list, vendor, state_directory + "/model-probe/" + vendor);
      }
    }
    if (OwnModelsFn own_models = VendorConfig(*descriptor).own_models; own_models && !services.models) {
      services.models = own_models(listing, state_directory + "/model-probe/" + vendor);
    }
    if (!services.models) services.models = std::make_shared<VendorReportedModels>(catalog, vendor);
    factories.push_back(std::make_shared<AcpHostedAgentRuntimeFactory>(
        *descriptor, AcpLaunchSettingsFor(config, *descriptor), parts, std::move(services)));
  }
  return factories;
}

}  // namespace drav
