#include "daemon/hub/server_connection.h"

#include <future>

#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/hub/daemon_hub.h"
#include "tests/daemon/hub/hub_test_fixture.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using signalr::HubConnectionState;
using test_server::CountMessages;
using test_server::ServerRecords;
using testing_support::Eventually;

class ServerConnectionTest : public testing_support::HubConnectionTest {};

TEST(DaemonHubTest, EndpointHasOneSlashBeforeTheHubPath) {
  for (const char* url : {"https://drav.example", "https://drav.example/", "https://drav.example///"}) {
    EXPECT_EQ(DaemonHub::Endpoint(url), "https://drav.example/hubs/sessions") << url;
  }
  EXPECT_EQ(DaemonHub::Endpoint("http://127.0.0.1:5000/team//"), "http://127.0.0.1:5000/team/hubs/sessions");
}

TEST(ServerConnectionPayloadTest, UsesTheHubOptions) {
  json::Options options;
  ServerConnection::ConfigureHubPayload(options);
  EXPECT_TRUE(options.case_insensitive_names);
  EXPECT_EQ(options.escaping, json::Escaping::kRelaxed);
  EXPECT_FALSE(options.indented);
}

TEST_F(ServerConnectionTest, ConnectsWithKeepAliveAndConsumesUiBroadcasts) {
  Connect();
  EXPECT_TRUE(log_.Contains("Connecting to " + server_.base_url() + "/..."));
  // A keep-alive ping reaches the server without any traffic of ours.
  ASSERT_TRUE(server_.WaitFor(
      [](const ServerRecords& r) { return CountMessages(r, signalr::MessageType::kPing) > 0; }, 10s));

  // A broadcast of another shape is refused by the hub client; the listed
  // shape is consumed without a word.
  server_.InvokeClient("PermissionRequested", {"1", "2", "3", "4"});
  ASSERT_TRUE(Eventually([&] { return log_.Contains("'PermissionRequested' and 4 arguments"); }));
  server_.InvokeClient("PermissionRequested", {"\"a\"", "\"b\"", "{}", "null", "5"});
  server_.InvokeClient("DaemonsChanged", {});
  const auto echoed = loop_.Run([&]() -> boost::asio::awaitable<signalr::HubResult<std::string>> {
    co_return co_await connection_->hub().InvokeAsync("Echo", {"1"});
  });
  ASSERT_TRUE(echoed);
  EXPECT_FALSE(log_.Contains("'PermissionRequested' and 5 arguments"));
  EXPECT_FALSE(log_.Contains("'DaemonsChanged'"));
  loop_.Do([&] { EXPECT_EQ(connection_->hub().state(), HubConnectionState::kConnected); });
}

TEST_F(ServerConnectionTest, ACloseWithoutAnErrorReconnectsAfterOneSecond) {
  Connect();
  server_.CloseConnections(std::nullopt, /*allow_reconnect=*/true);
  ASSERT_TRUE(Eventually(
      [&] { return log_.Contains("Hub connection lost (closed by the server); reconnecting in 1s"); }));
  ASSERT_TRUE(server_.WaitFor([](const ServerRecords& r) { return r.handshakes == 2; }, 10s));
}

TEST_F(ServerConnectionTest, WithoutAServerRetriesOnTheLadderUntilCancelled) {
  uint16_t port = 0;
  {
    test_server::TestHubServer gone;
    ASSERT_TRUE(gone.Start());
    port = gone.port();
  }
  auto time = std::make_shared<signalr::ManualHubTime>();
  MakeConnection("http://127.0.0.1:" + std::to_string(port), time);
  CancelSource stopping;
  std::future<void> connected = boost::asio::co_spawn(loop_.executor(), connection_->ConnectAsync(stopping.Token()),
                                                      boost::asio::use_future);
  const std::vector<std::string> delays = {"1", "2", "5", "10", "30", "30"};
  for (size_t i = 0; i < delays.size(); ++i) {
    const std::string line = "Connection attempt " + std::to_string(i + 1) + " failed (";
    ASSERT_TRUE(Eventually([&] { return log_.Contains(line) && time->WaiterCount() > 0; }))
        << line << " waiters " << time->WaiterCount() << "\n" << fmt::format("{}", fmt::join(log_.Texts(), "\n"));
    const auto texts = log_.Texts();
    const auto found = std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(line); });
    EXPECT_TRUE(found->ends_with("); retrying in " + delays[i] + "s")) << *found;
    if (i + 1 < delays.size()) time->Advance(std::chrono::seconds(std::stoi(delays[i])));
  }
  loop_.Do([&] { stopping.Cancel(); });
  ASSERT_EQ(connected.wait_for(testing_support::kHubTestDeadline), std::future_status::ready);
  EXPECT_THROW(connected.get(), OperationCancelled);
}

}  // namespace
}  // namespace drav
