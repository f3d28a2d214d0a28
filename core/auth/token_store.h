#pragma once

// The sign-in tokens of each profile, one file per profile under the
// configuration root's "tokens" directory, shared with the command-line tool
// and other daemons. Every write happens under the profile's lock file and
// replaces the token file atomically and durably; every read tolerates a
// missing or damaged file. Tokens are refreshed lazily, by force after a 401
// and ahead of time, always under the lock and after re-reading the file, so
// concurrent callers across processes cause one refresh.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/auth/token_rules.h"
#include "core/auth/workos_client.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/config/config_root.h"
#include "core/config/profile_resolution.h"
#include "core/contracts/sign_in_records.h"
#include "core/fs/atomic_write.h"
#include "core/fs/unique_fd.h"
#include "core/http/brindaval_server.h"
#include "core/http/credentials.h"

namespace drav {

enum class TokenFileState { kMissing = 0, kUnusable = 1, kLoaded = 2 };

enum class ProactiveRefreshOutcome { kNotDue = 0, kRefreshed = 1, kFailed = 2, kContended = 3, kRejected = 4 };

inline constexpr std::chrono::milliseconds kProfileLockPollInterval{100};
inline constexpr std::chrono::seconds kGitHubRefreshBudget{5};
inline constexpr int kTokenSaveAttempts = 10;

class TokenStore {
 public:
  using TokensResult = Result<std::optional<StoredTokens>>;
  using RefreshFunction = std::function<boost::asio::awaitable<TokensResult>(StoredTokens current)>;
  using StillNeeded = std::function<bool(const StoredTokens&)>;

  // Token files are written through `writes` (SystemAtomicWriteCalls() in
  // the daemon), which must outlive the store and may be called from the
  // shared pool.
  TokenStore(ConfigRoot root, ProfileOverrides overrides, Shared<HttpClientFactory> http,
             std::shared_ptr<const WorkOSClient> workos, const Clock& clock, AtomicWriteCalls& writes);

  // Argument errors (reason "argument", subject "profile").
  static Result<void> ValidateProfileName(std::string_view profile);
  Result<std::string> ProfileTokenPath(std::string_view profile) const;
  std::string LockPath(std::string_view profile) const;  // after validation
  bool IsLegacyOwner(std::string_view profile) const;
  std::chrono::milliseconds LockWait() const;

  boost::asio::awaitable<Result<std::pair<TokenFileState, std::optional<StoredTokens>>>> ReadTokenFileAsync(
      std::string path) const;
  boost::asio::awaitable<TokensResult> LoadAsync(std::string profile) const;
  boost::asio::awaitable<TokensResult> LoadWithLegacyFallbackAsync(std::string profile) const;
  // An open descriptor holding the profile's lock (released when closed),
  // or none when the lock wait ran out.
  boost::asio::awaitable<Result<std::optional<UniqueFd>>> TryAcquireProfileLockAsync(std::string profile,
                                                                                     CancelToken cancel) const;
  // Only while the caller holds the profile's lock.
  boost::asio::awaitable<Result<void>> SaveLockedAsync(std::string profile, StoredTokens tokens,
                                                       CancelToken cancel) const;
  boost::asio::awaitable<Result<TokenResolution>> GetValidTokensForServerAsync(std::string profile,
                                                                               std::string server_url,
                                                                               CancelToken cancel);

  boost::asio::awaitable<TokensResult> GetValidTokensForProfileAsync(std::string profile, CancelToken cancel);
  boost::asio::awaitable<TokensResult> ForceRefreshForProfileAsync(std::string profile, std::string rejected,
                                                                   std::optional<std::string> server_url,
                                                                   CancelToken cancel);
  boost::asio::awaitable<TokensResult> RecoverForServerAsync(std::string profile, std::string server_url,
                                                             std::string rejected, CancelToken cancel);
  // Runs without cancellation.
  boost::asio::awaitable<Result<ProactiveRefreshOutcome>> RefreshIfExpiringAsync(std::string profile,
                                                                                 std::chrono::nanoseconds window);

  // The one place where refreshed tokens are written.
  boost::asio::awaitable<TokensResult> RefreshWithCrossProcessLockAsync(std::string profile, StoredTokens tokens,
                                                                        RefreshFunction refresh,
                                                                        StillNeeded still_needed,
                                                                        std::function<void()> on_contended,
                                                                        CancelToken cancel);
  boost::asio::awaitable<TokensResult> RefreshWorkOSAsync(
      std::string profile, StoredTokens tokens, CancelToken cancel,
      std::function<void(WorkOSRefreshOutcome)> on_outcome = {});
  boost::asio::awaitable<TokensResult> RefreshGitHubAsync(std::string profile, StoredTokens tokens,
                                                          CancelToken cancel);

 private:
  struct Pending {
    std::string replaced_access_token;
    StoredTokens tokens;
  };
  std::optional<StoredTokens> WithPending(std::string_view profile, std::optional<StoredTokens> loaded) const;
  // The profile's tokens on disk, read under its lock: the legacy file's for
  // a missing file the legacy owner had, `tokens` for an unusable one.
  boost::asio::awaitable<TokensResult> ReadUnderLockAsync(const std::string& profile, std::string path,
                                                          const StoredTokens& tokens) const;
  // The tokens kept from a failed save when `current` holds the ones they
  // replaced; otherwise they are dropped.
  std::optional<Pending> TakePendingFor(const std::string& profile, const std::optional<StoredTokens>& current);
  // Never cancelled: the tokens replaced are spent.
  boost::asio::awaitable<Result<void>> SaveOrKeepAsync(const std::string& profile, const StoredTokens& replaced,
                                                       const StoredTokens& tokens);
  std::optional<std::string> ProfileServerUrl(std::string_view profile) const;

  ConfigRoot root_;
  ProfileOverrides overrides_;
  Shared<HttpClientFactory> http_;
  std::shared_ptr<const WorkOSClient> workos_;
  const Clock& clock_;
  AtomicWriteCalls& writes_;
  std::string token_directory_;
  std::string legacy_path_;

  // Refreshed tokens whose save failed, per profile: their refresh token is
  // the only one still valid, so they are kept until a save succeeds.
  mutable std::mutex pending_mutex_;
  std::map<std::string, Pending, std::less<>> pending_;
  std::once_flag no_server_logged_;
};

}  // namespace drav
