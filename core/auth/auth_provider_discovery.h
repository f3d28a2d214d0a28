#pragma once

// How a server signs people in, and where a machine mints its token: both
// from one anonymous GET "/auth/config", kept in memory for the life of the
// process and on disk for a day ("cache/auth-providers.json" under the
// configuration root, shared with the command-line tool).

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/config/config_root.h"
#include "core/config/profile_resolution.h"
#include "core/http/brindaval_server.h"

namespace drav {

class TokenStore;

inline constexpr int64_t kAuthProviderCacheMaxAgeSeconds = 86'400;
// How long a server that answered 404 (it has no sign-in discovery) is not
// asked again: without it every request that needs a credential would cost
// one more GET first. Kept in memory only, so a restart asks at once.
inline constexpr std::chrono::seconds kAuthDiscoveryMissingRetryAfter{600};
// The provider of a server that needs no credential.
inline constexpr std::string_view kNoAuthProvider = "None";

// The disk cache: one JSON object whose members are server URLs, each an
// entry {"provider", "fetched_at" (Unix seconds), "machine_token_url"}.
// Nothing here fails: an unreadable file is a miss.
struct AuthProviderCache {
  static std::string StorePath(const ConfigRoot& root);
  // The entry's provider when it is fresh: a non-empty provider fetched
  // between `max_age` seconds ago and now, both inclusive.
  static std::optional<std::string> Read(const std::optional<std::string>& json, std::string_view key, int64_t now,
                                         int64_t max_age = kAuthProviderCacheMaxAgeSeconds);
  // Whether a fresh entry records a machine token URL (which may be null).
  static std::pair<bool, std::optional<std::string>> ReadMachineTokenUrl(const std::optional<std::string>& json,
                                                                         std::string_view key, int64_t now);
  // `existing` with the entry for `key` replaced in place (or added at the
  // end); other members are kept as they are. Text that is not a JSON object
  // is replaced by a new object.
  static std::string Upsert(const std::optional<std::string>& existing, std::string_view key,
                            std::string_view provider, int64_t now,
                            const std::optional<std::string>& machine_token_url);
  static std::optional<std::string> TryGet(std::string_view key, const ConfigRoot& root, const Clock& clock);
  static std::pair<bool, std::optional<std::string>> TryGetMachineTokenUrl(std::string_view key,
                                                                           const ConfigRoot& root,
                                                                           const Clock& clock);
  // Records one answer; a failure leaves the file as it was.
  static void Set(std::string_view key, std::string_view provider, const ConfigRoot& root, const Clock& clock,
                  const std::optional<std::string>& machine_token_url);
};

class AuthProviderDiscovery {
 public:
  AuthProviderDiscovery(Shared<HttpClientFactory> http, const Clock& clock) : http_(std::move(http)), clock_(clock) {}

  // The server's provider name. Fails (unusable_server_url, the
  // missing-scheme sentence) only for a URL that is not absolute http(s);
  // without an answer from the server it is the profile's stored provider,
  // or "None", and nothing is remembered, but for a 404: the server is then
  // not asked again for kAuthDiscoveryMissingRetryAfter.
  boost::asio::awaitable<Result<std::string>> DiscoverAsync(std::string server_url, ConfigRoot root,
                                                            const ProfileContext& profile, const TokenStore& tokens,
                                                            CancelToken cancel);
  // The server's trusted machine token URL, or none. Never fails but on
  // cancellation of the caller.
  boost::asio::awaitable<std::optional<std::string>> MachineTokenUrlAsync(std::string server_url, ConfigRoot root,
                                                                          CancelToken cancel);
  // Asks the server; none when no readable answer came.
  boost::asio::awaitable<std::optional<std::string>> FetchAsync(std::string server_url, ConfigRoot root,
                                                                CancelToken cancel);

  // `advertised` when the answer came from `discovery_url` itself (no
  // redirect) and that URL may name a token endpoint.
  static std::optional<std::string> TrustedTokenUrl(std::string_view discovery_url, std::string_view answered_url,
                                                    const std::optional<std::string>& advertised);
  // https, or http on a loopback host.
  static bool MayNameTokenUrl(std::string_view url);

 private:
  Shared<HttpClientFactory> http_;
  const Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> providers_;
  std::map<std::string, std::optional<std::string>, std::less<>> token_urls_;
  // Servers that answered 404, with when they may be asked again.
  std::map<std::string, Clock::SteadyTime, std::less<>> missing_until_;
  // One question to a server at a time: callers that need the answer at
  // the same moment (a daemon's first posts) wait for the one asked and
  // read what it left above, rather than each asking again.
  AsyncGate asking_;

  bool KnownMissing(std::string_view server_url);
  bool KnowsProvider(std::string_view server_url);
  bool KnowsTokenUrl(std::string_view server_url);
  // Asks the server unless, once it is this caller's turn, the answer
  // `known` looks for is there or the server is known to have no route.
  boost::asio::awaitable<void> AskUnlessKnownAsync(std::string server_url, ConfigRoot root,
                                                   bool (AuthProviderDiscovery::*known)(std::string_view),
                                                   CancelToken cancel);
};

}  // namespace drav
