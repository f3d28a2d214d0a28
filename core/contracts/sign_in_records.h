#pragma once

// The sign-in records the daemon exchanges: the token file, the server's
// token refresh, the identity service's answers, the server's sign-in
// discovery, and the values of a machine token mint.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

inline constexpr std::string_view kGitHubAppProvider = "GitHubApp";
inline constexpr std::string_view kWorkOSProvider = "workos";

// One profile's sign-in tokens: the whole content of tokens/<profile>.json.
struct StoredTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  json::DateTimeOffset expires_at;
  std::string github_username;
  // Absent in the file: "GitHubApp". Null: tokens that cannot be refreshed.
  std::optional<std::string> provider = std::string(kGitHubAppProvider);
  std::optional<std::string> client_id;
  // Absent in files of older sign-ins, which then match any server.
  std::optional<std::string> server_url;
  std::optional<std::string> workos_api_base;

  bool operator==(const StoredTokens&) const = default;

  static constexpr auto kJson = json::Record(
      "StoredTokens", json::Member("access_token", &StoredTokens::access_token).Required(),
      json::Member("refresh_token", &StoredTokens::refresh_token),
      json::Member("expires_at", &StoredTokens::expires_at).Required(),
      json::Member("github_username", &StoredTokens::github_username).Required(),
      json::Member("provider", &StoredTokens::provider), json::Member("client_id", &StoredTokens::client_id),
      json::Member("server_url", &StoredTokens::server_url),
      json::Member("workos_api_base", &StoredTokens::workos_api_base).OmitWhenNull());
};

// The body of POST /auth/refresh.
struct RefreshTokenRequest {
  std::string access_token;

  bool operator==(const RefreshTokenRequest&) const = default;
  static constexpr auto kJson =
      json::Record("RefreshTokenRequest", json::Member("access_token", &RefreshTokenRequest::access_token).Required());
};

// The server's answer to POST /auth/refresh.
struct TokenExchangeResponse {
  std::string access_token;
  int32_t expires_in = 0;  // seconds
  std::string username;

  bool operator==(const TokenExchangeResponse&) const = default;
  static constexpr auto kJson = json::Record("TokenExchangeResponse",
                                             json::Member("access_token", &TokenExchangeResponse::access_token),
                                             json::Member("expires_in", &TokenExchangeResponse::expires_in),
                                             json::Member("username", &TokenExchangeResponse::username));
};

struct WorkOSUserInfo {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;

  bool operator==(const WorkOSUserInfo&) const = default;
  static constexpr auto kJson = json::Record(
      "WorkOSUserInfo", json::Member("id", &WorkOSUserInfo::id), json::Member("email", &WorkOSUserInfo::email),
      json::Member("first_name", &WorkOSUserInfo::first_name), json::Member("last_name", &WorkOSUserInfo::last_name));
};

// The identity service's answer to the refresh-token grant.
struct WorkOSAuthResponse {
  std::optional<WorkOSUserInfo> user;
  std::optional<std::string> organization_id;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> error;
  // Set by the interactive sign-in only; never on the wire.
  bool via_device_grant = false;

  bool operator==(const WorkOSAuthResponse&) const = default;
  static constexpr auto kJson = json::Record(
      "WorkOSAuthResponse", json::Member("user", &WorkOSAuthResponse::user),
      json::Member("organization_id", &WorkOSAuthResponse::organization_id),
      json::Member("access_token", &WorkOSAuthResponse::access_token),
      json::Member("refresh_token", &WorkOSAuthResponse::refresh_token),
      json::Member("error", &WorkOSAuthResponse::error),
      json::Member("via_device_grant", &WorkOSAuthResponse::via_device_grant).Ignored());
};

// The identity service's answer to the client-credentials grant.
struct MachineTokenResponse {
  std::string access_token;
  int32_t expires_in = 0;  // seconds

  bool operator==(const MachineTokenResponse&) const = default;
  static constexpr auto kJson =
      json::Record("MachineTokenResponse", json::Member("access_token", &MachineTokenResponse::access_token),
                   json::Member("expires_in", &MachineTokenResponse::expires_in));
};

// The server's answer to GET /auth/config.
struct AuthDiscoveryResponse {
  std::string provider;
  std::optional<std::vector<int32_t>> pull_request_reads_versions;
  std::optional<std::string> authkit_domain;
  std::optional<std::string> organization_id;
  std::optional<std::string> client_id;
  std::optional<std::string> github_client_id;
  std::optional<std::string> api_base_url;
  std::optional<std::string> token_exchange_url;
  std::optional<std::string> github_code_exchange_url;
  std::optional<std::string> machine_token_url;
  std::optional<std::string> auth_proxy_url;

  bool operator==(const AuthDiscoveryResponse&) const = default;
  static constexpr auto kJson = json::Record(
      "AuthDiscoveryResponse", json::Member("provider", &AuthDiscoveryResponse::provider),
      json::Member("pull_request_reads_versions", &AuthDiscoveryResponse::pull_request_reads_versions),
      json::Member("authkit_domain", &AuthDiscoveryResponse::authkit_domain),
      json::Member("organization_id", &AuthDiscoveryResponse::organization_id),
      json::Member("client_id", &AuthDiscoveryResponse::client_id),
      json::Member("github_client_id", &AuthDiscoveryResponse::github_client_id),
      json::Member("api_base_url", &AuthDiscoveryResponse::api_base_url),
      json::Member("token_exchange_url", &AuthDiscoveryResponse::token_exchange_url),
      json::Member("github_code_exchange_url", &AuthDiscoveryResponse::github_code_exchange_url),
      json::Member("machine_token_url", &AuthDiscoveryResponse::machine_token_url),
      json::Member("auth_proxy_url", &AuthDiscoveryResponse::auth_proxy_url));
};

// A machine's client id and secret, both trimmed. Never printed.
struct MachineCredential {
  std::string client_id;
  std::string client_secret;
  bool operator==(const MachineCredential&) const = default;
};

// What a machine token mint gives: a token and its lifetime, or the sentence
// that says why there is none.
struct MachineTokenMint {
  std::optional<std::string> access_token;
  int32_t expires_in = 0;  // seconds; 0 or less: the service reported none
  std::optional<std::string> problem;
  bool operator==(const MachineTokenMint&) const = default;
};

}  // namespace drav
