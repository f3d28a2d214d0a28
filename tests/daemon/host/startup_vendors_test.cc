/*
 * Takes the start-up's vendor decisions through their two stages against fake CLI programs in a
 * scratch directory. Decide runs the first stage, which fills config_ from the programs found;
 * Probe runs the second, which asks them for versions and models and adds the answers to the same
 * config_. Probe therefore follows Decide in a test, with the same factories. Each stage gets its
 * own loop, while the fake clock, the logger and the codex probe count live in the fixture and
 * carry over between calls. The last test skips both stages and commits the codex resolution
 * directly.
 */
#include "daemon/host/startup_vendors.h"

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/orchestrator/reports/capability_refresh.h"
#include "daemon/vendors/probing/startup_reviewer_floors.h"
#include "tests/daemon/vendors/probing/fake_program.h"
#include "tests/support/captured_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::CapturedLog;
using testing_support::FakeTime;
using testing_support::WriteFakeProgram;

// A vendor as the start-up sees it: a name, a program path and a few answers a test can change
// before the stages run. Starting an agent fails, so a decision or probe that tried to start one
// would get an error rather than a session.
class StartupFactory final : public IHostedAgentRuntimeFactory {
 public:
  StartupFactory(std::string vendor, std::string cli_path)
      : vendor_(std::move(vendor)), cli_path_(std::move(cli_path)) {}

  bool available = true;
  bool pr_review = false;
  std::optional<ModelCatalog> catalog;

  std::string Vendor() const override { return vendor_; }
  bool IsAvailable() const override { return available; }
  std::string CliPath() const override { return cli_path_; }
  bool SupportsUnattended() const override { return true; }
  bool SupportsRestartResume() const override { return false; }
  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext&, CancelToken) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "not startable");
  }
  bool SupportsPrReview() const override { return pr_review; }
  using IHostedAgentRuntimeFactory::ProbeModelsAsync;
  asio::awaitable<std::optional<ModelCatalog>> ProbeModelsAsync(CancelToken cancel) override {
    (void)cancel;
    // An unset catalog is the answer of a vendor that lists no models; codex in these tests leaves
    // it so.
    co_return catalog;
  }

 private:
  std::string vendor_;
  std::string cli_path_;
};

// Answers Codex 0.150.0 and counts the probes.
class CountedCodexVersion final : public ICodexVersionSource {
 public:
  // The count belongs to the fixture and is held by reference, which lets a const InstalledVersion
  // raise it and lets a test read it after the source is gone.
  explicit CountedCodexVersion(int& probes) : probes_(probes) {}
  std::optional<std::string> InstalledVersion() const override {
    ++probes_;
    return "0.150.0";
  }

 private:
  int& probes_;
};

class StartupVendorsTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // The probe is given only the scratch bin directory, so CLIs installed on the machine running
    // the tests do not change the results.
    config_.paths.binaries = std::make_shared<const BinaryProbe>(std::vector<std::string>{(root_ / "bin").string()});
    config_.start.profiles = ProfileContext{};
    clock_.park_at_least = std::chrono::seconds(1);
  }

  std::shared_ptr<StartupFactory> Factory(const std::string& vendor, const std::string& version_output) {
    // The text goes between single quotes in the program's shell command, so it must not hold a
    // single quote itself.
    const std::string program = WriteFakeProgram(root_ / "bin" / vendor, "echo '" + version_output + "'");
    return std::make_shared<StartupFactory>(vendor, program);
  }

  // Runs the decisions to the end on a fresh loop; the watch's step after
  // them is returned too.
  void Decide(const RuntimeFactoryList& factories, std::string* last_step = nullptr) {
    asio::io_context io;
    StartupWatch watch(io.get_executor(), logger_, clock_, "finding vendor CLIs");
    std::exception_ptr failure;
    asio::co_spawn(io, DecideStartupVendorsAsync(config_, StartupVendorInputs{factories, nullptr}, watch),
                   [&](std::exception_ptr e, StartupVendorDecisions) {
                     failure = e;
                     // Stopping the loop lets run() return even if other work is still queued on
                     // it; the captured failure is rethrown after that, outside the handler.
                     io.stop();
                   });
    io.run();
    if (failure) std::rethrow_exception(failure);
    // The step is read before Stop, so it is the one the decisions left behind.
    if (last_step) *last_step = watch.CurrentStep();
    watch.Stop();
  }

  // Runs the start-up probes to the end on a fresh loop, the start-up
  // connecting or not; answers how many updates were sent, and keeps what
  // the last one carried.
  int Probe(const RuntimeFactoryList& factories, bool connecting) {
    class Sends final : public ICapabilityAdvertiser {
     public:
      explicit Sends(const DaemonConfig& config, std::optional<UnattendedAdvertisement>& last)
          : config_(config), last_(last) {}
      asio::awaitable<Result<void>> AdvertiseAsync() override {
        ++sent;
        // A copy is kept of what was live at the moment of sending, so that a later change to
        // config_ does not alter what the test compares.
        last_ = *config_.live().Advertisement();
        co_return Result<void>();
      }
      int sent = 0;

     private:
      const DaemonConfig& config_;
      std::optional<UnattendedAdvertisement>& last_;
    } sends(config_, last_sent_);
    asio::io_context io;
    StartupReviewerFloors floors(io.get_executor());
    std::exception_ptr failure;
    asio::co_spawn(io,
                   ProbeStartupVendorsAsync(
                       config_,
                       StartupProbeInputs{.factories = factories,
                                          .state_directory = (root_ / "state").string(),
                                          .codex_version = std::make_shared<CountedCodexVersion>(codex_probes_),
                                          .accounts = nullptr,
                                          .clock = clock_,
                                          .connecting = std::make_shared<bool>(connecting),
                                          .advertiser = sends,
                                          .reviewer_floors = floors,
                                          .stopping = {}},
                       logger_),
                   [&](std::exception_ptr e) {
                     failure = e;
                     // A timer still parked on the loop, such as the catalogs' ceiling, could
                     // otherwise keep run() from returning.
                     io.stop();
                   });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return sends.sent;
  }

  DaemonConfig config_;
  // The coalescing window passes at once; the catalogs' ceiling never does.
  FakeTime clock_;
  std::optional<UnattendedAdvertisement> last_sent_;
  Logger logger_ = LoggerFactory::Instance().CreateLogger("drav.Daemon");
  int codex_probes_ = 0;
};

