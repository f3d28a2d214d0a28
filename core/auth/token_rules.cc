#include "core/auth/token_rules.h"

#include <algorithm>
#include <cstdint>

#include "core/base/ascii_text.h"
#include "core/config/server_uri.h"
#include "core/http/jwt_claims.h"
#include "core/json/json.h"

namespace drav {

std::chrono::system_clock::time_point ExpiresAt(const StoredTokens& tokens) {
  // A token file may hold any date of the years 1 to 9999, a time point only
  // about 292 years either side of 1970. Dates beyond half that range
  // saturate, which leaves room to subtract margins and windows.
  constexpr int64_t kNanosPerTick = 100;
  constexpr int64_t kLimitTicks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::duration::max() / 2).count() /
      kNanosPerTick;
  const int64_t ticks =
      std::clamp(tokens.expires_at.utc_ticks - json::DateTimeOffset::kUnixEpochTicks, -kLimitTicks, kLimitTicks);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ticks * kNanosPerTick)));
}

bool IsExpiredAt(const StoredTokens& tokens, std::chrono::system_clock::time_point now) {
  return now >= ExpiresAt(tokens) - kTokenExpiryMargin;
}

bool IsWorkOS(const StoredTokens& tokens) { return tokens.provider == kWorkOSProvider; }
bool IsGitHubApp(const StoredTokens& tokens) { return tokens.provider == kGitHubAppProvider; }
bool CanRefreshWorkOS(const StoredTokens& tokens) {
  return IsWorkOS(tokens) && tokens.refresh_token && tokens.client_id;
}

std::chrono::system_clock::time_point JwtExpiry(std::string_view access_token, const Clock& clock) {
  if (auto exp = JwtClaims::TryGetTime(access_token, "exp")) return *exp;
  return clock.UtcNow() + kUnknownTokenLifetime;
}

std::optional<StoredTokens> ParseStoredTokens(std::string_view text) {
  auto parsed = json::Read<std::optional<StoredTokens>>(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool WorkOSApiBaseRule::IsLoopbackHttp(std::optional<std::string_view> url) {
  if (!url) return false;
  auto parsed = ServerUri::Parse(*url);
  if (!parsed || !parsed->user_info.empty()) return false;
  if (parsed->scheme != "http" && parsed->scheme != "https") return false;
  return IsLoopbackHost(parsed->host);
}

std::pair<std::string, bool> WorkOSApiBaseRule::Resolve(std::optional<std::string_view> server_url,
                                                        std::optional<std::string_view> stored) {
  const std::string fallback(kDefaultApiBase);
  if (!stored || TrimAscii(*stored).empty()) return {fallback, false};
  std::string trimmed = WithoutTrailingSlashes(*stored);
  if (EqualsIgnoreAsciiCase(trimmed, kDefaultApiBase)) return {fallback, false};
  if (IsLoopbackHttp(server_url) && IsLoopbackHttp(trimmed)) return {trimmed, false};
  return {fallback, true};
}

std::string WorkOSApiBaseRule::ForTokens(const StoredTokens& tokens) {
  return Resolve(tokens.server_url, tokens.workos_api_base).first;
}

ProactiveRefreshRoute DecideProactiveRefresh(const std::optional<StoredTokens>& tokens,
                                             std::chrono::system_clock::time_point now,
                                             std::chrono::nanoseconds window) {
  if (!tokens) return ProactiveRefreshRoute::kNoTokens;
  if (now < ExpiresAt(*tokens) - std::chrono::duration_cast<std::chrono::system_clock::duration>(window)) {
    return ProactiveRefreshRoute::kNotDue;
  }
  if (CanRefreshWorkOS(*tokens)) return ProactiveRefreshRoute::kWorkOS;
  if (IsGitHubApp(*tokens)) return ProactiveRefreshRoute::kGitHubApp;
  return ProactiveRefreshRoute::kNotRefreshable;
}

}  // namespace drav
