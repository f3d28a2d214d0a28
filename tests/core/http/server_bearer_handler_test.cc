#include "core/http/server_bearer_handler.h"

#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "tests/support/http_test_server.h"

namespace drav {
namespace {

using testing::HttpTestServer;
using testing::RunOn;

class FixedSource final : public ICredentialSource {
 public:
  boost::asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken) override {
    co_return CredentialState{"token-9", AuthStatus::kOk, std::nullopt, std::nullopt};
  }
  boost::asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string>, CancelToken) override {
    co_return CredentialState{};
  }
};

TEST(ServerBearerHandlerTest, SendsTheBearerOnlyToTheConfiguredServer) {
  HttpTestServer configured;
  HttpTestServer elsewhere;
  boost::asio::io_context io;
  auto chain = BuildChain({std::make_shared<ServerBearerHandler>(std::make_shared<FixedSource>(), configured.Url("/"))},
                          std::make_shared<CurlTransport>(io, TransportOptions{}));
  for (const HttpTestServer* server : {&configured, &elsewhere}) {
    HttpRequest request;
    request.url = server->Url("/api");
    request.headers.Add("Authorization", "Bearer stale");
    ASSERT_TRUE(RunOn(io, chain->SendAsync(request, {})).has_value());
  }
  EXPECT_EQ(configured.requests().at(0).Header("Authorization"), "Bearer token-9");
  EXPECT_FALSE(elsewhere.requests().at(0).Header("Authorization").has_value());
}

}  // namespace
}  // namespace drav
