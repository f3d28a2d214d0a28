#include "daemon/host/composition.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace drav {
namespace {

TEST(CompositionTest, ThirteenHostedServicesInTheirStartOrder) {
  boost::asio::io_context io;
  DaemonConfig config;
  config.name = "box";
  config.store = DaemonStore("/nonexistent/daemons");
  const DaemonComposition composition = ComposeDaemon(io.get_executor(), config);
  EXPECT_EQ(composition.host->ServiceNames(),
            (std::vector<std::string>{"LocalPermissionBridge", "RestartCoordinator", "DaemonHeartbeat",
                                      "VendorCliWatcher", "AgentDiscoveryRefresh", "AccountsPublisher",
                                      "AccountRefresher", "ExperimentalSettingsWatcher", "RepoStoreWatcher",
                                      "SteeringSwitch", "LocalControlServer", "TranscriptJournalSweep",
                                      "GrokBotWatcherService"}));
  EXPECT_EQ(composition.control_socket->Path(), "/nonexistent/daemons/box.sock");
}

}  // namespace
}  // namespace drav
