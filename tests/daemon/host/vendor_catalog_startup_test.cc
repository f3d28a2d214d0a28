/*
 * Drives the start-up probe of the vendors' model catalogs with scripted factories and a clock
 * moved by hand, then reads the outcome from the live configuration and the captured log. Start
 * spawns the probe as a coroutine on io_ and settles it, so it has either finished or is parked
 * when Start returns. A test that holds a probe back then advances clock_ or cancels the gate, and
 * has to call Settle again for the coroutine to get on. The completion handler leaves the result
 * in finished_ and failure_, and failure_ says something only once finished_ is true.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/contracts/accounts_snapshot.h"
#include "daemon/headless/vendor_model_catalogs.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/vendor_catalog_startup.h"
#include "tests/daemon/headless/catalog_probe_fakes.h"
#include "tests/support/captured_log.h"

namespace drav {
namespace {

using testing_support::CapturedLog;
using testing_support::ManualClock;
using testing_support::Models;
using testing_support::ProbeScript;
using testing_support::ScriptedCatalogFactory;
using testing_support::Settle;

class VendorCatalogStartupTest : public ::testing::Test {
 protected:
  // Starts the step with the 30 s start-up ceiling on the controlled delay.
  void Start(const RuntimeFactoryList& factories, std::shared_ptr<const AccountsSnapshotDto> accounts = nullptr) {
    boost::asio::co_spawn(io_,
                          ProbeVendorCatalogsAsync(config_, factories, std::move(accounts), CancelToken{},
                                                   StartupCatalogCeiling(config_, logger_, clock_)),
                          [this](std::exception_ptr failure) {
                            // An exception that escapes the coroutine arrives here as a pointer,
                            // null on success. Keeping it lets a test assert on the failure
                            // instead of having it thrown out of the io_context.
                            failure_ = failure;
                            finished_ = true;
                          });
    Settle(io_);
  }

  // Returns the texts logged at `level` in log order. Nothing is cleared between calls, so a later
  // call repeats the earlier lines and an expectation has to list them again.
  std::vector<std::string> Lines(LogLevel level) const {
    std::vector<std::string> lines;
    for (const auto& entry : log_.Entries()) {
      if (entry.level == level) lines.push_back(entry.text);
    }
    return lines;
  }

  CapturedLog log_;
  Logger logger_{"drav.Daemon"};
  ManualClock clock_;
  DaemonConfig config_;
  // Tells a step that is still parked from one that succeeded, since failure_ is null in both
  // cases.
  bool finished_ = false;
  std::exception_ptr failure_;
  // Last, so that coroutines still parked are destroyed first.
  boost::asio::io_context io_;
};

TEST_F(VendorCatalogStartupTest, OverrunVendorStartsWithoutItsModelsAndIsReprobedWhenItAnswers) {
  // Holds back pi's answer until it is cancelled, while claude's script has no shared gate and
  // answers during Start.
  CancelSource pi_gate;
  config_.live().SetSupportedVendors({"claude", "pi"});
  Start({std::make_shared<ScriptedCatalogFactory>("claude", ProbeScript{Models({"opus", "sonnet"}), false, {}}),
         std::make_shared<ScriptedCatalogFactory>("pi", ProbeScript{Models({"p1"}), false, pi_gate})});
  ASSERT_FALSE(finished_);
  // The start-up limit is 30 s, not a moment less.
  clock_.Advance(std::chrono::seconds(30) - std::chrono::milliseconds(1));
  Settle(io_);
  ASSERT_FALSE(finished_);

  // The clock stood at 29.999 s, so this takes it to 59.999 s, well past the limit.
  clock_.Advance(std::chrono::seconds(30));
  Settle(io_);
  ASSERT_TRUE(finished_);
  // Overrunning the limit is no error of the step: pi merely gets no entry in the map, not even an
  // empty one, and a warning names it.
  ASSERT_FALSE(failure_);
  EXPECT_EQ(config_.live().VendorModels(), (ModelCatalogMap{{"claude", Models({"opus", "sonnet"})}}));
  EXPECT_EQ(config_.live().VendorModelsByAccount(), ModelCatalogMap{});
  EXPECT_EQ(
      Lines(LogLevel::kWarning),
      std::vector<std::string>{"Model catalog probe for pi did not finish within 30s; starting without its models"});
  // The key is noted when the late answer comes in, not when the limit passes.
  EXPECT_TRUE(config_.live().LateCatalogKeys().Snapshot().empty());

  LogVendorModels(logger_, config_);
  EXPECT_EQ(Lines(LogLevel::kInformation), std::vector<std::string>{"claude: 2 models"});

  // Lets the overdue probe answer after the step has ended; its coroutine is still parked on io_,
  // so Settle can resume it.
  pi_gate.Cancel();
  Settle(io_);
  EXPECT_EQ(config_.live().LateCatalogKeys().Snapshot(), std::vector<std::string>{"pi"});
  EXPECT_EQ(Lines(LogLevel::kInformation),
            (std::vector<std::string>{"claude: 2 models",
                                      "Model catalog probe for pi answered after the startup limit; re-probing it"}));
  // The late answer is not used itself.
  EXPECT_EQ(config_.live().VendorModels(), (ModelCatalogMap{{"claude", Models({"opus", "sonnet"})}}));
}

TEST_F(VendorCatalogStartupTest, ModelsAlreadyHeldAreKeptAndWin) {
  config_.live().SetSupportedVendors({"claude", "pi"});
  // kiro is neither supported nor probed here, yet its entry has to survive. pi has both a held
  // and a probed list, and the held one wins.
  config_.live().SetVendorModels(ModelCatalogMap{{"kiro", Models({"k"})}, {"pi", Models({"configured"})}});
  Start({std::make_shared<ScriptedCatalogFactory>("claude", ProbeScript{Models({"opus"}), false, {}}),
         std::make_shared<ScriptedCatalogFactory>("pi", ProbeScript{Models({"probed"}), false, {}})});
  ASSERT_TRUE(finished_);
  ASSERT_FALSE(failure_);
  EXPECT_EQ(config_.live().VendorModels(),
            (ModelCatalogMap{{"claude", Models({"opus"})}, {"kiro", Models({"k"})}, {"pi", Models({"configured"})}}));
  EXPECT_TRUE(Lines(LogLevel::kWarning).empty());
}

TEST_F(VendorCatalogStartupTest, CodexAccountsAreProbedAndLoggedUnderTheirKeys) {
  config_.live().SetSupportedVendors({"claude", "codex"});
  auto codex = std::make_shared<ScriptedCatalogFactory>("codex", ProbeScript{Models({"gpt-5"}), false, {}});
  // Account scripts are keyed by the account's directory, while the results further down are keyed
  // by its id.
  codex->account_scripts["/h/.codex"] = ProbeScript{Models({"gpt-5", "o3"}), false, {}};
  codex->account_scripts["/h/.codex-work"] = ProbeScript{Models({"gpt-5"}), false, {}};
  auto snapshot = std::make_shared<AccountsSnapshotDto>();
  snapshot->accounts.push_back(AccountViewDto{.id = "personal", .vendor = "codex", .directory = "/h/.codex"});
  // A claude account among the codex ones: its id must not turn up in the catalogs by account.
  snapshot->accounts.push_back(AccountViewDto{.id = "me", .vendor = "claude", .directory = "/h/.claude"});
  snapshot->accounts.push_back(AccountViewDto{.id = "work", .vendor = "codex", .directory = "/h/.codex-work"});

  Start({std::make_shared<ScriptedCatalogFactory>("claude", ProbeScript{Models({"opus"}), false, {}}), codex},
        snapshot);
  ASSERT_TRUE(finished_);
  ASSERT_FALSE(failure_);
  EXPECT_EQ(config_.live().VendorModelsByAccount(),
            (ModelCatalogMap{{"personal", Models({"gpt-5", "o3"})}, {"work", Models({"gpt-5"})}}));
  ASSERT_TRUE(config_.live().CatalogBaselines().has_value());
  // Collected in the map's own order, so the comparison checks the order as well as the names.
  std::vector<std::string> baseline_keys;
  for (const auto& [key, stats] : *config_.live().CatalogBaselines()) baseline_keys.push_back(key);
  EXPECT_EQ(baseline_keys,
            (std::vector<std::string>{"claude", "codex", "codex account personal", "codex account work"}));
  // The baseline of a codex account is the state of the models_cache.json in that account's
  // directory.
  EXPECT_EQ(config_.live().CatalogBaselines()->at("codex account work"),
            std::vector<CatalogPathStat>{CatalogPathStat::Of("/h/.codex-work/models_cache.json")});

  LogVendorModels(logger_, config_);
  EXPECT_EQ(Lines(LogLevel::kInformation),
            (std::vector<std::string>{"claude: 1 models", "codex: 1 models", "codex account personal: 2 models",
                                      "codex account work: 1 models"}));
}

TEST_F(VendorCatalogStartupTest, WithoutAnAccountFactoryAccountsAreNotProbed) {
  // Codex is installed but not supported: no account catalogs.
  config_.live().SetSupportedVendors({"claude"});
  auto codex = std::make_shared<ScriptedCatalogFactory>("codex", ProbeScript{Models({"gpt-5"}), false, {}});
  auto snapshot = std::make_shared<AccountsSnapshotDto>();
  snapshot->accounts.push_back(AccountViewDto{.id = "personal", .vendor = "codex", .directory = "/h/.codex"});

  Start({std::make_shared<ScriptedCatalogFactory>("claude", ProbeScript{Models({"opus"}), false, {}}), codex},
        snapshot);
  ASSERT_TRUE(finished_);
  ASSERT_FALSE(failure_);
  // An unsupported vendor is left out before its factory is used: no directory is probed and no
  // probe is started, although the snapshot lists a codex account.
  EXPECT_TRUE(codex->probed_directories.empty());
  EXPECT_EQ(codex->started, 0);
  EXPECT_EQ(config_.live().VendorModelsByAccount(), ModelCatalogMap{});
  // claude has a baseline key with no paths under it, which is not the same as having no key.
  EXPECT_EQ(config_.live().CatalogBaselines(), (CatalogFingerprintMap{{"claude", {}}}));

  LogVendorModels(logger_, config_);
  EXPECT_EQ(Lines(LogLevel::kInformation), std::vector<std::string>{"claude: 1 models"});
}

TEST_F(VendorCatalogStartupTest, FailedProbeFailsTheStep) {
  config_.live().SetSupportedVendors({"claude"});
  // This script makes the probe fail. Unlike an overrun, a failure ends the whole step with an
  // exception.
  Start({std::make_shared<ScriptedCatalogFactory>("claude", ProbeScript{std::nullopt, true, {}})});
  ASSERT_TRUE(finished_);
  EXPECT_TRUE(failure_);
  // No value at all, as opposed to an empty map, shows that nothing was stored before the failure.
  EXPECT_FALSE(config_.live().VendorModels().has_value());
}

}  // namespace
}  // namespace drav
