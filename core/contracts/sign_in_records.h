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
  // Absent reads as "" (the record's default); null reads as none, which
  // names a server that needs no sign-in.
  std::optional<std::string> provider = std::string();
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

// Records of the command-line tool's interactive sign-in, tenant picker and
// tenant provisioning. The daemon sends none of them; it carries their
// contract so that the two programs share one.

struct GitHubCodeExchangeRequest {
  std::string code;
  std::string code_verifier;  // the PKCE verifier of `code`
  std::string redirect_uri;

  bool operator==(const GitHubCodeExchangeRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "GitHubCodeExchangeRequest", json::Member("code", &GitHubCodeExchangeRequest::code).Required(),
      json::Member("code_verifier", &GitHubCodeExchangeRequest::code_verifier).Required(),
      json::Member("redirect_uri", &GitHubCodeExchangeRequest::redirect_uri).Required());
};

struct TokenExchangeRequest {
  std::optional<std::string> github_access_token;

  bool operator==(const TokenExchangeRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "TokenExchangeRequest", json::Member("github_access_token", &TokenExchangeRequest::github_access_token));
};

struct AuthErrorResponse {
  std::optional<std::string> error;

  bool operator==(const AuthErrorResponse&) const = default;
  static constexpr auto kJson = json::Record("AuthErrorResponse", json::Member("error", &AuthErrorResponse::error));
};

// The answer that starts a device-code sign-in. The three computed values
// are written for the tool's other side and never read back.
struct DeviceCodeResponse {
  static constexpr int32_t kDefaultInterval = 5;     // seconds
  static constexpr int32_t kDefaultExpiresIn = 900;  // seconds

  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  int32_t interval = 0;    // seconds
  int32_t expires_in = 0;  // seconds

  std::string BrowserUri() const {
    return verification_uri_complete && !verification_uri_complete->empty() ? *verification_uri_complete
                                                                            : verification_uri;
  }
  int32_t IntervalOrDefault() const { return interval > 0 ? interval : kDefaultInterval; }
  int32_t ExpiresInOrDefault() const { return expires_in > 0 ? expires_in : kDefaultExpiresIn; }

  bool operator==(const DeviceCodeResponse&) const = default;
  static constexpr auto kJson = json::Record(
      "DeviceCodeResponse", json::Member("device_code", &DeviceCodeResponse::device_code),
      json::Member("user_code", &DeviceCodeResponse::user_code),
      json::Member("verification_uri", &DeviceCodeResponse::verification_uri),
      json::Member("verification_uri_complete", &DeviceCodeResponse::verification_uri_complete),
      json::Computed("browser_uri", &DeviceCodeResponse::BrowserUri),
      json::Member("interval", &DeviceCodeResponse::interval),
      json::Member("expires_in", &DeviceCodeResponse::expires_in),
      json::Computed("interval_or_default", &DeviceCodeResponse::IntervalOrDefault),
      json::Computed("expires_in_or_default", &DeviceCodeResponse::ExpiresInOrDefault));
};

struct GitHubTokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> error;

  bool operator==(const GitHubTokenResponse&) const = default;
  static constexpr auto kJson =
      json::Record("GitHubTokenResponse", json::Member("access_token", &GitHubTokenResponse::access_token),
                   json::Member("error", &GitHubTokenResponse::error));
};

// The sign-in proxy's settings.
struct ProxyConfigResponse {
  std::string github_client_id;
  std::optional<std::string> github_code_exchange_url;
  std::optional<std::string> workos_client_id;
  std::optional<std::string> workos_authkit_domain;
  int32_t cli_picker_version = 0;

  bool operator==(const ProxyConfigResponse&) const = default;
  static constexpr auto kJson = json::Record(
      "ProxyConfigResponse", json::Member("github_client_id", &ProxyConfigResponse::github_client_id),
      json::Member("github_code_exchange_url", &ProxyConfigResponse::github_code_exchange_url),
      json::Member("workos_client_id", &ProxyConfigResponse::workos_client_id),
      json::Member("workos_authkit_domain", &ProxyConfigResponse::workos_authkit_domain),
      json::Member("cli_picker_version", &ProxyConfigResponse::cli_picker_version));
};

// One tenant (a team and its server) that a person may sign in to.
struct DiscoveredTenant {
  int64_t org_id = 0;  // the organisation's id at GitHub
  std::string org_login;
  std::string origin;
  std::optional<std::string> provider = std::string(kGitHubAppProvider);
  std::optional<std::string> organization_id;
  std::optional<std::string> slug;
  std::optional<std::string> display_name;
  // A profile name chosen by the caller; never on the wire.
  std::optional<std::string> profile_name;

  bool IsWorkOS() const;
  // The chosen profile name, else for an identity-service tenant its slug,
  // organisation id or "tenant", else the organisation's login.
  std::string ProfileName() const;
  std::string Label() const;  // the display name when there is one, else the login

