#pragma once

// The sign-in endpoints of the loopback test server: the identity service's
// refresh-token grant and client-credentials grant, and the team server's
// own token refresh. Tests say which tokens and credentials are valid and
// script the next answers; every request is recorded. Every member may be
// called from any thread. Tokens and secrets stay in the records: the
// one-line description of a request (Describe) shows neither.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/test_server/answer_hold.h"

namespace drav::test_server {

inline constexpr std::string_view kAuthenticatePath = "/user_management/authenticate";
inline constexpr std::string_view kClientCredentialsPath = "/oauth2/token";
inline constexpr std::string_view kServerRefreshPath = "/auth/refresh";
inline constexpr std::string_view kDiscoveryPath = "/auth/config";

// How a refresh-token grant is answered.
enum class AuthenticateAnswer {
  kRotate,           // new tokens for an accepted refresh token (400 for another one)
  kBadRequest,       // 400 invalid_grant
  kTooManyRequests,  // 429
  kUnavailable,      // 503
  kNullBody,         // 200 with the body "null"
  kSilence,          // no answer until the client gives up
};

struct AuthExchange {
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;    // as received: it holds tokens and secrets
  int status = 0;      // 0: left unanswered
  std::string answer;  // the body answered
};

// What the HTTP side sends back; `silent`: nothing.
struct AuthReply {
  AuthReply() = default;
  AuthReply(int status_code, std::string answer_body, bool no_answer = false, std::string redirect_to = "")
      : status(status_code), body(std::move(answer_body)), silent(no_answer), location(std::move(redirect_to)) {}

  int status = 200;
  std::string body;
  bool silent = false;
  std::string location;  // a redirect's target, when set
};

// How GET /auth/config is answered: by default 200 with the provider and a
// machine_token_url naming this server's own token endpoint.
struct DiscoveryAnswer {
  int status = 200;
  std::string provider = "workos";
  bool advertise_token_url = true;
  std::optional<std::string> body;      // sent as it is instead ("null", "not json", ...)
  std::optional<std::string> redirect;  // answered 302 with this Location
};

class TestAuthEndpoints {
 public:
  // The refresh-token grant accepts `refresh_token` for `client_id` once: a
  // rotation issues a new access token and a new refresh token, which
  // replaces it.
  void AcceptRefreshToken(std::string client_id, std::string refresh_token);
  // The answers to the next refresh-token grants, in order; kRotate after
  // them.
  void ScriptAuthenticate(std::vector<AuthenticateAnswer> answers);

  // The one client id and secret pair the client-credentials grant accepts.
  void AcceptClientCredentials(std::string client_id, std::string client_secret);
  // The "expires_in" of minted machine tokens; none leaves the member out.
  void SetMachineTokenLifetime(std::optional<int> expires_in);

  // POST /auth/refresh trades `access_token` for a new one, once.
  void AcceptServerToken(std::string access_token);
  // The "expires_in" of server refreshes; none leaves the member out.
  void SetServerTokenLifetime(std::optional<int> expires_in);

  // Issued access tokens are JWT-shaped; with an expiry set, their payload
  // carries it as "exp".
  void SetIssuedTokenExpiry(std::optional<std::chrono::system_clock::time_point> expiry);

  // The base URL the server listens on, for the advertised token endpoint.
  void SetBaseUrl(std::string base_url);
  void SetDiscovery(DiscoveryAnswer answer);
  // Holds the answers of GET /auth/config, so that a test sees how many of
  // a client's callers ask at once.
  AnswerHold& discovery_hold() { return discovery_hold_; }
  // The next `count` requests on any route other than the sign-in endpoints
  // are answered 401.
  void ScriptUnauthorized(size_t count);
  bool TakeScriptedUnauthorized();
  // On: the hub accepts only bearers this server issued (machine tokens and
  // server refreshes) or was told to accept.
  void RequireKnownBearer(bool require);
  void AcceptBearer(std::string token);
  // Whether an Authorization header passes the hub's check.
  bool BearerAccepted(std::string_view authorization) const;

  std::vector<AuthExchange> Exchanges() const;
  size_t Count(std::string_view path) const;
  // Called for every request, after it was answered (or left unanswered).
  void SetObserver(std::function<void(const AuthExchange&)> observer);

  // The answer to a request for one of the paths above; none for any other
  // path.
  std::optional<AuthReply> Answer(std::string_view method, std::string_view path, std::string_view content_type,
                                  std::string_view body);

  // "POST /oauth2/token client_credentials -> 200": no token, no secret.
  static std::string Describe(const AuthExchange& exchange);

 private:
  AuthReply Authenticate(std::string_view body);
  AuthReply ClientCredentials(std::string_view body);
  AuthReply ServerRefresh(std::string_view body);
  AuthReply Discovery() const;
  std::string IssueAccessToken();

  struct Accepted {
    std::string client_id;
    std::string refresh_token;
  };

  mutable std::mutex mutex_;
  std::vector<Accepted> refresh_tokens_;
  std::vector<AuthenticateAnswer> script_;
  std::optional<std::pair<std::string, std::string>> client_credentials_;
  std::optional<int> machine_lifetime_ = 3600;
  std::vector<std::string> server_tokens_;
  std::optional<int> server_lifetime_ = 3600;
  std::optional<std::chrono::system_clock::time_point> expiry_;
  std::string base_url_;
  DiscoveryAnswer discovery_;
  AnswerHold discovery_hold_;
  size_t unauthorized_ = 0;
  bool require_known_bearer_ = false;
  std::vector<std::string> known_bearers_;
  size_t issued_ = 0;
  std::vector<AuthExchange> exchanges_;
  std::function<void(const AuthExchange&)> observer_;
};

}  // namespace drav::test_server
