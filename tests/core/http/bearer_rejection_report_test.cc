/*
 * Runs the rejection reporter in front of a real curl transport against a local test server and
 * compares the exact lines it hands to its sink. The fixture is itself that sink, so a request
 * sent through its chain ends as an entry in its own list. Hand-built tokens supply the claims,
 * and a fake clock supplies the time printed at the end of a line. The later tests call the
 * parsing helpers directly, with no server.
 */
#include "core/http/bearer_rejection_report.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "core/http/curl_transport.h"
#include "core/http/jwt_claims.h"
#include "tests/support/manual_clock.h"
#include "tests/support/http_test_server.h"

namespace drav {
namespace {

using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::RunOn;
using testing::TestResponse;

// Gives the form a JWT segment takes: OpenSSL encodes with the standard alphabet and padding, so
// the padding is stripped and '+' and '/' are swapped afterwards.
std::string Base64Url(std::string_view text) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes after the text. Four bytes of input need 4 * 2 + 1 = 9; the call returns 8, the resize
  // drops the NUL, and removing two '=' leaves 6.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(length));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Only the payload varies. The last segment is plain text and not a computed signature, so claims
// read from such a token are read without verifying one.
std::string Jwt(std::string_view payload) { return "eyJhbGciOiJub25lIn0." + Base64Url(payload) + ".sig"; }

// The chain's reports are kept in `reports`.
struct Fixture final : private IBearerRejectionSink {
  explicit Fixture(HttpTestServer::Handler handler)
      : server(std::move(handler)),
        chain(BuildChain({std::make_shared<BearerRejectionReportHandler>(time, Unowned<IBearerRejectionSink>(*this))},
                         std::make_shared<CurlTransport>(io, TransportOptions{}))) {}

  Result<HttpResponse> Send(std::string method, std::string path, std::optional<std::string> authorization) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = server.Url(path);
    if (method != "GET") request.body = "{}";
    if (authorization) request.headers.Add("Authorization", *authorization);
    return RunOn(io, chain->SendAsync(request, {}));
  }

  // Members are initialised in declaration order, and the constructor builds the chain from time
  // and io, so chain has to stay last. It is then also destroyed first, while the objects it was
  // built from still exist.
  testing_support::FakeTime time;
  std::vector<std::string> reports;
  HttpTestServer server;
  boost::asio::io_context io;
  std::shared_ptr<HttpHandler> chain;

 private:
  void BearerRejected(const std::string& line) override { reports.push_back(line); }
};

// The fake clock's start instant as a report prints it, with seven fractional digits. No test here
// advances the clock, so the same suffix fits every expected line.
constexpr const char* kRejectionReportNow = "2023-11-14T22:13:20.0000000+00:00";

TEST(BearerRejectionReportTest, ReportsTheErrorCodeAndTheClaimsWithoutTheToken) {
  std::string token = Jwt(R"({"sub":"user-7"})");
  Fixture f([](const ReceivedRequest&) { return TestResponse{.status = 401, .body = R"({"error":"token_expired"})"}; });
  Result<HttpResponse> result = f.Send("POST", "/hooks/x?secret=1", "Bearer " + token);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->body, R"({"error":"token_expired"})");
  ASSERT_EQ(f.reports.size(), 1u);
  // The query string is left out of the reported path, and claims absent from the token print as
  // "-".
  EXPECT_EQ(f.reports[0],
            std::string("401 from POST /hooks/x: server error=token_expired; bearer sub=user-7 iat=- exp=-; "
                        "local_now=") +
                kRejectionReportNow);
  EXPECT_EQ(f.reports[0].find(token), std::string::npos);
}