TEST_F(StartupVendorsTest, DecidesTheVendorSetsAtOnceAndTheRestOnceTheProbesAnswer) {
  CapturedLog log;
  auto claude = Factory("claude", "2.1.0 (Claude Code)");
  claude->pr_review = true;
  claude->catalog = ModelCatalog{{"sonnet", "Sonnet"}, {"opus", "Opus"}};
  auto codex = Factory("codex", "codex-cli 0.150.0");
  auto vibe = Factory("mistral-vibe", "1.0.0");
  auto cursor = Factory("cursor", "1.0.0");
  cursor->available = false;
  // The list is not in name order, while the sets expected below are, so the checks also show that
  // the result does not depend on the order of the factories given.
  const RuntimeFactoryList factories{vibe, cursor, codex, claude};

  // At once: what follows from the programs found, with no program run.
  std::string step;
  Decide(factories, &step);
  EXPECT_EQ(step, "reading the account registry");
  EXPECT_EQ(config_.live().SupportedVendors(), (std::vector<std::string>{"claude", "codex", "mistral-vibe"}));
  EXPECT_EQ(config_.live().PrReviewVendors(), (std::vector<std::string>{"claude"}));
  EXPECT_TRUE(config_.live().UnattendedVendors().empty());
  EXPECT_TRUE(config_.vendors.startup_unattended_classification_pending);
  ASSERT_TRUE(config_.vendors.unattended_vendor_baselines);
  // Three, not four: cursor is unavailable and gets no baseline.
  EXPECT_EQ(config_.vendors.unattended_vendor_baselines->size(), 3u);
  ASSERT_TRUE(config_.vendors.unattended_vendor_baselines->at("claude"));
  EXPECT_EQ(config_.vendors.unattended_vendor_baselines->at("claude")->resolved_path, claude->CliPath());
  // Zero means that no resolution has been committed yet; the probe stage raises it to 1.
  EXPECT_EQ(config_.vendors.codex_resolution.generation, 0);
  EXPECT_FALSE(config_.live().Advertisement()->capabilities);
  EXPECT_FALSE(config_.live().VendorModels());

  // Then the probes, the start-up not yet connecting: the registration
  // carries what they found, so no update is sent.
  EXPECT_EQ(Probe(factories, false), 0);
  // The switch is off and Codex is not app-server by default: no probe.
  EXPECT_EQ(codex_probes_, 0);
  EXPECT_EQ(config_.vendors.codex_resolution.generation, 1);
  EXPECT_FALSE(config_.vendors.codex_resolution.active);
  // mistral-vibe is supported but drops out here, since it has no launcher policy; the log says so
  // instead.
  EXPECT_EQ(config_.live().UnattendedVendors(), (std::vector<std::string>{"claude", "codex"}));
  EXPECT_FALSE(config_.vendors.startup_unattended_classification_pending);
  const auto advertisement = config_.live().Advertisement();
  ASSERT_TRUE(advertisement->capabilities);
  ASSERT_EQ(advertisement->capabilities->size(), 2u);
  // The version is cut out of the program's whole line: "2.1.0 (Claude Code)" gives 2.1.0, and
  // "codex-cli 0.150.0" gives 0.150.0.
  EXPECT_EQ(advertisement->capabilities->at(0).cli_version, "2.1.0");
  EXPECT_EQ(advertisement->capabilities->at(1).cli_version, "0.150.0");
  EXPECT_EQ(advertisement->capabilities->at(1).interactive_transport, "pty");
  EXPECT_EQ(advertisement->codex, config_.vendors.codex_resolution);
  ASSERT_TRUE(config_.live().VendorModels());
  EXPECT_EQ(config_.live().VendorModels()->at("claude").size(), 2u);
  EXPECT_FALSE(config_.live().VendorModels()->contains("codex"));
  ASSERT_TRUE(config_.live().VendorModelsByAccount());
  // The map is present but empty, because the probes ran with no account registry to list accounts
  // from.
  EXPECT_TRUE(config_.live().VendorModelsByAccount()->empty());
  EXPECT_TRUE(log.Contains("claude: 2 models"));
  EXPECT_TRUE(log.Contains("Unattended vendor 'claude': CLI version 2.1.0,"));
  EXPECT_TRUE(log.Contains("Unattended vendor 'codex': CLI version 0.150.0,"));
  EXPECT_TRUE(log.Contains("Vendor 'mistral-vibe' is installed"));
  EXPECT_TRUE(log.Contains("no launcher policy is defined for mistral-vibe"));

  // Once it connects, what the probes found goes out in updates as it
  // answers, the last carrying all of it.
  EXPECT_GE(Probe(factories, true), 1);
  ASSERT_TRUE(last_sent_);
  // The number of updates is left open, as it depends on how the answers fall into windows. What
  // counts is that the last one equals the live state, so nothing found was left unsent.
  EXPECT_EQ(*last_sent_, *config_.live().Advertisement());
  ASSERT_TRUE(last_sent_->capabilities);
  EXPECT_EQ(last_sent_->capabilities->size(), 2u);

  config_.acp.debug_frames = true;
  LogStartupVendorDecisions(logger_, config_, factories);
  EXPECT_TRUE(log.Contains("(looked for 'cursor-agent')"));
  EXPECT_TRUE(log.Contains("DRAV_ACP_DEBUG_FRAMES is enabled"));
}

