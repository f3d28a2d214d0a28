/*
 * Builds the ACP runtime factories from a daemon configuration and checks what each vendor's
 * factory was given. The fixture points the configuration at a scratch directory; a test adjusts
 * it or places fake programs, affirmations or model catalogs there, and then builds the factories.
 * Results are read back through the factories themselves or through AcpLaunchSettingsFor, which
 * yields the per-vendor settings from the same configuration.
 */
#include "daemon/host/acp_runtime_factories.h"
#include "daemon/acp/runtime/kiro/kiro_mcp_surface_monitor.h"
#include "daemon/acp/vendor_tables/acp_vendor_table.h"
#include "daemon/host/acp_launch_parts.h"
#include "daemon/host/acp_launch_wiring.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/config/binary_probe.h"
#include "daemon/acp/acp_model_selection.h"
#include "daemon/config/daemon_config.h"
#include "daemon/config/reviewer_consent.h"
#include "daemon/host/cli_model_lists.h"
#include "recording/redaction/secret_line_redactor.h"
#include "tests/core/async/await_in_test.h"
#include "tests/daemon/vendors/probing/fake_program.h"
#include "tests/support/acp_activity_doubles.h"
#include "tests/support/acp_interaction_doubles.h"
#include "tests/support/acp_launch_doubles.h"
#include "tests/support/model_listing_doubles.h"
#include "tests/support/permission_bridge_doubles.h"
#include "tests/support/policy_judge_doubles.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

using testing_support::WriteFakeProgram;

class AcpRuntimeFactoriesTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    config_.hub.name = "main";
    config_.paths.store = DaemonStore((root_ / "daemons").string());
    config_.paths.home = UserHome{(root_ / "home").string()};
    // The program search covers the scratch bin directory alone, so the results do not depend on
    // what the machine has installed. The directory holds no program until a test writes one into
    // it.
    config_.paths.binaries = std::make_shared<const BinaryProbe>(std::vector<std::string>{(root_ / "bin").string()});
    config_.hub.daemon_epoch = "epoch-7";
  }

  std::string StateDirectory() const { return config_.paths.store->StateDirectory(config_.hub.name); }
  // Builds a new set of parts on each call from the present configuration. A test may replace
  // members of its own copy, as the one with given launch parts does, without touching the
  // fixture.
  AcpFactoryParts Parts() const {
    Shared<testing_support::ScriptedInteractionRoute> route = MakeShared<testing_support::ScriptedInteractionRoute>();
    return AcpFactoryParts{
        .launch = DaemonAcpLaunchParts(config_, CancelToken()),
        .construct_runtime = MakeShared<AcpRuntimeConstructorOf<AcpHostedRuntime>>(),
        .interactions = route,
        .permission_server = route,
        .prompts = testing_support::UnwatchedPromptBroker(lane_io_.get_executor()),
        .decisions = MakeShared<testing_support::RecordedDecisionLog>(),
        .pid_records = MakeShared<AcpReconnectPidRecordSource>(std::nullopt, "d-1", "epoch-7", SystemClock()),
        .activity = MakeShared<AgentClockActivitySource>(),
        .journals = MakeShared<testing_support::ScriptedAcpJournals>(),
        .stderr_redactor = MakeShared<SecretLineRedactor>(),
        .mcp_surface_monitors = MakeShared<KiroMcpSurfaceMonitors>(),
        .policy_judge = MakeShared<testing_support::ScriptedJudgeGateway>(),
        .policy_decisions = MakeShared<testing_support::RecordingPolicyDecisionEvents>(),
        .policy_redactor = MakeShared<SecretLineRedactor>()};
  }
  AcpFactoryServices Services() const { return {}; }

  // Created on first use, since the home and the probe it dereferences are set in SetUp. Later
  // calls reuse the same listing. The catalog test reads `listing_->harnesses()`, so Listing must
  // have been called before that.
  AcpModelListing Listing() {
    if (!listing_) listing_.emplace(lane_io_.get_executor(), *config_.paths.home, *config_.paths.binaries);
    return listing_->Listing();
  }

  // Gives access to the ACP-specific methods. The cast is to a reference, so a factory of another
  // type throws std::bad_cast instead of yielding null.
  static AcpHostedAgentRuntimeFactory& Acp(const std::shared_ptr<IHostedAgentRuntimeFactory>& factory) {
    return dynamic_cast<AcpHostedAgentRuntimeFactory&>(*factory);
  }

  DaemonConfig config_;
  // Mutable because Parts is const and get_executor is not. The tests take its executor but do not
  // run it, so work posted there stays pending.
  mutable boost::asio::io_context lane_io_;
  std::optional<testing_support::TestModelListing> listing_;
};

