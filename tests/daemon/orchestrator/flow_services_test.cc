#include "daemon/orchestrator/flow_services.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/http/credentials.h"
#include "core/http/curl_transport.h"
#include "daemon/vendors/claude/claude_launcher.h"
#include "daemon/vendors/codex/codex_reviewer_model_resolver.h"
#include "tests/support/http_test_server.h"

namespace drav {
namespace {

// Submissions are relayed whatever the server answers; the URL gets one
// slash between the server and the path.
TEST(FlowServicesTest, SubmissionsAreRelayedAsTheServerAnswered) {
  testing::HttpTestServer server([](const testing::ReceivedRequest& request) {
    if (request.target == "/api/flows/reviewer/result") return testing::TestResponse{.status = 409, .body = "not json"};
    return testing::TestResponse{.status = 200, .body = ""};
  });
  boost::asio::io_context io;
  const HttpClient client("background", std::make_shared<CurlTransport>(io, TransportOptions{}));
  const std::string base = server.Url("/") + "//";
  Result<FlowRelayReply> conflict = testing::RunOn(
      io, ForwardFlowSubmissionAsync(client, base, "/api/flows/reviewer/result", R"({"verdict":"ok"})", {}));
  ASSERT_TRUE(conflict) << conflict.error().message;
  EXPECT_EQ(*conflict, (FlowRelayReply{.status = 409, .body = "not json"}));
  Result<FlowRelayReply> empty = testing::RunOn(
      io, ForwardFlowSubmissionAsync(client, base, "/api/flows/participant/message", "{}", {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (FlowRelayReply{.status = 200, .body = ""}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/flows/reviewer/result");
  EXPECT_EQ(requests[0].body, R"({"verdict":"ok"})");
  EXPECT_NE(requests[0].Header("Content-Type").value_or("").find("application/json"), std::string::npos);

  // Only a transport failure fails.
  Result<FlowRelayReply> refused =
      testing::RunOn(io, ForwardFlowSubmissionAsync(client, "http://127.0.0.1:1", "/x", "{}", {}));
  EXPECT_FALSE(refused);
}

// The server's client as sign-in left it: usable or not; the names asked
// for are kept.
class SignedInClient final : public IBrindavalHttpClient {
 public:
  SignedInClient(HttpClient client, AuthStatus status) : client_(std::move(client)), status_(status) {}
  boost::asio::awaitable<Result<AuthAttempt>> AttemptAsync(HttpClientName name, CancelToken) override {
    names.push_back(std::string(HttpClientNameText(name)));
    AuthAttempt attempt;
    attempt.client = client_;
    attempt.status = status_;
    co_return attempt;
  }
  HttpClient ForBackground() override { return client_; }
  std::vector<std::string> names;

 private:
  HttpClient client_;
  AuthStatus status_;
};

// The bridge's relay posts a reviewer's submission with the hook lane's
// signed-in client and hands back the server's answer; without a usable
// client nothing is sent and the relay fails (the reviewer sees 500).
TEST(FlowServicesTest, TheBridgesRelayPostsWithTheHookClientOnlyWhenSignedIn) {
  testing::HttpTestServer server(
      [](const testing::ReceivedRequest&) { return testing::TestResponse{.status = 409, .body = R"({"e":1})"}; });
  boost::asio::io_context io;
  const HttpClient client("hook", std::make_shared<CurlTransport>(io, TransportOptions{}));
  auto signed_in = std::make_shared<SignedInClient>(client, AuthStatus::kOk);
  ServerFlowSubmissions relay(*signed_in, server.Url("/"));
  Result<FlowRelayReply> answered =
      testing::RunOn(io, relay.ForwardAsync("/api/flows/reviewer/result", R"({"verdict":"ok"})", {}));
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(*answered, (FlowRelayReply{.status = 409, .body = R"({"e":1})"}));
  EXPECT_EQ(signed_in->names, std::vector<std::string>{"brindaval-hook"});
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/flows/reviewer/result");
  EXPECT_EQ(server.requests()[0].body, R"({"verdict":"ok"})");

  SignedInClient not_signed_in(client, AuthStatus::kNotAuthenticated);
  ServerFlowSubmissions signed_out(not_signed_in, server.Url("/"));
  EXPECT_FALSE(testing::RunOn(io, signed_out.ForwardAsync("/api/flows/reviewer/result", "{}", {})));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(FlowServicesTest, ReviewerModelDispositions) {
  // Only available factories that run unattended lend their resolvers.
  struct Factory final : IHostedAgentRuntimeFactory {
    Factory(std::string vendor, std::shared_ptr<const IReviewerModelResolver> resolver, bool available = true)
        : vendor(std::move(vendor)), resolver(std::move(resolver)), available(available) {}
    std::string vendor;
    std::shared_ptr<const IReviewerModelResolver> resolver;
    bool available;
    std::string Vendor() const override { return vendor; }
    bool IsAvailable() const override { return available; }
    std::string CliPath() const override { return vendor; }
    bool SupportsUnattended() const override { return true; }
    bool SupportsRestartResume() const override { return false; }
    std::shared_ptr<const IReviewerModelResolver> ReviewerModelResolver() const override { return resolver; }
    boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext&, CancelToken) override {
      co_return Error::Make("not_startable", "not startable");
    }
  };
  const auto claude = std::make_shared<Factory>("claude", ClaudeReviewerModelResolver::Shared());
  const auto codex = std::make_shared<Factory>("codex", std::make_shared<CodexReviewerModelResolver>());
  const auto codex_missing = std::make_shared<Factory>("codex", std::make_shared<CodexReviewerModelResolver>(), false);
  const auto request = [](const char* vendor, const char* model) {
    return ReviewerModelResolveRequestV1{
        .request_id = "m1", .vendor = vendor, .requested_model = model, .expected_policy_version = "v"};
  };
  const auto answer = [](const char* vendor, const char* disposition) {
    return ReviewerModelResolveResponseV1{.request_id = "m1",
                                          .vendor = vendor,
                                          .policy_version = "reviewer_model_resolve_v1",
                                          .disposition = disposition};
  };
  auto opus = answer("claude", "accepted");
  opus.canonical_requested_model = "claude-opus-4-1";
  opus.launch_model = "Claude-Opus-4-1";
  opus.equivalence_key = "claude/opus";
  auto mismatch = answer("claude", "unavailable");
  mismatch.recognized_vendor = "codex";
  auto malformed = answer("claude", "invalid");
  malformed.diagnostic_code = "malformed_model_id";
  struct Case {
    ReviewerModelResolveRequestV1 request;
    RuntimeFactoryList factories;
    ReviewerModelResolveResponseV1 expected;
  };
  const Case cases[] = {
      {request("claude", " Claude-Opus-4-1 "), {codex, claude}, opus},
      {request("claude", "gpt-5"), {claude, codex}, mismatch},
      // The other vendor is not installed: nobody recognises the model.
      {request("claude", "gpt-5"), {claude, codex_missing}, answer("claude", "unavailable")},
      {request("claude", "claude-sonnetic"), {claude, codex}, answer("claude", "unavailable")},
      {request("claude", "two words"), {claude, codex}, malformed},
      {request("codex", "opus"), {claude}, answer("codex", "unavailable")},
      {request("gemini", "opus"), {claude, codex}, answer("gemini", "unavailable")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HandleResolveReviewerModel(c.request, c.factories), c.expected)
        << c.request.vendor << " " << c.request.requested_model;
  }
}

TEST(FlowServicesTest, SameFileSystemPath) {
  struct Case {
    std::optional<std::string> a;
    std::optional<std::string> b;
    bool same;
  };
  const Case cases[] = {
      {"/r/x", "/r/x/", true},
      {"/r/./x", "/r/y/../x", true},
      {"/r/A", "/r/a", false},
      {std::nullopt, "/r/x", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameFileSystemPath(c.a, c.b), c.same) << c.a.value_or("-") << " " << c.b.value_or("-");
  }
}

}  // namespace
}  // namespace drav