TEST(BearerRejectionReportTest, ReadsTheChallengeAndKeepsLongBodies) {
  struct Case {
    TestResponse response;
    std::optional<std::string> authorization;
    std::string expected;
  };
  std::string long_body(5000, 'x');
  // A comma inside a quoted description does not end the parameter. An empty error in the
  // challenge prints as "-", while an empty one in a JSON body prints as nothing. Basic
  // credentials count as no bearer.
  const Case cases[] = {
      {TestResponse{.status = 401,
                    .headers = {{"WWW-Authenticate",
                                 R"(Bearer realm="drav", error="invalid_token", error_description="gone, really")"}}},
       std::nullopt, "401 from GET /p: server error=invalid_token; no bearer sent; local_now="},
      {TestResponse{.status = 401, .headers = {{"WWW-Authenticate", R"(Bearer error="")"}}}, "Basic dTpw",
       "401 from GET /p: server error=-; no bearer sent; local_now="},
      {TestResponse{.status = 401, .body = R"({"error":""})"}, "Bearer not-a-jwt",
       "401 from GET /p: server error=; bearer is not a readable JWT; local_now="},
      {TestResponse{.status = 401, .body = long_body}, std::nullopt,
       "401 from GET /p: server error=-; no bearer sent; local_now="},
  };
  for (const Case& c : cases) {
    Fixture f([&](const ReceivedRequest&) { return c.response; });
    Result<HttpResponse> result = f.Send("GET", "/p", c.authorization);
    ASSERT_TRUE(result.has_value());
    // Reading the body for an error code must not consume or shorten it: the caller still gets all
    // 5000 characters.
    EXPECT_EQ(result->body, c.response.body);
    ASSERT_EQ(f.reports.size(), 1u);
    EXPECT_EQ(f.reports[0], c.expected + kRejectionReportNow);
  }
  // A 403 yields no line, even though it too is a refusal.
  Fixture ok([](const ReceivedRequest&) { return TestResponse{.status = 403}; });
  ok.Send("GET", "/p", std::nullopt);
  EXPECT_TRUE(ok.reports.empty());
}

TEST(BearerRejectionReportTest, DescribesClaimsAgainstTheLocalClock) {
  testing_support::FakeTime clock;
  auto now = clock.UtcNow();
  long long now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string expired = Jwt(R"({"sub":"a","iat":)" + std::to_string(now_seconds - 3600) + R"(,"exp":)" +
                            std::to_string(now_seconds - 90) + "}");
  // The offset is exp minus now, so a token that ran out 90 seconds ago shows -90s: 22:13:20
  // becomes 22:11:50.
  EXPECT_EQ(BearerRejection::DescribeBearer(expired, now),
            "bearer sub=a iat=2023-11-14T21:13:20.0000000+00:00 exp=2023-11-14T22:11:50.0000000+00:00 (-90s from now)");
  EXPECT_EQ(BearerRejection::DescribeBearer("a.b", now), "bearer is not a readable JWT");
  // A lone base64 character left over after groups of four carries 6 bits, too few for a byte, so
  // no valid segment has this length.
  EXPECT_EQ(BearerRejection::DescribeBearer("a.bbbbb.c", now), "bearer is not a readable JWT");  // 5 % 4 == 1
  EXPECT_EQ(JwtClaims::TryGetString(Jwt(R"({"sub":"x"})"), "sub"), "x");
}

TEST(BearerRejectionReportTest, PrintableAndChallengeParsing) {
  std::string long_code(250, 'e');
  // Text is cut after 200 characters and marked with an ellipsis; a line break becomes '?', which
  // keeps a report on one line.
  EXPECT_EQ(BearerRejection::Printable(long_code), std::string(200, 'e') + "…");
  EXPECT_EQ(BearerRejection::Printable("a\nb"), "a?b");
  EXPECT_EQ(BearerRejection::ChallengeError({"Basic realm=x", R"(Bearer error="say \"no\"")"}), "say \"no\"");
  // Empty list elements and the valueless flag are dropped, spaces around '=' are ignored, and the
  // quoted comma stays in b's value.
  auto params = BearerRejection::AuthParams(R"(, a = 1 ,flag, b="x,y" ,)");
  EXPECT_EQ(params, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x,y"}}));
}

}  // namespace
}  // namespace drav
