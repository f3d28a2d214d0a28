#include "daemon/host/composition.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/http/brindaval_server.h"
#include "tests/core/async/await_in_test.h"

namespace drav {
namespace {

TEST(CompositionTest, ComposedHostStartsAndStopsAndItsPartsFollowTheConfiguration) {
  boost::asio::io_context io;
  DaemonConfig config;
  config.name = "box";
  config.store = DaemonStore("/nonexistent/daemons");
  config.config_root = ConfigRoot("/nonexistent/config");
  config.server_url = "https://team.example.com/";
  config.profiles = ProfileContext{};
  const DaemonComposition composition = ComposeDaemon(io.get_executor(), config);
  ServiceHost& host = *composition.host;
  EXPECT_TRUE(testing_support::AwaitInTest(io, [](ServiceHost& h, AgentOrchestrator& o) -> boost::asio::awaitable<int> {
                co_await h.StartAsync();
                co_await o.DisposeAsync();
                co_await h.StopAsync();
                co_return 0;
              }(host, *composition.orchestrator)));
  EXPECT_EQ(composition.control_socket->Path(), "/nonexistent/daemons/box.sock");
  // The HTTP services are registered, and the server description is built
  // from the configuration when first asked for.
  EXPECT_EQ(composition.services->Get<BrindavalServer>()->Url(), "https://team.example.com");
}

}  // namespace
}  // namespace drav
