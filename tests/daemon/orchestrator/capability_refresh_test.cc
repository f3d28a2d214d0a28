#include "daemon/orchestrator/capability_refresh.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/async/event.h"
#include "tests/support/captured_log.h"

namespace drav {
namespace {

namespace asio = boost::asio;

class CapabilityRefreshTest : public ::testing::Test {
 protected:
  CapabilityRefresher::Options Options() {
    CapabilityRefresher::Options options;
    options.available_vendors = [this] { return available_; };
    options.supported_vendors = [this] { return advertised_; };
    options.run = [this](std::string reason) -> asio::awaitable<Result<void>> {
      runs_.emplace_back(std::move(reason), refresher_->TakeFlags());
      if (hold_) co_await hold_->Wait();
      co_return Result<void>();
    };
    options.pulse = [this] { ++pulses_; };
    options.settings = [this] { return settings_; };
    options.codex_version = [] { return std::optional<std::string>("0.50.0"); };
    return options;
  }
  void Make(CapabilityRefresher::Options options) {
    refresher_ = std::make_unique<CapabilityRefresher>(io_.get_executor(), std::move(options), Logger("capabilities"));
  }
  void Settle() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  testing_support::CapturedLog log_;
  std::vector<std::string> available_{"codex", "claude"};
  std::vector<std::string> advertised_{"claude", "codex"};
  ExperimentalSettingsRead settings_;
  std::optional<Event> hold_;
  std::vector<std::pair<std::string, CapabilityRefreshFlags>> runs_;
  int pulses_ = 0;
  std::unique_ptr<CapabilityRefresher> refresher_;
};

// Discovery runs only when the available vendors differ from the advertised
// ones (in sorted order), the last advertisement failed, or the unattended
// classification is still pending.
TEST_F(CapabilityRefreshTest, DiscoveryRunsOnlyForAChange) {
  Make(Options());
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
  Make(Options());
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
  Make(Options());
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
  Make(Options());
  refresher_->OnAccountsChanged({{"a", "Work"}, {"b", "Home"}});
  EXPECT_EQ(pulses_, 1);
  refresher_->OnAccountsChanged({{"a", "Work"}, {"b", "Home"}});
  EXPECT_EQ(pulses_, 1);
  refresher_->OnAccountsChanged({{"a", "Work"}, {"b", "Personal"}});
  EXPECT_EQ(pulses_, 2);
  EXPECT_EQ(refresher_->CurrentAccountLabel("b", "?"), "Personal");
  EXPECT_EQ(refresher_->CurrentAccountLabel("c", "?"), "?");
}

}  // namespace
}  // namespace drav