TEST_F(AcpRuntimeFactoriesTest, OneFactoryPerVendorInRegistrationOrder) {
  const RuntimeFactoryList factories = BuildAcpRuntimeFactories(config_, Parts(), Services(), Listing());
  std::vector<std::string> vendors;
  for (const auto& factory : factories) vendors.push_back(factory->Vendor());
  std::vector<std::string> expected;
  for (const AcpVendorDescriptor* descriptor : AcpVendorDescriptors::RegistrationOrder()) {
    expected.emplace_back(descriptor->Vendor());
  }
  EXPECT_EQ(vendors, expected);
  // The expected list comes from the descriptors' own registration order, so a vendor dropped or
  // moved there would pass the comparison; the fixed count and first name pin it independently.
  EXPECT_EQ(vendors.size(), 7u);
  EXPECT_EQ(vendors.front(), "cursor");
}

TEST_F(AcpRuntimeFactoriesTest, EachVendorTakesItsOwnProgramModelAndGate) {
  config_.programs.cursor_path = "/opt/cursor/agent";
  config_.programs.cursor_model = "m-cursor";
  config_.programs.kiro_model = "m-kiro";
  config_.programs.open_code_model = std::nullopt;
  // Two gates are off and two on, so a value shared by all vendors or fixed in the code shows up.
  // Vendors with no switch here, such as cursor, are expected to have consent.
  config_.reviewers.kiro_reviewer_gate = false;
  config_.reviewers.grok_reviewer_gate = false;
  config_.reviewers.gemini_reviewer_gate = true;
  config_.reviewers.open_code_reviewer_gate = true;
  config_.reviewers.kiro_reviewer_launch_timeout_seconds = 33;
  config_.reviewers.open_code_reviewer_launch_timeout_seconds = 44;
  config_.acp.debug_frames = true;
  config_.acp.acp_reconnect = false;

  struct Case {
    const AcpVendorDescriptor* descriptor;
    std::string program;
    std::optional<std::string> model;
    bool consent;
    int32_t reviewer_launch_timeout;  // 120 where the vendor's reviewer launch has no deadline
  };
  const std::vector<Case> cases = {
      {&AcpVendorDescriptors::Cursor(), "/opt/cursor/agent", "m-cursor", true, 120},
      {&AcpVendorDescriptors::Copilot(), "copilot", std::nullopt, true, 120},
      {&AcpVendorDescriptors::Kiro(), "kiro-cli", "m-kiro", false, 33},
      {&AcpVendorDescriptors::Gemini(), "gemini", std::nullopt, true, 120},
      {&AcpVendorDescriptors::OpenCode(), "opencode", std::nullopt, true, 44},
      {&AcpVendorDescriptors::Grok(), "grok", std::nullopt, false, 120},
      {&AcpVendorDescriptors::MistralVibe(), "vibe-acp", std::nullopt, true, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.descriptor->Vendor()));
    // An unset path falls back to the vendor's plain program name, such as "gemini", and an unset
    // model stays nullopt rather than becoming an empty string.
    const AcpLaunchSettings settings = AcpLaunchSettingsFor(config_, *c.descriptor);
    EXPECT_EQ(settings.program, c.program);
    EXPECT_EQ(settings.model_override, c.model);
    EXPECT_EQ(settings.reviewer_consent, c.consent);
    EXPECT_EQ(settings.reviewer_launch_timeout_seconds, c.reviewer_launch_timeout);
    EXPECT_TRUE(settings.debug_frames);
    EXPECT_FALSE(settings.acp_reconnect);
    EXPECT_EQ(settings.daemon_epoch, "epoch-7");
    EXPECT_EQ(settings.reviewer_state_directory, StateDirectory());
    EXPECT_EQ(settings.home, (root_ / "home").string());
  }
}

// Programs are found on the daemon's own program probe, and a gated
// vendor's reviewer gate reads the installed version from the program and
// the affirmed one from the state directory.
TEST_F(AcpRuntimeFactoriesTest, ProgramsVersionsAndAffirmationsComeFromTheDaemon) {
  const std::string kiro = WriteFakeProgram(root_ / "bin" / "kiro-cli", "echo 'kiro-cli 1.4.0'");
  ASSERT_TRUE(ReviewerVersionStore::For(StateDirectory(), "kiro").Affirm("1.3.0"));

  const RuntimeFactoryList factories = BuildAcpRuntimeFactories(config_, Parts(), Services(), Listing());
  for (const auto& factory : factories) {
    SCOPED_TRACE(factory->Vendor());
    const bool is_kiro = factory->Vendor() == AcpVendorDescriptors::Kiro().Vendor();
    EXPECT_EQ(factory->IsAvailable(), is_kiro) << "only kiro-cli is in the probe's directory";
    if (is_kiro) {
      EXPECT_EQ(Acp(factory).ResolveCli(), kiro);
      // The gate's switch is not set in this test, so true is the configuration's default. The
      // installed version comes from running the fake program, the affirmed one from the store.
      EXPECT_EQ(Acp(factory).Reviewers().GateInputs(), (AcpReviewerGateInputs{true, "1.4.0", "1.3.0"}));
    }
  }

  // Off: neither the program nor the store is asked.
  config_.reviewers.kiro_reviewer_gate = false;
  // The factories are built again after the switch is turned off. The program and the affirmation
  // are still in place, so the two nullopt values come from the switch.
  for (const auto& factory : BuildAcpRuntimeFactories(config_, Parts(), Services(), Listing())) {
    if (factory->Vendor() != AcpVendorDescriptors::Kiro().Vendor()) continue;
    EXPECT_EQ(Acp(factory).Reviewers().GateInputs(), (AcpReviewerGateInputs{false, std::nullopt, std::nullopt}));
  }
}

