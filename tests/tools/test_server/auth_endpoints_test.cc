/*
 * Drives the sign-in endpoints' answering code directly with method, path, content type and body,
 * so no socket is involved. Accepted credentials are registered first, then an observer turns each
 * exchange into a one-line description. The requests build on one another: a refresh token taken
 * from one answer is spent in a later one. The log checked at the end therefore depends on their
 * order.
 */
#include "tools/test_server/test_auth_endpoints.h"

#include <gtest/gtest.h>

#include "core/contracts/sign_in_records.h"
#include "core/json/json.h"

namespace drav::test_server {
namespace {

TEST(TestAuthEndpointsTest, RecordsEveryRequestAndDescribesNoSecret) {
  TestAuthEndpoints auth;
  auth.AcceptRefreshToken("client", "refresh secret");
  auth.AcceptClientCredentials("machine", "client-secret");
  auth.AcceptServerToken("server-token");
  std::vector<std::string> seen;
  // Set before the first request, so that `seen` holds a line for each recorded exchange.
  auth.SetObserver([&](const AuthExchange& exchange) { seen.push_back(TestAuthEndpoints::Describe(exchange)); });

  // The `+` is form encoding for a space, so this body matches the registered "refresh secret".
  auto rotated = auth.Answer("POST", kAuthenticatePath, "application/x-www-form-urlencoded",
                             "grant_type=refresh_token&client_id=client&refresh_token=refresh+secret");
  ASSERT_TRUE(rotated.has_value());
  EXPECT_EQ(rotated->status, 200);
  const auto response = json::Read<WorkOSAuthResponse>(rotated->body).value();
  // The old refresh token is spent; the new one works once.
  EXPECT_EQ(auth.Answer("POST", kAuthenticatePath, "", "grant_type=refresh_token&client_id=client&refresh_token="
                                                       "refresh%20secret")->status,
            400);
  EXPECT_EQ(auth.Answer("POST", kAuthenticatePath, "",
                        "grant_type=refresh_token&client_id=client&refresh_token=" + *response.refresh_token)
                ->status,
            200);
  EXPECT_EQ(auth.Answer("POST", kClientCredentialsPath, "",
                        "grant_type=client_credentials&client_id=machine&client_secret=client-secret")
                ->status,
            200);
  // A wrong client secret gives 401, whereas a spent refresh token gives 400.
  EXPECT_EQ(auth.Answer("POST", kClientCredentialsPath, "",
                        "grant_type=client_credentials&client_id=machine&client_secret=guess")
                ->status,
            401);
  EXPECT_EQ(auth.Answer("POST", kServerRefreshPath, "application/json", R"({"access_token":"server-token"})")->status,
            200);
  // The same body as before: the server token was used up by the first refresh.
  EXPECT_EQ(auth.Answer("POST", kServerRefreshPath, "application/json", R"({"access_token":"server-token"})")->status,
            401);
  auth.ScriptAuthenticate({AuthenticateAnswer::kSilence});
  // Silence is still an answer object, with `silent` set; a path not served here gives no value at
  // all.
  EXPECT_TRUE(auth.Answer("POST", kAuthenticatePath, "", "grant_type=refresh_token&refresh_token=x")->silent);
  EXPECT_FALSE(auth.Answer("POST", "/hubs/sessions/negotiate", "", "").has_value());

  // Nine calls were made, but the negotiate one is not recorded: four authenticate, two client
  // credentials and two server refresh make eight.
  EXPECT_EQ(auth.Exchanges().size(), 8u);
  EXPECT_EQ(auth.Count(kServerRefreshPath), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "POST /user_management/authenticate refresh_token -> 200",
                      "POST /user_management/authenticate refresh_token -> 400",
                      "POST /user_management/authenticate refresh_token -> 200",
                      "POST /oauth2/token client_credentials -> 200",
                      "POST /oauth2/token client_credentials -> 401",
                      "POST /auth/refresh -> 200",
                      "POST /auth/refresh -> 401",
                      "POST /user_management/authenticate refresh_token -> no answer",
                  }));
  // A grant type the server does not know is not repeated either.
  AuthExchange odd{"POST", std::string(kClientCredentialsPath), "", "grant_type=s3cret", 400, ""};
  // The unknown grant type is left out, while the path and status stay.
  EXPECT_EQ(TestAuthEndpoints::Describe(odd), "POST /oauth2/token -> 400");
}

}  // namespace
}  // namespace drav::test_server
