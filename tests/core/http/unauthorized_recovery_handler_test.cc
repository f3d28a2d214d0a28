#include "core/http/unauthorized_recovery_handler.h"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;

// Hands out "T1" on resolve and "T<n+1>" on each rotation, counting calls.
class RecoveryCountingSource final : public ICredentialSource {
 public:
  explicit RecoveryCountingSource(bool has_bearer = true) : has_bearer_(has_bearer) {}
  boost::asio::awaitable<Result<CredentialState>> ResolveAsync(CancelToken) override {
    ++resolves;
    if (!has_bearer_) co_return CredentialState{};
    co_return CredentialState{"T1", AuthStatus::kOk, std::nullopt, std::nullopt};
  }
  boost::asio::awaitable<Result<CredentialState>> RotateAsync(std::optional<std::string> rejected,
                                                              CancelToken) override {
    const int n = ++rotations;
    std::lock_guard lock(mutex);
    rejected_bearers.push_back(rejected.value_or("(none)"));
    co_return CredentialState{"T" + std::to_string(n + 1), AuthStatus::kOk, std::nullopt, std::nullopt};
  }
  std::atomic<int> resolves{0};
  std::atomic<int> rotations{0};
  std::mutex mutex;
  std::vector<std::string> rejected_bearers;

 private:
  bool has_bearer_;
};

// A server that accepts only "Bearer <accepted>".
TestResponse AcceptOnly(const ReceivedRequest& request, const std::string& accepted) {
  if (request.Header("Authorization") == "Bearer " + accepted) return TestResponse{.body = "ok"};
  return TestResponse{.status = 401};
}

struct Lane {
  Lane(Shared<ICredentialSource> source, const std::string& server_url, bool recover)
      : chain(BuildChain({std::make_shared<UnauthorizedRecoveryHandler>(std::move(source), server_url, recover)},
                         std::make_shared<CurlTransport>(io, TransportOptions{}))) {}
  Result<HttpResponse> Send(HttpRequest request) { return RunOn(io, chain->SendAsync(std::move(request), {})); }
  static HttpRequest Post(std::string url) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = "{\"a\":1}";
    return request;
  }
  boost::asio::io_context io;
  std::shared_ptr<HttpHandler> chain;
};

TEST(UnauthorizedRecoveryHandlerTest, RotatesAndResendsOnceAfterA401) {
  HttpTestServer server([](const ReceivedRequest& request) { return AcceptOnly(request, "T2"); });
  auto source = MakeShared<RecoveryCountingSource>();
  Lane lane(source, server.Url("/"), true);
  const auto answer = lane.Send(Lane::Post(server.Url("/api/x")));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].Header("Authorization"), "Bearer T1");
  EXPECT_EQ(server.requests()[1].Header("Authorization"), "Bearer T2");
  EXPECT_EQ(server.requests()[1].body, "{\"a\":1}");
  EXPECT_EQ(source->rejected_bearers, std::vector<std::string>{"T1"});

  // The rotated bearer is kept: no further resolve, rotation or resend.
  EXPECT_EQ(lane.Send(Lane::Post(server.Url("/api/y")))->status, 200);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(source->resolves, 1);
  EXPECT_EQ(source->rotations, 1);
}

TEST(UnauthorizedRecoveryHandlerTest, AnswersA401UnchangedWhereRecoveryMayNotResend) {
  struct Case {
    std::string name;
    bool recover;
    bool guard_allows;
    int rotations;
    size_t sent;
  };
  for (const Case& c : {Case{"recovery off", false, true, 0, 1}, Case{"guard refuses", true, false, 1, 1},
                        Case{"second answer is 401 too", true, true, 1, 2}}) {
    HttpTestServer server([](const ReceivedRequest&) { return TestResponse{.status = 401}; });
    auto source = MakeShared<RecoveryCountingSource>();
    Lane lane(source, server.Url("/"), c.recover);
    HttpRequest request = Lane::Post(server.Url("/api/x"));
    request.options.emplace(std::string(kResendGuardOption), [allows = c.guard_allows] { return allows; });
    const auto answer = lane.Send(request);
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->status, 401) << c.name;
    EXPECT_EQ(source->rotations, c.rotations) << c.name;
    EXPECT_EQ(server.requests().size(), c.sent) << c.name;
    // The next request carries the rotated bearer when there was a rotation.
    (void)lane.Send(Lane::Post(server.Url("/api/y")));
    EXPECT_EQ(server.requests()[c.sent].Header("Authorization"), c.rotations ? "Bearer T2" : "Bearer T1") << c.name;
  }
}

TEST(UnauthorizedRecoveryHandlerTest, SendsTheBearerOnlyToTheConfiguredServer) {
  HttpTestServer configured([](const ReceivedRequest& request) { return AcceptOnly(request, "T1"); });
  HttpTestServer elsewhere([](const ReceivedRequest&) { return TestResponse{.status = 401}; });
  auto source = MakeShared<RecoveryCountingSource>();
  Lane lane(source, configured.Url("/"), true);
  for (const HttpTestServer* server : {&configured, &elsewhere}) {
    HttpRequest request = Lane::Post(server->Url("/api"));
    request.headers.Add("Authorization", "Bearer stale");
    ASSERT_TRUE(lane.Send(request).has_value());
  }
  EXPECT_EQ(configured.requests().at(0).Header("Authorization"), "Bearer T1");
  ASSERT_EQ(elsewhere.requests().size(), 1u) << "another origin's 401 is not recovered";
  EXPECT_FALSE(elsewhere.requests().at(0).Header("Authorization").has_value());
  EXPECT_EQ(source->rotations, 0);
}

TEST(UnauthorizedRecoveryHandlerTest, ConcurrentFirstRequestsShareOneResolution) {
  HttpTestServer server([](const ReceivedRequest& request) { return AcceptOnly(request, "T1"); });
  auto source = MakeShared<RecoveryCountingSource>();
  Lane lane(source, server.Url("/"), true);
  int ok = 0;
  for (int i = 0; i < 10; ++i) {
    boost::asio::co_spawn(
        lane.io,
        [&]() -> boost::asio::awaitable<void> {
          auto answer = co_await lane.chain->SendAsync(Lane::Post(server.Url("/api")), {});
          if (answer && answer->status == 200) ++ok;
        },
        testing_support::FailTestOnException{"SendAsync"});
  }
  lane.io.run();
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(source->resolves, 1);
}

TEST(UnauthorizedRecoveryHandlerTest, A401WithoutBearerMakesTheNextRequestResolveAgain) {
  HttpTestServer server([](const ReceivedRequest& request) { return AcceptOnly(request, "T2"); });
  auto source = MakeShared<RecoveryCountingSource>(/*has_bearer=*/false);
  {
    Lane lane(source, server.Url("/"), true);
    EXPECT_EQ(lane.Send(Lane::Post(server.Url("/api")))->status, 200);
    EXPECT_EQ(source->rejected_bearers, std::vector<std::string>{"(none)"});
    EXPECT_FALSE(server.requests()[0].Header("Authorization").has_value());
  }
  // Without recovery the 401 neither rotates nor clears the resolution.
  Lane hook(source, server.Url("/"), false);
  EXPECT_EQ(hook.Send(Lane::Post(server.Url("/api")))->status, 401);
  EXPECT_EQ(hook.Send(Lane::Post(server.Url("/api")))->status, 401);
  EXPECT_EQ(source->resolves, 2) << "one per chain";
  EXPECT_EQ(source->rotations, 1);
}

}  // namespace
}  // namespace drav
