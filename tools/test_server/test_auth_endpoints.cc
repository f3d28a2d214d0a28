/*
 * Plays the sign-in side of the server from memory: Answer() picks a handler by path, records the
 * exchange and then calls the observer. The handlers check the form or JSON body against what
 * tests accepted and mint tokens through IssueAccessToken(), which also adds them to the bearers
 * that BearerAccepted() knows. One mutex guards all of this state; the private handlers take no
 * lock themselves and rely on Answer() holding it. Refresh tokens and server tokens are replaced
 * in place when used, so the order of requests decides which ones are still valid.
 */
#include "tools/test_server/test_auth_endpoints.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "core/contracts/sign_in_records.h"
#include "core/json/json.h"

namespace drav::test_server {
namespace {

// Base64 with the URL-safe digits and no '=' padding, as the parts of a JWT use. A digit goes out
// for each full six bits: the byte "a" (0x61) gives 24, "Y", and leaves the two bits 01.
std::string Base64Url(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    // At most four unwritten bits wait here, so whatever the shift pushes out of the 32 bits has
    // already been written.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kDigits[(bits >> count) & 63];
    }
  }
  // The two or four bits left over are filled with zeros on the right: 01 becomes 010000, 16, so
  // "a" ends as "YQ".
  if (count > 0) out += kDigits[(bits << (6 - count)) & 63];
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it stays as it is: "a%2Bb+c" gives "a+b c", and "5%" stays
// "5%".
std::string FormDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    std::string_view pair = body.substr(0, body.find('&'));
    // The '&' goes with its pair. The last pair has none, and the min keeps the removal within the
    // body: 3 bytes for a final "a=1", not 4.
    body.remove_prefix(std::min(body.size(), pair.size() + 1));
    size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    // Names and values are decoded only after the split, so an encoded "%26" or "%3D" stays inside
    // its value. When a name repeats, emplace keeps the first value.
    fields.emplace(FormDecode(pair.substr(0, equals)), FormDecode(pair.substr(equals + 1)));
  }
  return fields;
}

// An absent field reads as an empty string, so the handlers can compare it directly but can't tell
// it from a field sent empty.
std::string Field(const std::map<std::string, std::string>& fields, const std::string& name) {
  auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
}

// `error` goes into the JSON unescaped: pass plain codes without quotes or backslashes.
AuthReply OAuthError(int status, std::string_view error) {
  return AuthReply{status, R"({"error":")" + std::string(error) + R"("})"};
}

// Issued tokens are made of [A-Za-z0-9._-] only: they go into JSON as they are.
std::string TokenAnswer(const std::string& access_token, std::optional<int> expires_in, std::string_view extra) {
  // `extra` is pasted in just before the closing brace, so it must be empty or start with a comma.
  std::string body = R"({"access_token":")" + access_token + '"';
  if (expires_in) body += R"(,"expires_in":)" + std::to_string(*expires_in);
  body += extra;
  return body + "}";
}

}  // namespace

void TestAuthEndpoints::AcceptRefreshToken(std::string client_id, std::string refresh_token) {
  std::lock_guard lock(mutex_);
  refresh_tokens_.push_back(Accepted{std::move(client_id), std::move(refresh_token)});
}

void TestAuthEndpoints::ScriptAuthenticate(std::vector<AuthenticateAnswer> answers) {
  std::lock_guard lock(mutex_);
  // Replaces what is left of an earlier script instead of adding to it.
  script_ = std::move(answers);
}

void TestAuthEndpoints::AcceptClientCredentials(std::string client_id, std::string client_secret) {
  std::lock_guard lock(mutex_);
  client_credentials_.emplace(std::move(client_id), std::move(client_secret));
}

void TestAuthEndpoints::SetMachineTokenLifetime(std::optional<int> expires_in) {
  std::lock_guard lock(mutex_);
  machine_lifetime_ = expires_in;
}

void TestAuthEndpoints::AcceptServerToken(std::string access_token) {
  std::lock_guard lock(mutex_);
  server_tokens_.push_back(std::move(access_token));
}

void TestAuthEndpoints::SetServerTokenLifetime(std::optional<int> expires_in) {
  std::lock_guard lock(mutex_);
  server_lifetime_ = expires_in;
}

void TestAuthEndpoints::SetIssuedTokenExpiry(std::optional<std::chrono::system_clock::time_point> expiry) {
  std::lock_guard lock(mutex_);
  expiry_ = expiry;
}

std::vector<AuthExchange> TestAuthEndpoints::Exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