// The launch parts the composition gives are the ones asked.
TEST_F(AcpRuntimeFactoriesTest, GivenLaunchPartsAreTheOnesAsked) {
  WriteFakeProgram(root_ / "bin" / "kiro-cli", "echo 'kiro-cli 1.4.0'");
  ASSERT_TRUE(ReviewerVersionStore::For(StateDirectory(), "kiro").Affirm("1.3.0"));
  AcpFactoryParts parts = Parts();
  // These values differ from the 1.4.0 and 1.3.0 on disk, so a factory that still used the default
  // parts would report other versions or a path in the scratch directory.
  parts.launch.programs = MakeShared<testing_support::FixedAcpPrograms>("/given/", "9.1");
  parts.launch.reviewer_gates = MakeShared<testing_support::ConsentOnlyReviewerGates>("9.0");
  const RuntimeFactoryList factories = BuildAcpRuntimeFactories(config_, parts, Services(), Listing());
  // The loop below indexes both lists with the same `i`, so their lengths are checked first; the
  // pairing relies on the factories keeping registration order.
  ASSERT_EQ(factories.size(), AcpVendorDescriptors::RegistrationOrder().size());
  for (size_t i = 0; i < factories.size(); ++i) {
    const auto& factory = factories[i];
    SCOPED_TRACE(factory->Vendor());
    const AcpLaunchSettings settings = AcpLaunchSettingsFor(config_, *AcpVendorDescriptors::RegistrationOrder()[i]);
    EXPECT_EQ(Acp(factory).ResolveCli(), "/given/" + settings.program);
    if (factory->Vendor() == AcpVendorDescriptors::Kiro().Vendor()) {
      EXPECT_EQ(Acp(factory).Reviewers().GateInputs(), (AcpReviewerGateInputs{true, "9.1", "9.0"}));
    }
  }
}

// Cursor and OpenCode list their models with their own program (none while
// it is not installed), fingerprinted by their list's files; Mistral Vibe's
// probe is fingerprinted by its own four files. Every other vendor
// advertises the models its sessions last reported,
// kept in "<state>/reported-models/<vendor>.json"; a vendor whose sessions
// reported none advertises none.
TEST_F(AcpRuntimeFactoriesTest, ListingVendorsRunTheirProgramAndTheRestServeTheReportedCatalog) {
  const std::string directory = StateDirectory() + "/reported-models";
  ReportedModelCatalog catalog(directory);
  // The second model has no display name; it comes back labelled with its id, "g-flash".
  ASSERT_TRUE(catalog.Record("kiro", {AvailableModelDto{"g-pro", "Kiro Pro"}, AvailableModelDto{"g-flash", {}}}));
  const RuntimeFactoryList factories = BuildAcpRuntimeFactories(config_, Parts(), Services(), Listing());
  boost::asio::io_context io;
  for (const auto& factory : factories) {
    SCOPED_TRACE(factory->Vendor());
    if (!factory->SupportsModelSelection()) continue;
    // Two levels of optional: the outer one comes from AwaitInTest and is checked before it is
    // dereferenced, the inner one is the probe's own answer. An inner nullopt means no catalog
    // could be had, as with a missing program, while an empty catalog is a valid answer that lists
    // no models.
    std::optional<std::optional<ModelCatalog>> probed =
        testing_support::AwaitInTest(io, factory->ProbeModelsAsync(CancelToken()));
    ASSERT_TRUE(probed.has_value());
    if (factory->Vendor() == "mistral-vibe") {
      // Its probe's files; no program, so no catalog.
      EXPECT_EQ(factory->CatalogFingerprintPaths().size(), 4u);
      EXPECT_EQ(*probed, std::nullopt);
      continue;
    }
    if (factory->Vendor() == "cursor" || factory->Vendor() == "opencode") {
      // The expectation is built by a CliModelListFor lookup over the fixture's harnesses, so it
      // checks that the factory follows the list's files without repeating their names here.
      EXPECT_EQ(factory->CatalogFingerprintPaths(),
                CliModelListFor(factory->Vendor(), listing_->harnesses(), CancelToken()).value()->FingerprintPaths());
      EXPECT_EQ(*probed, std::nullopt);
      continue;
    }
    EXPECT_EQ(factory->CatalogFingerprintPaths(), std::vector<std::string>{catalog.PathFor(factory->Vendor())});
    if (factory->Vendor() == "kiro") {
      EXPECT_EQ(*probed, (ModelCatalog{VendorModelOption{"g-pro", "Kiro Pro"}, VendorModelOption{"g-flash", "g-flash"}}));
    } else {
      EXPECT_EQ(*probed, ModelCatalog{});
    }
  }
}

}  // namespace
}  // namespace drav