  bool operator==(const DiscoveredTenant&) const = default;
  static constexpr auto kJson = json::Record(
      "DiscoveredTenant", json::Member("org_id", &DiscoveredTenant::org_id),
      json::Member("org_login", &DiscoveredTenant::org_login), json::Member("origin", &DiscoveredTenant::origin),
      json::Member("provider", &DiscoveredTenant::provider),
      json::Member("organization_id", &DiscoveredTenant::organization_id),
      json::Member("slug", &DiscoveredTenant::slug), json::Member("display_name", &DiscoveredTenant::display_name),
      json::Member("profile_name", &DiscoveredTenant::profile_name).Ignored());
};

struct CliPickerPrepareRequest {
  std::string secret_hash;

  bool operator==(const CliPickerPrepareRequest&) const = default;
  static constexpr auto kJson =
      json::Record("CliPickerPrepareRequest", json::Member("secret_hash", &CliPickerPrepareRequest::secret_hash));
};

struct CliPickerTenant {
  std::string key;
  std::optional<std::string> slug;
  std::optional<std::string> display_name;
  std::string origin;

  bool operator==(const CliPickerTenant&) const = default;
  static constexpr auto kJson = json::Record(
      "CliPickerTenant", json::Member("key", &CliPickerTenant::key), json::Member("slug", &CliPickerTenant::slug),
      json::Member("display_name", &CliPickerTenant::display_name), json::Member("origin", &CliPickerTenant::origin));
};

struct CliPickerPrepareResponse {
  std::vector<CliPickerTenant> tenants;
  std::string handle;
  int32_t poll_interval_seconds = 2;
  json::DateTimeOffset expires_at;

  bool operator==(const CliPickerPrepareResponse&) const = default;
  static constexpr auto kJson = json::Record(
      "CliPickerPrepareResponse", json::Member("tenants", &CliPickerPrepareResponse::tenants),
      json::Member("handle", &CliPickerPrepareResponse::handle),
      json::Member("poll_interval_seconds", &CliPickerPrepareResponse::poll_interval_seconds),
      json::Member("expires_at", &CliPickerPrepareResponse::expires_at));
};

struct CliPickerResultRequest {
  std::string secret;

  bool operator==(const CliPickerResultRequest&) const = default;
  static constexpr auto kJson =
      json::Record("CliPickerResultRequest", json::Member("secret", &CliPickerResultRequest::secret));
};

struct CliPickerResultResponse {
  std::string status;
  std::optional<std::string> key;

  bool operator==(const CliPickerResultResponse&) const = default;
  static constexpr auto kJson = json::Record("CliPickerResultResponse",
                                             json::Member("status", &CliPickerResultResponse::status),
                                             json::Member("key", &CliPickerResultResponse::key));
};

// Asks for a new tenant. Its wire names are camel case, as the
// provisioning service declares them.
struct ProvisionRequest {
  std::string org_name;
  std::string slug;
  std::string tier = "free";
  std::optional<std::string> join_id;
  std::optional<std::string> code;

  bool operator==(const ProvisionRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "ProvisionRequest", json::Member("orgName", &ProvisionRequest::org_name).Required(),
      json::Member("slug", &ProvisionRequest::slug).Required(), json::Member("tier", &ProvisionRequest::tier),
      json::Member("joinId", &ProvisionRequest::join_id).OmitWhenNull(),
      json::Member("code", &ProvisionRequest::code).OmitWhenNull());
};

struct ProvisionResponse {
  std::optional<std::string> slug;
  std::optional<std::string> state;
  std::optional<std::string> url;
  std::optional<std::string> workos_org_id;
  std::optional<std::string> reason;
  std::optional<std::string> request_url;

  bool operator==(const ProvisionResponse&) const = default;
  static constexpr auto kJson = json::Record(
      "ProvisionResponse", json::Member("slug", &ProvisionResponse::slug),
      json::Member("state", &ProvisionResponse::state), json::Member("url", &ProvisionResponse::url),
      json::Member("workosOrgId", &ProvisionResponse::workos_org_id),
      json::Member("reason", &ProvisionResponse::reason), json::Member("requestUrl", &ProvisionResponse::request_url));
};

// A tenant's provisioning state.
struct StatusResponse {
  std::optional<std::string> state;
  std::optional<std::string> url;
  std::optional<std::string> workos_org_id;

  bool operator==(const StatusResponse&) const = default;
  static constexpr auto kJson =
      json::Record("StatusResponse", json::Member("state", &StatusResponse::state),
                   json::Member("url", &StatusResponse::url),
                   json::Member("workosOrgId", &StatusResponse::workos_org_id));
};

struct AvailabilityResponse {
  bool available = false;
  std::optional<std::string> reason;

  bool operator==(const AvailabilityResponse&) const = default;
  static constexpr auto kJson =
      json::Record("AvailabilityResponse", json::Member("available", &AvailabilityResponse::available),
                   json::Member("reason", &AvailabilityResponse::reason));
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
