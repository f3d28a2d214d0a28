#include "daemon/orchestrator/reports/capability_refresh.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/async/event.h"
#include "daemon/headless/vendor_model_catalogs.h"
#include "tests/support/captured_log.h"
#include "tests/support/wait_until.h"
#include "tests/tools/test_server/hub_test_support.h"

namespace drav {
namespace {

namespace asio = boost::asio;

// The daemon as the fixture sets it: its vendor sets, settings and
// committed Codex resolution, and a count of the pulses.
class FixtureSources final : public ICapabilityRefreshSources {
 public:
  std::vector<std::string> AvailableVendors() const override { return available; }
  std::vector<std::string> SupportedVendors() const override { return advertised; }
  bool StartingClassificationPending() const override { return false; }
  CodexTransportResolution StartingResolution() const override { return committed; }
  ExperimentalSettingsRead ReadSettings() const override { return settings; }
  std::optional<std::string> CodexVersion() const override { return "0.50.0"; }
  bool CodexByDefault() const override { return false; }
  void Pulse() override { ++pulses; }

  std::vector<std::string> available{"codex", "claude"};
  std::vector<std::string> advertised{"claude", "codex"};
  ExperimentalSettingsRead settings;
  CodexTransportResolution committed;
  int pulses = 0;
};

class CapabilityRefreshTest : public ::testing::Test {
 protected:
  // Records each run with the flags it took, held while `hold_` is set.
  class RecordingRun final : public ICapabilityRefreshRun {
   public:
    explicit RecordingRun(CapabilityRefreshTest& test) : test_(test) {}
    asio::awaitable<Result<void>> RunAsync(std::string reason) override {
      test_.runs_.emplace_back(std::move(reason), test_.refresher_->TakeFlags());
      if (test_.hold_) co_await test_.hold_->Wait();
      co_return Result<void>();
    }

   private:
    CapabilityRefreshTest& test_;
  };

  void Make() {
    refresher_ = std::make_unique<CapabilityRefresher>(io_.get_executor(), sources_,
                                                       MakeShared<RecordingRun>(*this), Logger("capabilities"));
  }
  void Settle() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  testing_support::CapturedLog log_;
  Shared<FixtureSources> sources_ = MakeShared<FixtureSources>();
  std::vector<std::string>& available_ = sources_->available;
  ExperimentalSettingsRead& settings_ = sources_->settings;
  int& pulses_ = sources_->pulses;
  std::optional<Event> hold_;
  std::vector<std::pair<std::string, CapabilityRefreshFlags>> runs_;
  std::unique_ptr<CapabilityRefresher> refresher_;
};

// Discovery runs only when the available vendors differ from the advertised
// ones (in sorted order), the last advertisement failed, or the unattended
// classification is still pending.
TEST_F(CapabilityRefreshTest, DiscoveryRunsOnlyForAChange) {
  Make();
  refresher_->RefreshAgentDiscovery();
  Settle();
  EXPECT_TRUE(runs_.empty());

  available_.push_back("gemini");
  refresher_->RefreshAgentDiscovery();
  Settle();
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].first, "agent discovery");
  EXPECT_EQ(runs_[0].second, (CapabilityRefreshFlags{.force = false, .probe_models = false, .discovery = true}));

  available_.pop_back();
  refresher_->SetAdvertisementDirty(true);
  refresher_->RefreshAgentDiscovery();
  Settle();
  refresher_->SetAdvertisementDirty(false);
  refresher_->SetClassificationPending(true);
  refresher_->RefreshAgentDiscovery();
  Settle();
  EXPECT_EQ(runs_.size(), 3u);
}

// Triggers during a run cause exactly one more run, which takes every flag
// they set; force and probe-models asked together set both.
TEST_F(CapabilityRefreshTest, TriggersDuringARunMakeOneMoreRun) {
  hold_.emplace(io_.get_executor());
  Make();
  refresher_->RefreshAdvertisedCapabilities("settings", true, true, false);
  Settle();
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0].second, (CapabilityRefreshFlags{.force = true, .probe_models = true, .discovery = false}));
  refresher_->RefreshAdvertisedCapabilities("watcher", false, true, false);
  refresher_->RefreshAdvertisedCapabilities("agent discovery", false, false, true);
  Settle();
  EXPECT_EQ(runs_.size(), 1u);
  hold_->Set();
  Settle();
  ASSERT_EQ(runs_.size(), 2u);
  EXPECT_EQ(runs_[1].second, (CapabilityRefreshFlags{.force = false, .probe_models = true, .discovery = true}));
  refresher_->RefreshExperimentalSettings("experimental settings");
  Settle();
  ASSERT_EQ(runs_.size(), 3u);
  EXPECT_EQ(runs_[2].second, CapabilityRefreshFlags{});
}

