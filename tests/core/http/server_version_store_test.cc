#include "core/http/server_version_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/http/curl_transport.h"
#include "core/http/observation_header_handler.h"
#include "tests/support/manual_clock.h"
#include "tests/support/http_test_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;

fs::path TempRoot() {
  fs::path root = fs::temp_directory_path() / ("drav-http-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(root);
  return root;
}

TEST(ServerVersionStoreTest, CapturesTheServerVersionPerServer) {
  fs::path root = TempRoot();
  std::string version = "1.0";
  HttpTestServer server([&](const ReceivedRequest& r) {
    TestResponse response;
    if (r.target != "/none") response.headers.emplace_back(std::string(kServerVersionHeader), version);
    return response;
  });
  testing_support::FakeTime time;
  boost::asio::io_context io;
  std::string server_url = server.Url("/");
  auto chain = BuildChain({std::make_shared<ServerVersionCaptureHandler>(server_url, root, time)},
                          std::make_shared<CurlTransport>(io, TransportOptions{}));
  auto get = [&](std::string path) {
    HttpRequest request;
    request.url = server.Url(path);
    ASSERT_TRUE(RunOn(io, chain->SendAsync(request, {})).has_value());
  };
  fs::path file = ServerVersionStore::PathFor(server_url, root);

  get("/none");
  EXPECT_FALSE(fs::exists(file));
  get("/a");
  EXPECT_EQ(ServerVersionStore::Get(server_url, root), "1.0");
  EXPECT_EQ(ServerVersionStore::Get("http://127.0.0.1:" + std::to_string(server.port()), root), "1.0");
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("{\"url\":\"http://127.0.0.1:" + std::to_string(server.port()) + "\",\"version\":\"1.0\",\"seen_at\":\"2023-11-14T22:13:20"))
      << text;

  fs::remove(file);
  get("/a");  // the same version again: this process already wrote it
  EXPECT_FALSE(fs::exists(file));
  version = "1.1";
  get("/a");
  EXPECT_EQ(ServerVersionStore::Get(server_url, root), "1.1");
  version = "";
  get("/a");
  EXPECT_EQ(ServerVersionStore::Get(server_url, root), "1.1");
  fs::remove_all(root);
}

TEST(ServerVersionStoreTest, NormalizesAndNeverFails) {
  EXPECT_EQ(ServerVersionStore::PathFor("https://a.example", "/r"), ServerVersionStore::PathFor("https://A.example:443/", "/r"));
  EXPECT_EQ(ServerVersionStore::Normalize(" not a url/ "), "not a url");
  testing_support::FakeTime clock;
  ServerVersionStore::Set("https://a.example", "2.0", "/proc/no-such-dir", clock);
  EXPECT_EQ(ServerVersionStore::Get("https://a.example", "/proc/no-such-dir"), std::nullopt);
  EXPECT_EQ(ServerVersionStore::Get(std::nullopt, "/tmp"), std::nullopt);
}

TEST(ObservationHeaderHandlerTest, AnnouncesTheVersionAndTheUpdateCheck) {
  HttpTestServer server;
  boost::asio::io_context io;
  struct Case {
    std::optional<std::string> version;
    bool off;
    std::optional<std::string> cli_header;
    std::optional<std::string> check_header;
  };
  const Case cases[] = {{"1.2.3", true, "1.2.3", "off"},
                        {"1.2.3", false, "1.2.3", std::nullopt},
                        {ObservationHeaderHandler::Usable("Unknown"), true, std::nullopt, "off"}};
  size_t index = 0;
  for (const Case& c : cases) {
    auto chain = BuildChain({std::make_shared<ObservationHeaderHandler>(c.version, c.off)},
                            std::make_shared<CurlTransport>(io, TransportOptions{}));
    HttpRequest request;
    request.url = server.Url();
    ASSERT_TRUE(RunOn(io, chain->SendAsync(request, {})).has_value());
    auto received = server.requests().at(index++);
    EXPECT_EQ(received.Header(kCliVersionHeader), c.cli_header);
    EXPECT_EQ(received.Header(kUpdateCheckHeader), c.check_header);
  }
  EXPECT_EQ(ObservationHeaderHandler::Usable("  "), std::nullopt);
  std::map<std::string, std::string> headers;
  AddObservationHeaders(headers, true);
  EXPECT_EQ(headers.count(std::string(kUpdateCheckHeader)), headers.count(std::string(kCliVersionHeader)));
}

}  // namespace
}  // namespace drav
