// The capability refresh run over the start-up's vendor steps, sending
// through a real hub connection to the loopback server.

#include "daemon/host/capability_refresh_binding.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <unistd.h>

#include <filesystem>

#include "tests/daemon/headless/catalog_probe_fakes.h"
#include "tests/daemon/hub/hub_test_fixture.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;

// A daemon whose accounts registry has published nothing.
class NoPublishedAccountsSource final : public IAccountsSnapshotSource {
 public:
  std::shared_ptr<const AccountsSnapshotDto> Current() const override { return nullptr; }
};

class CapabilityRefreshBindingTest : public testing_support::HubConnectionTest {
 protected:
  void SetUp() override {
    HubConnectionTest::SetUp();
    server_.AnswerInvocations("DaemonUpdateCapabilities", [](const signalr::HubMessage&) {
      return std::optional<test_server::InvocationAnswer>(test_server::InvocationAnswer{R"({"applied":true})", std::nullopt});
    });
    state_ = std::filesystem::temp_directory_path() / ("drav-capability-refresh-" + std::to_string(::getpid()));
    std::filesystem::create_directories(state_);
    // What start-up commits before the connection registers.
    config_.vendors.codex_resolution.generation = 1;
    Connect();
    auto claude = std::make_shared<testing_support::ScriptedCatalogFactory>(
        "claude", testing_support::ProbeScript{testing_support::Models({"opus", "sonnet"}), false, {}});
    claude->catalog_paths = {(state_ / "claude-models.json").string()};
    loop_.Do([&] {
      CapabilityRefreshBindingInputs inputs;
      inputs.factories = {claude};
      inputs.state_directory = state_.string();
      inputs.connection = connection_;
      inputs.shutdown = shutdown_.Token();
      pass_ = BindCapabilityRefresh(loop_.executor(), config_, std::move(inputs), *notifier_, accounts_,
                                    Logger("capabilities"));
      forwarding_ = std::make_shared<CapabilityRefreshForwarding>(loop_.executor(), requests_, pass_);
    });
    loop_.Run([&] { return forwarding_->StartAsync(CancelToken{}); });
  }
  void TearDown() override {
    loop_.Run([&] { return forwarding_->StopAsync(); });
    loop_.Do([&] {
      forwarding_.reset();
      pass_.reset();
    });
    HubConnectionTest::TearDown();
    std::filesystem::remove_all(state_);
  }

  void Settle() { ASSERT_TRUE(testing_support::WaitUntil([&] { return !pass_->refresher().Busy(); })); }
  std::vector<boost::json::value> Updates() {
    std::vector<boost::json::value> updates;
    for (const auto& received : server_.Records().messages) {
      if (received.message.target == "DaemonUpdateCapabilities" && !received.message.arguments.empty()) {
        updates.push_back(boost::json::parse(received.message.arguments[0]));
      }
    }
    return updates;
  }

  std::filesystem::path state_;
  CancelSource shutdown_;
  std::shared_ptr<DaemonStatusNotifier> notifier_ = std::make_shared<DaemonStatusNotifier>();
  std::shared_ptr<CapabilityRefreshPass> pass_;
  Shared<CapabilityRefreshRequests> requests_ = MakeShared<CapabilityRefreshRequests>(loop_.executor());
  std::shared_ptr<CapabilityRefreshForwarding> forwarding_;
  NoPublishedAccountsSource accounts_;
};

// A newly available vendor reaches the server with its lists and models;
// once the server applied it, a run with nothing new sends nothing, and a
// settings change sends again.
TEST_F(CapabilityRefreshBindingTest, DiscoveredVendorReachesTheServerOnce) {
  loop_.Do([&] { pass_->refresher().RefreshAgentDiscovery(); });
  Settle();
  std::vector<boost::json::value> updates = Updates();
  ASSERT_EQ(updates.size(), 1u);
  const boost::json::object& update = updates[0].as_object();
  EXPECT_EQ(update.at("supported_vendors"), boost::json::parse(R"(["claude"])"));
  EXPECT_EQ(update.at("permission_mode_vendors"), boost::json::parse(R"(["claude"])"));
  EXPECT_EQ(update.at("acp_preset_vendors"), boost::json::parse("[]"));
  EXPECT_EQ(update.at("vendor_models").at("claude").as_array().size(), 2u);
  EXPECT_EQ(notifier_->Version(), 1u);
  EXPECT_EQ(config_.live().AcknowledgedCodex()->generation, 1) << "the applied update acknowledges its Codex transport";

  loop_.Do([&] { pass_->refresher().RefreshAgentDiscovery(); });
  loop_.Do([&] { pass_->refresher().RefreshExperimentalSettings("experimental settings"); });
  Settle();
  EXPECT_EQ(Updates().size(), 1u);

  // An ask made of the requests reaches the run through its forwarding.
  loop_.Do([&] { requests_->Refresh("settings", true, false, false); });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Updates().size() == 2u; }));
  Settle();
  EXPECT_EQ(Updates().size(), 2u);
  EXPECT_TRUE(log_.Contains("Re-advertising unattended vendor capabilities (settings): "));
}

// Start-up classifies the vendors after the refresh is built; a vendor it
// could not decide is classified again by the next discovery check, even
// when the vendor list did not change.
TEST_F(CapabilityRefreshBindingTest, AClassificationLeftPendingAtStartUpIsRedone) {
  loop_.Do([&] {
    config_.live().SetSupportedVendors({"claude"});
    config_.vendors.startup_unattended_classification_pending = true;
    pass_->refresher().RefreshAgentDiscovery();
  });
  Settle();
  EXPECT_EQ(Updates().size(), 1u);
  loop_.Do([&] { EXPECT_FALSE(pass_->refresher().ClassificationPending()); });
  loop_.Do([&] { pass_->refresher().RefreshAgentDiscovery(); });
  Settle();
  EXPECT_EQ(Updates().size(), 1u) << "decided now: nothing to redo";
}

}  // namespace
}  // namespace drav
