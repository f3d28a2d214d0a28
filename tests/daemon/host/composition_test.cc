#include "daemon/host/composition.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/http/brindaval_server.h"

namespace drav {
namespace {

TEST(CompositionTest, ThirteenHostedServicesInTheirStartOrder) {
  boost::asio::io_context io;
  DaemonConfig config;
  config.name = "box";
  config.store = DaemonStore("/nonexistent/daemons");
  config.config_root = ConfigRoot("/nonexistent/config");
  config.server_url = "https://team.example.com/";
  config.profiles = ProfileContext{};
  const DaemonComposition composition = ComposeDaemon(io.get_executor(), config);
  EXPECT_EQ(composition.host->ServiceNames(),
            (std::vector<std::string>{"LocalPermissionBridge", "RestartCoordinator", "DaemonHeartbeat",
                                      "VendorCliWatcher", "AgentDiscoveryRefresh", "AccountsPublisher",
                                      "AccountRefresher", "ExperimentalSettingsWatcher", "RepoStoreWatcher",
                                      "SteeringSwitch", "LocalControlServer", "TranscriptJournalSweep",
                                      "GrokBotWatcherService"}));
  EXPECT_EQ(composition.control_socket->Path(), "/nonexistent/daemons/box.sock");
  // The HTTP services are registered, and the server description is built
  // from the configuration when first asked for.
  EXPECT_EQ(composition.services->Get<BrindavalServer>()->Url(), "https://team.example.com");
}

}  // namespace
}  // namespace drav