// A new generation only for a changed state; unreadable settings keep the
// committed resolution and warn once per distinct problem.
TEST_F(CapabilityRefreshTest, CodexResolutionCommitsOnlyChanges) {
  Make();
  CodexTransportResolution first = refresher_->CommitCodexResolution();
  EXPECT_EQ(first.generation, 0) << "the initial state is unchanged: no generation";
  settings_.features["codex-app-server"] = true;
  first = refresher_->CommitCodexResolution();
  EXPECT_EQ(first.generation, 1);
  EXPECT_TRUE(first.switch_on);
  EXPECT_EQ(pulses_, 1);
  EXPECT_EQ(refresher_->CommitCodexResolution().generation, 1);
  EXPECT_EQ(pulses_, 1);

  settings_ = ExperimentalSettingsRead{.readable = false, .features = {}, .problem = "bad json"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(refresher_->CommitCodexResolution(), first);
  int warnings = 0;
  for (const std::string& text : log_.Texts()) warnings += text.find("unreadable (") != std::string::npos ? 1 : 0;
  EXPECT_EQ(warnings, 1);

  settings_ = ExperimentalSettingsRead{};
  EXPECT_EQ(refresher_->CommitCodexResolution().generation, 2) << "switched off";
}

TEST_F(CapabilityRefreshTest, AccountLabelsPulseOnlyWhenTheyChange) {
  Make();
  refresher_->OnAccountsChanged({{"a", "Work"}, {"b", "Home"}});
  EXPECT_EQ(pulses_, 1);
  refresher_->OnAccountsChanged({{"a", "Work"}, {"b", "Home"}});
  EXPECT_EQ(pulses_, 1);
  refresher_->OnAccountsChanged({{"a", "Work"}, {"b", "Personal"}});
  EXPECT_EQ(pulses_, 2);
  EXPECT_EQ(refresher_->CurrentAccountLabel("b", "?"), "Personal");
  EXPECT_EQ(refresher_->CurrentAccountLabel("c", "?"), "?");
}

// A vendor whose availability, catalog files and model probe the test sets.
class RefreshPassFactory final : public IHostedAgentRuntimeFactory {
 public:
  explicit RefreshPassFactory(std::string vendor) : vendor_(std::move(vendor)) {}

  std::string Vendor() const override { return vendor_; }
  bool IsAvailable() const override { return available.load(); }
  std::string CliPath() const override { return {}; }
  bool SupportsUnattended() const override { return false; }
  bool SupportsRestartResume() const override { return false; }
  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(RuntimeStartContext, CancelToken) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "not startable");
  }
  using IHostedAgentRuntimeFactory::ProbeModelsAsync;
  boost::asio::awaitable<std::optional<ModelCatalog>> ProbeModelsAsync(CancelToken) override {
    ++probes;
    if (fails) throw std::runtime_error(vendor_ + " probe failed");
    co_return ModelCatalog{VendorModelOption{vendor_ + "-model-" + std::to_string(generation), "label"}};
  }
  std::vector<std::string> CatalogFingerprintPaths() const override { return catalog_paths; }

  std::atomic<bool> available{true};
  std::vector<std::string> catalog_paths;
  // Changes what the next probe answers.
  int generation = 1;
  bool fails = false;
  std::atomic<int> probes{0};

 private:
  std::string vendor_;
};

// The run against fake start-up steps and a fake send, on a loop thread.
class CapabilityRefreshPassTest : public ::testing::Test {
 public:  // the cases of a table change the fixture
  CapabilityRefreshPassTest() {
    for (const char* vendor : {"claude", "codex", "kiro", "pi"}) {
      auto factory = std::make_shared<RefreshPassFactory>(vendor);
      by_vendor_[vendor] = factory;
      factories_.push_back(factory);
    }
    by_vendor_["kiro"]->available = false;
    by_vendor_["claude"]->catalog_paths = {"/home/u/.claude/models.json"};
  }
  void TearDown() override {
    if (pass_) loop_.Do([&] { pass_.reset(); });
  }