// Counts refused and unanswered requests as well as successful ones.
size_t TestAuthEndpoints::Count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(exchanges_.begin(), exchanges_.end(), [&](const AuthExchange& e) { return e.path == path; }));
}

void TestAuthEndpoints::SetObserver(std::function<void(const AuthExchange&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::optional<AuthReply> TestAuthEndpoints::Answer(std::string_view method, std::string_view path,
                                                   std::string_view content_type, std::string_view body) {
  // Requests for other paths leave here before anything is recorded or observed.
  if (path != kAuthenticatePath && path != kClientCredentialsPath && path != kServerRefreshPath &&
      path != kDiscoveryPath) {
    return std::nullopt;
  }
  AuthReply reply;
  AuthExchange exchange;
  exchange.method = method;
  exchange.path = path;
  exchange.content_type = content_type;
  exchange.body = body;
  std::function<void(const AuthExchange&)> observer;
  {
    std::lock_guard lock(mutex_);
    if (path == kDiscoveryPath) {
      reply = method == "GET" ? Discovery() : AuthReply{405, ""};
    } else if (method != "POST") {
      reply = AuthReply{405, ""};
    } else if (path == kAuthenticatePath) {
      reply = Authenticate(body);
    } else if (path == kClientCredentialsPath) {
      reply = ClientCredentials(body);
    } else {
      reply = ServerRefresh(body);
    }
    // A silent reply leaves status 0 and an empty answer in the record, which Describe() shows as
    // "no answer".
    if (!reply.silent) {
      exchange.status = reply.status;
      exchange.answer = reply.body;
    }
    exchanges_.push_back(exchange);
    observer = observer_;
  }
  // Called on a copy and after the lock is released: the mutex isn't recursive, so an observer
  // that calls Exchanges() or Count() under it would deadlock. The exchange is already in the
  // record by then.
  if (observer) observer(exchange);
  return reply;
}

std::string TestAuthEndpoints::Describe(const AuthExchange& exchange) {
  std::string line = exchange.method + " " + exchange.path;
  // The server refresh takes a JSON body, not a form, so it has no grant type to look for.
  if (exchange.path != kServerRefreshPath) {
    std::string grant = Field(ParseForm(exchange.body), "grant_type");
    // Only the grant types this server knows, so nothing a client sent
    // by mistake shows.
    if (grant == "refresh_token" || grant == "client_credentials") line += " " + grant;
  }
  return line + " -> " + (exchange.status == 0 ? std::string("no answer") : std::to_string(exchange.status));
}

void TestAuthEndpoints::SetBaseUrl(std::string base_url) {
  std::lock_guard lock(mutex_);
  base_url_ = std::move(base_url);
}

void TestAuthEndpoints::SetDiscovery(DiscoveryAnswer answer) {
  std::lock_guard lock(mutex_);
  discovery_ = std::move(answer);
}

void TestAuthEndpoints::ScriptUnauthorized(size_t count) {
  std::lock_guard lock(mutex_);
  unauthorized_ = count;
}

bool TestAuthEndpoints::TakeScriptedUnauthorized() {
  std::lock_guard lock(mutex_);
  // The check and the decrement share one lock, so a count of 2 yields exactly two refusals even
  // when requests arrive together.
  if (unauthorized_ == 0) return false;
  --unauthorized_;
  return true;
}

void TestAuthEndpoints::RequireKnownBearer(bool require) {
  std::lock_guard lock(mutex_);
  require_known_bearer_ = require;
}

void TestAuthEndpoints::AcceptBearer(std::string token) {
  std::lock_guard lock(mutex_);
  known_bearers_.push_back(std::move(token));
}

bool TestAuthEndpoints::BearerAccepted(std::string_view authorization) const {
  std::lock_guard lock(mutex_);
  if (!require_known_bearer_) return true;
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme)) return false;
  authorization.remove_prefix(kScheme.size());
  // The whole rest of the header must equal a known token; the scheme before it is matched with
  // its case and single space.
  return std::find(known_bearers_.begin(), known_bearers_.end(), authorization) != known_bearers_.end();
}

AuthReply TestAuthEndpoints::Discovery() const {
  // The settings are tried in this order: a redirect wins over a status, a status other than 200
  // over a body, and a fixed body over the generated one.
  if (discovery_.redirect) return AuthReply{302, "", false, *discovery_.redirect};
  if (discovery_.status != 200) return AuthReply{discovery_.status, ""};
  if (discovery_.body) return AuthReply{200, *discovery_.body};
  AuthDiscoveryResponse body;
  body.provider = discovery_.provider;
  // Without an earlier SetBaseUrl() this is the bare path, not a full URL.
  if (discovery_.advertise_token_url) body.machine_token_url = base_url_ + std::string(kClientCredentialsPath);
  auto text = json::Write(body);
  return AuthReply{200, text ? *text : "{}"};
}