TEST_F(StartupVendorsTest, AppServerByDefaultProbesCodexOnceAndAdvertisesItsTransport) {
  config_.vendors.codex_app_server_by_default = true;
  // The program answers with an older version; the transport's probe wins.
  auto codex = Factory("codex", "codex-cli 0.100.0");
  Decide({codex});
  Probe({codex}, false);

  // Once in all: the version that goes with the active transport is also the one in the record
  // below, without a second query.
  EXPECT_EQ(codex_probes_, 1);
  EXPECT_TRUE(config_.vendors.codex_resolution.by_default);
  EXPECT_TRUE(config_.vendors.codex_resolution.active);
  const auto advertisement = config_.live().Advertisement();
  ASSERT_TRUE(advertisement->capabilities);
  ASSERT_EQ(advertisement->capabilities->size(), 1u);
  const UnattendedVendorCapability& record = advertisement->capabilities->front();
  EXPECT_EQ(record.cli_version, "0.150.0");
  EXPECT_EQ(record.launcher_policy_version, "codex-appserver-unattended-v2");
  EXPECT_EQ(record.interactive_transport, "app-server");
}

TEST_F(StartupVendorsTest, UnreadableExperimentalSettingsAreRecordedAndCarried) {
  // The active profile's experimental.json is not JSON.
  const std::filesystem::path config_dir = root_ / "config";
  std::filesystem::create_directories(config_dir);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the settings are read.
  std::ofstream(config_dir / "experimental.json") << "{not json";
  config_.paths.config_root = ConfigRoot(config_dir.string());
  ProfileContext profiles;
  profiles.resolved.profile_name = "work";
  config_.start.profiles = profiles;
  config_.vendors.codex_app_server_by_default = true;

  // No Decide or Probe is needed: this call reads the settings and commits the resolution into
  // config_ on its own.
  CommitStartupCodexResolution(config_, CountedCodexVersion(codex_probes_));

  ASSERT_TRUE(config_.live().ExperimentalSettingsError());
  EXPECT_EQ(config_.vendors.codex_resolution.generation, 1);
  EXPECT_FALSE(config_.vendors.codex_resolution.active);
  EXPECT_EQ(config_.vendors.codex_resolution.inactive_reason, config_.live().ExperimentalSettingsError());
  // The settings error settles the matter before the version is asked for, even though app-server
  // is on by default.
  EXPECT_EQ(codex_probes_, 0);
}

}  // namespace
}  // namespace drav