  // Fake start-up steps and a fake send, counted.
  class FixtureSteps final : public ICapabilityRefreshSteps {
   public:
    explicit FixtureSteps(CapabilityRefreshPassTest& test) : test_(test) {}
    std::vector<std::string> PrReviewVendors(const RuntimeFactoryList&) const override {
      ++test_.pr_review_calls_;
      return {"claude"};
    }
    asio::awaitable<Classification> ClassifyUnattendedAsync(const RuntimeFactoryList&) override {
      ++test_.classifications_;
      co_return test_.classification_;
    }
    asio::awaitable<std::vector<UnattendedVendorCapability>> VersionsAsync(
        const RuntimeFactoryList&, std::vector<std::string> unattended, CodexTransportResolution,
        std::optional<std::vector<UnattendedVendorCapability>>) override {
      std::vector<UnattendedVendorCapability> versions;
      for (const std::string& vendor : unattended) {
        const auto known = test_.cli_versions_.find(vendor);
        versions.push_back(UnattendedVendorCapability{
            .vendor = vendor, .cli_version = known == test_.cli_versions_.end() ? std::nullopt : known->second});
      }
      co_return versions;
    }
    std::shared_ptr<const AccountsSnapshotDto> Accounts() const override { return nullptr; }
    asio::awaitable<Result<void>> AdvertiseAsync() override {
      ++test_.sends_;
      if (test_.send_fails_) co_return Error::Make(ErrorReason::kInvalidOperation, "the hub is gone");
      // What a server that applied it records.
      test_.config_.live().AcknowledgeCodex(test_.config_.live().Advertisement()->codex);
      co_return Result<void>();
    }
    void Pulse() override { ++test_.pulses_; }

   private:
    CapabilityRefreshPassTest& test_;
  };

  void Make() {
    sources_->committed.generation = 1;
    loop_.Do([&] {
      pass_ = CapabilityRefreshPass::Create(loop_.executor(), config_, factories_, sources_,
                                            MakeShared<FixtureSteps>(*this), shutdown_.Token(),
                                            Logger("drav.Orchestrator.Capabilities"));
    });
  }

  // Asks for a run and waits until it is over.
  void Refresh(bool force, bool probe_all, bool rediscover, std::string reason = "test") {
    loop_.Do([&] { pass_->refresher().RefreshAdvertisedCapabilities(reason, force, probe_all, rediscover); });
    Settle();
  }
  void RequestProbe(const std::string& vendor) {
    loop_.Do([&] { pass_->refresher().RequestModelProbe(vendor, "a skipped " + vendor + " model list probe"); });
    Settle();
  }
  void Settle() { ASSERT_TRUE(testing_support::WaitUntil([&] { return !pass_->refresher().Busy(); })); }

  int Probes(const std::string& vendor) const { return by_vendor_.at(vendor)->probes.load(); }
  std::vector<std::string> Lines(std::string_view fragment) const {
    std::vector<std::string> lines;
    for (const std::string& text : log_.Texts()) {
      if (text.find(fragment) != std::string::npos) lines.push_back(text);
    }
    return lines;
  }

  testing_support::CapturedLog log_;
  DaemonConfig config_;
  RuntimeFactoryList factories_;
  std::map<std::string, std::shared_ptr<RefreshPassFactory>> by_vendor_;
  ICapabilityRefreshSteps::Classification classification_{.advertised = {"claude", "codex"}, .pending = false};
  std::map<std::string, std::optional<std::string>> cli_versions_{{"claude", "2.1.0"}, {"codex", std::nullopt}};
  Shared<FixtureSources> sources_ = MakeShared<FixtureSources>();
  ExperimentalSettingsRead& settings_ = sources_->settings;
  bool send_fails_ = false;
  int sends_ = 0;
  int pulses_ = 0;
  int classifications_ = 0;
  int pr_review_calls_ = 0;
  CancelSource shutdown_;
  testing_support::LoopThread loop_;
  std::shared_ptr<CapabilityRefreshPass> pass_;
};