std::string TestAuthEndpoints::IssueAccessToken() {
  // The counter makes each token different even when the expiry stays the same: the first carries
  // "test-1", the next "test-2". The caller must hold the mutex.
  std::string payload = R"({"sub":"test-)" + std::to_string(++issued_) + '"';
  if (expiry_) {
    payload += R"(,"exp":)" +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expiry_->time_since_epoch()).count());
  }
  payload += "}";
  std::string token = Base64Url(R"({"alg":"none"})") + "." + Base64Url(payload) + ".test";
  known_bearers_.push_back(token);
  return token;
}

AuthReply TestAuthEndpoints::Authenticate(std::string_view body) {
  AuthenticateAnswer scripted = AuthenticateAnswer::kRotate;
  // A scripted answer is used up before the form is read, whatever the request holds. Scripted
  // failures return without touching the accepted refresh tokens, so the client's token still
  // works on a later try.
  if (!script_.empty()) {
    scripted = script_.front();
    script_.erase(script_.begin());
  }
  switch (scripted) {
    case AuthenticateAnswer::kBadRequest:
      return OAuthError(400, "invalid_grant");
    case AuthenticateAnswer::kTooManyRequests:
      return OAuthError(429, "rate_limited");
    case AuthenticateAnswer::kUnavailable:
      return OAuthError(503, "unavailable");
    case AuthenticateAnswer::kNullBody:
      return AuthReply{200, "null"};
    case AuthenticateAnswer::kSilence:
      return AuthReply{0, "", true};
    case AuthenticateAnswer::kRotate:
      break;
  }
  auto fields = ParseForm(body);
  if (Field(fields, "grant_type") != "refresh_token") return OAuthError(400, "unsupported_grant_type");
  const std::string client_id = Field(fields, "client_id");
  const std::string refresh_token = Field(fields, "refresh_token");
  auto accepted = std::find_if(refresh_tokens_.begin(), refresh_tokens_.end(), [&](const Accepted& a) {
    return a.client_id == client_id && a.refresh_token == refresh_token;
  });
  if (accepted == refresh_tokens_.end()) return OAuthError(400, "invalid_grant");
  WorkOSAuthResponse response;
  response.user = WorkOSUserInfo{"user_test", "octo@example.com", "Octo", "Cat"};
  response.access_token = IssueAccessToken();
  // `issued_` has just been raised by IssueAccessToken(), so the numbers match: the access token
  // with "test-3" comes with "refresh-3". Minting first is what keeps them in step.
  response.refresh_token = "refresh-" + std::to_string(issued_);
  // Overwrites the used token in its entry, so a second use gets invalid_grant, while the new one
  // is accepted for the same client id.
  accepted->refresh_token = *response.refresh_token;
  auto text = json::Write(response);
  if (!text) return OAuthError(500, "server_error");
  return AuthReply{200, *text};
}

AuthReply TestAuthEndpoints::ClientCredentials(std::string_view body) {
  auto fields = ParseForm(body);
  if (Field(fields, "grant_type") != "client_credentials") return OAuthError(400, "unsupported_grant_type");
  // With no pair set, every client is refused. The pair isn't used up: each valid request mints
  // another token.
  if (!client_credentials_ || Field(fields, "client_id") != client_credentials_->first ||
      Field(fields, "client_secret") != client_credentials_->second) {
    return OAuthError(401, "invalid_client");
  }
  return AuthReply{200, TokenAnswer(IssueAccessToken(), machine_lifetime_, R"(,"token_type":"Bearer")")};
}

AuthReply TestAuthEndpoints::ServerRefresh(std::string_view body) {
  auto request = json::Read<RefreshTokenRequest>(body);
  if (!request) return AuthReply{400, ""};
  // The entry found is overwritten with the new token, so the old one gets 401 from then on and
  // the new one can be refreshed in its turn. Minting appends to `known_bearers_`, not to this
  // list, so the iterator stays valid.
  auto known = std::find(server_tokens_.begin(), server_tokens_.end(), request->access_token);
  if (known == server_tokens_.end()) return AuthReply{401, ""};
  *known = IssueAccessToken();
  return AuthReply{200, TokenAnswer(*known, server_lifetime_, R"(,"username":"octo")")};
}

}  // namespace drav::test_server
