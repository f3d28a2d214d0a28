#pragma once

// The rules of stored tokens that need no file: their expiry, the expiry of
// a new identity-service access token, which API base a token file may use,
// and when a proactive refresh is due.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/async/clock.h"
#include "core/contracts/sign_in_records.h"

namespace drav {

// A token counts as expired this long before its expires_at.
inline constexpr std::chrono::seconds kTokenExpiryMargin{30};
// A new access token whose expiry cannot be read lives this long.
inline constexpr std::chrono::minutes kUnknownTokenLifetime{5};

std::chrono::system_clock::time_point ExpiresAt(const StoredTokens& tokens);
bool IsExpiredAt(const StoredTokens& tokens, std::chrono::system_clock::time_point now);
bool IsWorkOS(const StoredTokens& tokens);     // provider "workos"
bool IsGitHubApp(const StoredTokens& tokens);  // provider "GitHubApp"
bool CanRefreshWorkOS(const StoredTokens& tokens);  // "workos" with refresh token and client id

// The token's "exp" claim, or now + kUnknownTokenLifetime when it has none.
std::chrono::system_clock::time_point JwtExpiry(std::string_view access_token, const Clock& clock);

// The token file's content: (kLoaded-like tokens) or none for a damaged file
// or the literal null. The file's state is decided by the store.
std::optional<StoredTokens> ParseStoredTokens(std::string_view text);

struct WorkOSApiBaseRule {
  static constexpr std::string_view kDefaultApiBase = "https://api.workos.com";
  // (API base, whether a stored base was rejected).
  static std::pair<std::string, bool> Resolve(std::optional<std::string_view> server_url,
                                              std::optional<std::string_view> stored);
  static std::string ForTokens(const StoredTokens& tokens);
  // An absolute http(s) URL without user information on a loopback host.
  static bool IsLoopbackHttp(std::optional<std::string_view> url);
};

enum class ProactiveRefreshRoute { kNoTokens = 0, kNotDue = 1, kWorkOS = 2, kGitHubApp = 3, kNotRefreshable = 4 };

ProactiveRefreshRoute DecideProactiveRefresh(const std::optional<StoredTokens>& tokens,
                                             std::chrono::system_clock::time_point now,
                                             std::chrono::nanoseconds window);

}  // namespace drav