// The first run advertises whatever it finds; a run after it with nothing
// changed sends nothing and logs nothing. The line names each vendor's
// version, "unknown" where none was learnt.
TEST_F(CapabilityRefreshPassTest, FirstRunAdvertisesAndAQuietRunSendsNothing) {
  config_.live().SetUnattendedVendors({"claude", "codex"});
  Make();
  Refresh(false, false, false, "settings");
  EXPECT_EQ(sends_, 1);
  EXPECT_EQ(Lines("Re-advertising"),
            std::vector<std::string>{
                "Re-advertising unattended vendor capabilities (settings): claude 2.1.0, codex unknown"});
  const auto advertised = config_.live().Advertisement();
  ASSERT_TRUE(advertised->capabilities);
  EXPECT_EQ(advertised->capabilities->size(), 2u);
  EXPECT_EQ(advertised->codex.generation, 1);

  Refresh(false, false, false);
  EXPECT_EQ(sends_, 1);
  EXPECT_EQ(Lines("Re-advertising").size(), 1u);
  EXPECT_EQ(classifications_, 0) << "without rediscovery nothing is classified";
  EXPECT_EQ(Probes("claude") + Probes("codex") + Probes("pi"), 0);
}

// After a quiet baseline, each of these alone makes the run advertise.
TEST_F(CapabilityRefreshPassTest, EachReasonToAdvertise) {
  struct Case {
    std::string name;
    std::function<void(CapabilityRefreshPassTest&)> change;
    bool force = false;
  };
  const std::vector<Case> cases = {
      {"forced", [](CapabilityRefreshPassTest&) {}, true},
      {"a version changed", [](CapabilityRefreshPassTest& t) { t.cli_versions_["codex"] = "0.51.0"; }},
      {"a requested catalog changed", [](CapabilityRefreshPassTest& t) { t.RequestProbe("pi"); }},
      // Last: the configuration keeps the acknowledged transport it moves to.
      {"the Codex transport moved past the acknowledged one",
       [](CapabilityRefreshPassTest& t) { t.settings_.features["codex-app-server"] = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    config_.live().SetUnattendedVendors({"claude", "codex"});
    config_.live().SetSupportedVendors({"claude", "codex", "pi"});
    config_.live().SetVendorModels(std::nullopt);
    cli_versions_ = {{"claude", "2.1.0"}, {"codex", std::nullopt}};
    settings_ = ExperimentalSettingsRead{};
    Make();
    Refresh(false, false, false);
    const int baseline = sends_;
    Refresh(false, false, false);
    ASSERT_EQ(sends_, baseline);
    c.change(*this);
    Refresh(c.force, false, false);
    EXPECT_EQ(sends_, baseline + 1);
  }
}

// A probe asked for by name runs without the full probe, only for a vendor
// the daemon supports; its new catalog is stored and the status subscribers
// woken.
TEST_F(CapabilityRefreshPassTest, RequestedProbesRunOnlyForSupportedVendors) {
  config_.live().SetUnattendedVendors({"claude", "codex"});
  config_.live().SetSupportedVendors({"claude", "codex", "pi"});
  Make();
  Refresh(false, false, false);
  RequestProbe("kiro");
  EXPECT_EQ(Probes("kiro"), 0) << "not supported";
  RequestProbe("pi");
  EXPECT_EQ(Probes("pi"), 1);
  EXPECT_EQ(Probes("claude"), 0);
  EXPECT_EQ(config_.live().VendorModels(), (ModelCatalogMap{{"pi", ModelCatalog{VendorModelOption{"pi-model-1", "label"}}}}));
  EXPECT_EQ(pulses_, 1);
  const int sends = sends_;
  RequestProbe("pi");
  EXPECT_EQ(Probes("pi"), 2);
  EXPECT_EQ(sends_, sends) << "the same catalog again is no change";
  EXPECT_EQ(pulses_, 1);
}

// A rediscovery that finds a new vendor stores every vendor list, probes all
// eligible vendors and advertises; a failed send is sent again by the next
// rediscovery even though nothing else changed, and only until one succeeds.
TEST_F(CapabilityRefreshPassTest, NewVendorIsAdvertisedUntilASendSucceeds) {
  config_.live().SetSupportedVendors({"claude", "codex", "pi"});
  config_.live().SetUnattendedVendors({"claude", "codex"});
  config_.live().SetVendorModels(ModelCatalogMap{{"codex", ModelCatalog{}}});
  config_.live().LateCatalogKeys().Add("pi");
  Make();
  Refresh(false, false, false);
  const int baseline = sends_;

  by_vendor_["kiro"]->available = true;
  classification_ = {.advertised = {"claude", "codex", "kiro"}, .pending = false};
  send_fails_ = true;
  Refresh(false, false, true, "agent discovery");
  EXPECT_EQ(config_.live().SupportedVendors(), (std::vector<std::string>{"claude", "codex", "kiro", "pi"}));
  EXPECT_EQ(config_.live().AcpPresetVendors(), (std::vector<std::string>{"kiro"}));
  EXPECT_EQ(config_.live().PermissionModeVendors(), (std::vector<std::string>{"claude"}));
  EXPECT_EQ(config_.live().PrReviewVendors(), (std::vector<std::string>{"claude"}));
  EXPECT_EQ(config_.live().UnattendedVendors(), (std::vector<std::string>{"claude", "codex", "kiro"}));
  // Catalog files, a catalog already held, a late start-up answer: probed;
  // kiro has none of these.
  EXPECT_EQ(Probes("claude"), 1);
  EXPECT_EQ(Probes("codex"), 1);
  EXPECT_EQ(Probes("pi"), 1);
  EXPECT_EQ(Probes("kiro"), 0);
  EXPECT_EQ(sends_, baseline + 1);
  EXPECT_EQ(Lines("Capability refresh (agent discovery) failed").size(), 1u);

  send_fails_ = false;
  Refresh(false, false, true, "agent discovery");
  EXPECT_EQ(sends_, baseline + 2);
  EXPECT_EQ(Probes("claude"), 2) << "the pending vendor change brings the full probe back";
  Refresh(false, false, true, "agent discovery");
  EXPECT_EQ(sends_, baseline + 2);
  EXPECT_EQ(Probes("claude"), 2);
}

// A classification that left a vendor undecided is redone by the next
// rediscovery even when the vendors are the same.
TEST_F(CapabilityRefreshPassTest, UndecidedClassificationIsRedone) {
  config_.live().SetSupportedVendors({"claude", "codex", "pi"});
  Make();
  Refresh(false, false, false);
  loop_.Do([&] { pass_->refresher().SetClassificationPending(true); });
  classification_ = {.advertised = {"claude"}, .pending = true};
  Refresh(false, false, true);
  EXPECT_EQ(classifications_, 1);
  EXPECT_EQ(config_.live().UnattendedVendors(), std::vector<std::string>{"claude"});
  classification_ = {.advertised = {"claude", "codex"}, .pending = false};
  Refresh(false, false, true);
  EXPECT_EQ(classifications_, 2);
  Refresh(false, false, true);
  EXPECT_EQ(classifications_, 2) << "decided: not classified again";
  EXPECT_EQ(pr_review_calls_, 0) << "the vendors never changed";
}

// A failing probe ends the run before anything is stored or sent; the
// refresher logs it and the next run works.
TEST_F(CapabilityRefreshPassTest, FailedProbeEndsTheRun) {
  config_.live().SetSupportedVendors({"claude", "codex", "pi"});
  config_.live().SetUnattendedVendors({"claude"});
  Make();
  Refresh(false, false, false);
  const int sends = sends_;
  const auto advertised = config_.live().Advertisement();
  by_vendor_["claude"]->fails = true;
  by_vendor_["claude"]->generation = 2;
  Refresh(false, true, false, "vendor CLI changed");
  EXPECT_EQ(sends_, sends);
  EXPECT_EQ(config_.live().Advertisement(), advertised);
  EXPECT_FALSE(config_.live().VendorModels());
  EXPECT_EQ(Lines("Capability refresh (vendor CLI changed) failed").size(), 1u);
  by_vendor_["claude"]->fails = false;
  Refresh(false, true, false, "vendor CLI changed");
  EXPECT_EQ(sends_, sends + 1);
  ASSERT_TRUE(config_.live().VendorModels());
  EXPECT_TRUE(config_.live().VendorModels()->contains("claude"));
}

}  // namespace
}  // namespace drav
