#include "core/auth/token_store.h"

#include <unistd.h>

#include <random>

#include "core/async/thread_pool.h"
#include "core/base/ascii_text.h"
#include "core/config/config_store.h"
#include "core/config/server_uri.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_lock.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/secure_random.h"
#include "core/fs/shared_read.h"
#include "core/http/brindaval_http_services.h"
#include "core/http/retry.h"
#include "core/http/server_identity.h"
#include "core/json/json.h"
#include "core/logging/log.h"

namespace drav {
namespace {

constexpr LogMessage kLogSaveFailed{1, LogLevel::kError, "SaveFailed",
                                    "Refreshed tokens of profile {Profile} could not be saved; they are kept in "
                                    "memory until a save succeeds: {Error}"};
constexpr LogMessage kLogNoServer{2, LogLevel::kWarning, "NoRefreshServer",
                                  "Tokens of profile {Profile} name no server to refresh them at; set DRAV_URL or "
                                  "the profile's server_url in config.json"};
constexpr LogMessage kLogRejectedSaveFailed{3, LogLevel::kWarning, "RejectedSaveFailed",
                                            "The refused refresh token of profile {Profile} could not be cleared: "
                                            "{Error}"};

const Logger& Log() {
  static const Logger logger = LoggerFactory::Instance().CreateLogger("drav.auth.token_store");
  return logger;
}

Error ProfileError(std::string message) {
  Error error = Error::Make(ErrorReason::kArgument, std::move(message));
  error.subject = "profile";
  return error;
}

bool IsMissing(const Error& error) { return error.Is(ErrorReason::kNotFound) || IsMissingPath(error.system); }

std::chrono::milliseconds SaveRetryDelay(int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  return std::chrono::milliseconds(attempt * 20 + static_cast<int>(random() % 20));
}

json::DateTimeOffset ToDateTime(std::chrono::system_clock::time_point when) {
  return json::DateTimeOffset::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
}

}  // namespace

TokenStore::TokenStore(ConfigRoot root, ProfileOverrides overrides, Shared<HttpClientFactory> http,
                       std::shared_ptr<const WorkOSClient> workos, const Clock& clock, AtomicWriteCalls& writes)
    : root_(std::move(root)),
      overrides_(std::move(overrides)),
      http_(std::move(http)),
      workos_(std::move(workos)),
      clock_(clock),
      writes_(writes),
      token_directory_(root_.Path("tokens")),
      legacy_path_(root_.Path("tokens.json")) {}

Result<void> TokenStore::ValidateProfileName(std::string_view profile) {
  if (TrimAscii(profile).empty()) return ProfileError("Profile name must not be empty.");
  if (profile == "." || profile == "..") return ProfileError("Profile name is invalid.");
  if (profile.find('/') != std::string_view::npos || profile.find('\0') != std::string_view::npos) {
    return ProfileError("Profile name contains invalid filename characters.");
  }
  return {};
}

Result<std::string> TokenStore::ProfileTokenPath(std::string_view profile) const {
  if (auto valid = ValidateProfileName(profile); !valid) return valid.error();
  return token_directory_ + "/" + std::string(profile) + ".json";
}

std::string TokenStore::LockPath(std::string_view profile) const {
  return token_directory_ + "/" + std::string(profile) + ".lock";
}

bool TokenStore::IsLegacyOwner(std::string_view profile) const {
  auto [readable, config] = ConfigMutator::TryLoadPure(root_.Path("config.json"));
  return readable && config.ActiveName() == profile;
}

std::chrono::milliseconds TokenStore::LockWait() const {
  return workos_->settings().replay_budget + std::chrono::seconds(10);
}

boost::asio::awaitable<Result<std::pair<TokenFileState, std::optional<StoredTokens>>>>
TokenStore::ReadTokenFileAsync(std::string path) const {
  using Answer = std::pair<TokenFileState, std::optional<StoredTokens>>;
  auto text = co_await RunOnPool([&] { return SharedFileText::ReadAllTextShared(path); });
  if (!text) {
    if (IsMissing(text.error())) co_return Answer{TokenFileState::kMissing, std::nullopt};
    co_return text.error();
  }
  auto tokens = ParseStoredTokens(*text);
  if (!tokens) co_return Answer{TokenFileState::kUnusable, std::nullopt};
  co_return Answer{TokenFileState::kLoaded, std::move(tokens)};
}

std::optional<StoredTokens> TokenStore::WithPending(std::string_view profile,
                                                    std::optional<StoredTokens> loaded) const {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(profile);
  if (found == pending_.end()) return loaded;
  if (loaded && loaded->access_token == found->second.replaced_access_token) return found->second.tokens;
  return loaded;
}

boost::asio::awaitable<TokenStore::TokensResult> TokenStore::LoadAsync(std::string profile) const {
  auto path = ProfileTokenPath(profile);
  if (!path) co_return path.error();
  auto read = co_await ReadTokenFileAsync(*path);
  if (!read) co_return read.error();
  co_return WithPending(profile, std::move(read->second));
}

boost::asio::awaitable<TokenStore::TokensResult> TokenStore::LoadWithLegacyFallbackAsync(std::string profile) const {
  auto path = ProfileTokenPath(profile);
  if (!path) co_return path.error();
  auto read = co_await ReadTokenFileAsync(*path);
  if (!read) co_return read.error();
  if (read->first == TokenFileState::kLoaded) co_return WithPending(profile, std::move(read->second));
  // A damaged profile file is never stood in for by the legacy file.
  if (read->first == TokenFileState::kUnusable || !IsLegacyOwner(profile)) co_return std::nullopt;
  auto legacy = co_await ReadTokenFileAsync(legacy_path_);
  if (!legacy) co_return legacy.error();
  co_return WithPending(profile, std::move(legacy->second));
}

boost::asio::awaitable<Result<std::optional<UniqueFd>>> TokenStore::TryAcquireProfileLockAsync(
    std::string profile, CancelToken cancel) const {
  if (auto valid = ValidateProfileName(profile); !valid) co_return valid.error();
  // A failure here shows again, precisely, when the lock file is opened.
  (void)OwnerOnlyDirectory::Ensure(token_directory_);
  co_return co_await FileLock::AcquireAsync(LockPath(profile), LockWait(), clock_, std::move(cancel),
                                            kProfileLockPollInterval);
}

boost::asio::awaitable<Result<void>> TokenStore::SaveLockedAsync(std::string profile, StoredTokens tokens,
                                                                 CancelToken cancel) const {
  auto path = ProfileTokenPath(profile);
  if (!path) co_return path.error();
  auto content = json::Write(tokens);
  if (!content) co_return content.error();
  (void)OwnerOnlyDirectory::Ensure(token_directory_);
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  // A lost rotated refresh token signs the user out: the save is durable.
  options.sync = true;
  options.temporary_name = ProcessTemporaryName;
  for (int attempt = 1;; ++attempt) {
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    auto written = co_await RunOnPool([&] { return WriteFileAtomicWith(writes_, *path, *content, options); });
    if (written) break;
    if (attempt >= kTokenSaveAttempts) co_return written.error();
    if (!co_await clock_.Wait(SaveRetryDelay(attempt), cancel)) co_return Error::Cancelled();
  }
  if (IsLegacyOwner(profile)) {
    co_await RunOnPool([&] { ::unlink(legacy_path_.c_str()); });
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> TokenStore::SaveOrKeepAsync(const std::string& profile,
                                                                 const StoredTokens& replaced,
                                                                 const StoredTokens& tokens) {
  auto saved = co_await SaveLockedAsync(profile, tokens, CancelToken{});
  std::lock_guard lock(pending_mutex_);
  if (saved) {
    pending_.erase(profile);
    co_return saved;
  }
  // The old refresh token is spent: these tokens are the only good ones.
  pending_.insert_or_assign(profile, Pending{replaced.access_token, tokens});
  Log().Log(kLogSaveFailed, profile, saved.error().message);
  co_return saved;
}

boost::asio::awaitable<Result<TokenResolution>> TokenStore::GetValidTokensForServerAsync(std::string profile,
                                                                                         std::string server_url,
                                                                                         CancelToken cancel) {
  auto stored = co_await LoadWithLegacyFallbackAsync(profile);
  if (!stored) co_return stored.error();
  if (!*stored) co_return TokenResolution{std::nullopt, AuthStatus::kNotAuthenticated, std::nullopt, profile};
  if ((*stored)->server_url && !ServerIdentity::SameServer((*stored)->server_url, server_url)) {
    co_return TokenResolution{std::nullopt, AuthStatus::kWrongServer, (*stored)->server_url, profile};
  }
  auto fresh = co_await GetValidTokensForProfileAsync(profile, cancel);
  if (!fresh) co_return fresh.error();
  if (*fresh && !(*fresh)->access_token.empty()) {
    if (!(*fresh)->server_url || ServerIdentity::SameServer((*fresh)->server_url, server_url)) {
      auto issued = (*fresh)->server_url;
      co_return TokenResolution{std::move(*fresh), AuthStatus::kOk, std::move(issued), profile};
    }
    co_return TokenResolution{std::nullopt, AuthStatus::kWrongServer, (*fresh)->server_url, profile};
  }
  co_return TokenResolution{std::nullopt, AuthStatus::kExpired, (*stored)->server_url, profile};
}

boost::asio::awaitable<TokenStore::TokensResult> TokenStore::ReadUnderLockAsync(const std::string& profile,
                                                                                std::string path,
                                                                                const StoredTokens& tokens) const {
  auto read = co_await ReadTokenFileAsync(std::move(path));
  if (!read) co_return read.error();
  std::optional<StoredTokens> current;
  switch (read->first) {
    case TokenFileState::kLoaded:
      current = std::move(read->second);
      break;
    case TokenFileState::kMissing:
      if (IsLegacyOwner(profile)) {
        auto legacy = co_await ReadTokenFileAsync(legacy_path_);
        if (!legacy) co_return legacy.error();
        current = std::move(legacy->second);
      }
      break;
    case TokenFileState::kUnusable:
      current = tokens;
      break;
  }
  co_return current;
}

std::optional<TokenStore::Pending> TokenStore::TakePendingFor(const std::string& profile,
                                                              const std::optional<StoredTokens>& current) {
  std::lock_guard guard(pending_mutex_);
  auto found = pending_.find(profile);
  if (found == pending_.end()) return std::nullopt;
  // Anything else on disk wins over tokens kept from a failed save.
  if (current && current->access_token == found->second.replaced_access_token) return found->second;
  pending_.erase(found);
  return std::nullopt;
}

boost::asio::awaitable<TokenStore::TokensResult> TokenStore::RefreshWithCrossProcessLockAsync(
    std::string profile, StoredTokens tokens, RefreshFunction refresh, StillNeeded still_needed,
    std::function<void()> on_contended, CancelToken cancel) {
  if (!still_needed) still_needed = [this](const StoredTokens& t) { return IsExpiredAt(t, clock_.UtcNow()); };
  auto held = co_await TryAcquireProfileLockAsync(profile, cancel);
  if (!held) co_return held.error();
  if (!*held) {
    auto own = co_await LoadAsync(profile);
    if (!own) co_return own.error();
    if (!*own || still_needed(**own)) {
      if (on_contended) on_contended();
      co_return std::nullopt;
    }
    co_return own;
  }
  UniqueFd lock = std::move(**held);
  auto path = ProfileTokenPath(profile);
  if (!path) co_return path.error();
  auto read = co_await ReadUnderLockAsync(profile, *path, tokens);
  if (!read) co_return read.error();
  std::optional<StoredTokens> current = std::move(*read);
  const std::optional<Pending> pending = TakePendingFor(profile, current);
  // New tokens are saved without the caller's cancellation: the refresh token
  // they replaced is spent, and a process that exits after a cancelled save
  // would sign the user out.
  if (pending) {
    (void)co_await SaveOrKeepAsync(profile, *current, pending->tokens);
    current = pending->tokens;
  }
  if (!current) co_return std::nullopt;
  const bool stale = current->access_token == tokens.access_token || current->access_token.empty() ||
                     IsExpiredAt(*current, clock_.UtcNow());
  if (!stale || !still_needed(*current)) co_return current;
  auto refreshed = co_await refresh(*current);
  if (!refreshed) co_return refreshed.error();
  if (!*refreshed) co_return std::nullopt;
  (void)co_await SaveOrKeepAsync(profile, *current, **refreshed);
  co_return refreshed;
}

boost::asio::awaitable<TokenStore::TokensResult> TokenStore::GetValidTokensForProfileAsync(std::string profile,
                                                                                           CancelToken cancel) {
  auto tokens = co_await LoadWithLegacyFallbackAsync(profile);
  if (!tokens || !*tokens) co_return tokens;
  StoredTokens stored = std::move(**tokens);
  if (!IsExpiredAt(stored, clock_.UtcNow()) && !stored.access_token.empty()) co_return stored;
  if (CanRefreshWorkOS(stored)) {
    // Once sent, the exchange runs to its end: its answer rotates the
    // refresh token, and dropping it would sign the user out.
    RefreshFunction refresh = [this, profile](StoredTokens current) {
      return RefreshWorkOSAsync(profile, std::move(current), CancelToken{});
    };
    co_return co_await RefreshWithCrossProcessLockAsync(profile, stored, std::move(refresh), {}, {}, cancel);
  }
  if (IsGitHubApp(stored)) {
    RefreshFunction refresh = [this, profile, cancel](StoredTokens current) {
      return RefreshGitHubAsync(profile, std::move(current), cancel);
    };
    co_return co_await RefreshWithCrossProcessLockAsync(profile, stored, std::move(refresh), {}, {}, cancel);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<TokenStore::TokensResult> TokenStore::ForceRefreshForProfileAsync(
    std::string profile, std::string rejected, std::optional<std::string> server_url, CancelToken cancel) {
  auto stored = co_await LoadWithLegacyFallbackAsync(profile);
  if (!stored) co_return stored.error();
  if (!*stored || (!IsWorkOS(**stored) && !IsGitHubApp(**stored))) co_return std::nullopt;
  StillNeeded still_needed = [this, rejected](const StoredTokens& t) {
    return t.access_token == rejected || IsExpiredAt(t, clock_.UtcNow());
  };
  RefreshFunction refresh = [this, profile, rejected, server_url,
                             cancel](StoredTokens current) -> boost::asio::awaitable<TokensResult> {
    if (current.access_token != rejected && server_url && current.server_url &&
        !ServerIdentity::SameServer(current.server_url, server_url)) {
      co_return std::nullopt;
    }
    if (IsWorkOS(current)) {
      if (!CanRefreshWorkOS(current)) co_return std::nullopt;
      co_return co_await RefreshWorkOSAsync(profile, std::move(current), cancel);
    }
    if (IsGitHubApp(current)) co_return co_await RefreshGitHubAsync(profile, std::move(current), cancel);
    co_return std::nullopt;
  };
  auto answer = co_await RefreshWithCrossProcessLockAsync(profile, **stored, std::move(refresh),
                                                          std::move(still_needed), {}, cancel);
  if (!answer || !*answer) co_return answer;
  if ((*answer)->server_url && server_url && !ServerIdentity::SameServer((*answer)->server_url, server_url)) {
    co_return std::nullopt;
  }
  co_return answer;
}

boost::asio::awaitable<TokenStore::TokensResult> TokenStore::RecoverForServerAsync(std::string profile,
                                                                                   std::string server_url,
                                                                                   std::string rejected,
                                                                                   CancelToken cancel) {
  auto forced = co_await ForceRefreshForProfileAsync(profile, rejected, server_url, cancel);
  if (!forced) co_return forced.error();
  if (*forced) co_return forced;
  auto reloaded = co_await LoadWithLegacyFallbackAsync(profile);
  if (!reloaded || !*reloaded) co_return reloaded;
  const StoredTokens& tokens = **reloaded;
  if (tokens.server_url && !ServerIdentity::SameServer(tokens.server_url, server_url)) co_return std::nullopt;
  if (tokens.access_token == rejected) co_return reloaded;
  if (IsExpiredAt(tokens, clock_.UtcNow())) co_return std::nullopt;
  co_return reloaded;
}

boost::asio::awaitable<Result<ProactiveRefreshOutcome>> TokenStore::RefreshIfExpiringAsync(
    std::string profile, std::chrono::nanoseconds window) {
  auto tokens = co_await LoadWithLegacyFallbackAsync(profile);
  if (!tokens) co_return tokens.error();
  const ProactiveRefreshRoute route = DecideProactiveRefresh(*tokens, clock_.UtcNow(), window);
  if (route != ProactiveRefreshRoute::kWorkOS && route != ProactiveRefreshRoute::kGitHubApp) {
    co_return ProactiveRefreshOutcome::kNotDue;
  }
  auto outcome = std::make_shared<std::optional<WorkOSRefreshOutcome>>();
  auto contended = std::make_shared<bool>(false);
  RefreshFunction refresh = [this, profile, route, outcome](StoredTokens current) {
    if (route == ProactiveRefreshRoute::kWorkOS) {
      return RefreshWorkOSAsync(profile, std::move(current), CancelToken{},
                                [outcome](WorkOSRefreshOutcome seen) { *outcome = seen; });
    }
    return RefreshGitHubAsync(profile, std::move(current), CancelToken{});
  };
  StillNeeded still_needed = [this, window](const StoredTokens& t) {
    return clock_.UtcNow() >= ExpiresAt(t) - std::chrono::duration_cast<std::chrono::system_clock::duration>(window);
  };
  auto answer = co_await RefreshWithCrossProcessLockAsync(profile, **tokens, std::move(refresh),
                                                          std::move(still_needed),
                                                          [contended] { *contended = true; }, CancelToken{});
  if (!answer) co_return answer.error();
  if (*contended) co_return ProactiveRefreshOutcome::kContended;
  if (*answer) co_return ProactiveRefreshOutcome::kRefreshed;
  if (*outcome == WorkOSRefreshOutcome::kRejected) co_return ProactiveRefreshOutcome::kRejected;
  co_return ProactiveRefreshOutcome::kFailed;
}

boost::asio::awaitable<TokenStore::TokensResult> TokenStore::RefreshWorkOSAsync(
    std::string profile, StoredTokens tokens, CancelToken cancel, std::function<void(WorkOSRefreshOutcome)> on_outcome) {
  if (!tokens.refresh_token || !tokens.client_id) {
    if (on_outcome) on_outcome(WorkOSRefreshOutcome::kRejected);
    co_return std::nullopt;
  }
  auto result = co_await workos_->RefreshAsync(WorkOSApiBaseRule::ForTokens(tokens), *tokens.client_id,
                                               *tokens.refresh_token, cancel);
  if (!result) co_return result.error();
  if (on_outcome) on_outcome(result->outcome);
  switch (result->outcome) {
    case WorkOSRefreshOutcome::kRotated: {
      if (!result->response || result->response->access_token.empty()) co_return std::nullopt;
      StoredTokens refreshed = tokens;
      refreshed.access_token = result->response->access_token;
      refreshed.expires_at = ToDateTime(JwtExpiry(refreshed.access_token, clock_));
      if (result->response->refresh_token) refreshed.refresh_token = result->response->refresh_token;
      co_return refreshed;
    }
    case WorkOSRefreshOutcome::kRejected: {
      // No further attempts with a refresh token the service refused.
      StoredTokens cleared = tokens;
      cleared.refresh_token.reset();
      auto saved = co_await SaveLockedAsync(profile, std::move(cleared), CancelToken{});
      if (!saved) Log().Log(kLogRejectedSaveFailed, profile, saved.error().message);
      co_return std::nullopt;
    }
    case WorkOSRefreshOutcome::kTransportFailed:
      break;
  }
  co_return std::nullopt;
}

std::optional<std::string> TokenStore::ProfileServerUrl(std::string_view profile) const {
  auto [readable, config] = ConfigMutator::TryLoadPure(root_.Path("config.json"));
  if (!readable) return std::nullopt;
  const Profile* found = config.profiles.Find(profile);
  if (found == nullptr) return std::nullopt;
  return found->server_url;
}

boost::asio::awaitable<TokenStore::TokensResult> TokenStore::RefreshGitHubAsync(std::string profile,
                                                                                StoredTokens tokens,
                                                                                CancelToken cancel) {
  if (tokens.access_token.empty()) co_return std::nullopt;
  std::optional<std::string> configured = overrides_.url;
  if (!configured || TrimAscii(*configured).empty()) configured = ProfileServerUrl(profile);
  if (configured && TrimAscii(*configured).empty()) configured.reset();
  std::optional<std::string> server = tokens.server_url ? tokens.server_url : configured;
  if (!server) {
    // No built-in loopback fallback: the token would go to whoever binds
    // that port.
    std::call_once(no_server_logged_, [&] { Log().Log(kLogNoServer, profile); });
    co_return std::nullopt;
  }
  std::optional<std::string> stamped = tokens.server_url;
  if (!stamped) stamped = ServerIdentity::Canonicalize(*configured);
  const std::string endpoint = WithoutTrailingSlashes(*server) + "/auth/refresh";
  if (!IsAcceptableUrl(endpoint)) co_return std::nullopt;
  auto body = json::Write(RefreshTokenRequest{tokens.access_token});
  if (!body) co_return std::nullopt;
  const HttpClient client = http_->Make(kAnonymousClientName);
  SendFunction send = [&client, &endpoint, &body](CancelToken attempt) {
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers.Set("Content-Type", "application/json; charset=utf-8");
    request.body = *body;
    // The body carries a token: never re-posted to a Location.
    return client.SendAsync(Guarded(std::move(request), [] { return false; }), std::move(attempt));
  };
  RetryOptions options;
  options.budget = std::chrono::duration_cast<std::chrono::milliseconds>(kGitHubRefreshBudget);
  auto sent = co_await SendWithRetryAsync(std::move(send), std::move(options), clock_, cancel);
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  if (!sent || !IsSuccessStatus(sent->status)) co_return std::nullopt;
  auto parsed = json::Read<std::optional<TokenExchangeResponse>>(sent->body);
  if (!parsed || !*parsed || (*parsed)->access_token.empty()) co_return std::nullopt;
  StoredTokens refreshed = tokens;
  refreshed.access_token = (*parsed)->access_token;
  // Without a lifetime, the new token's own expiry: "now" would refresh on
  // every call.
  refreshed.expires_at = ToDateTime((*parsed)->expires_in > 0
                                        ? clock_.UtcNow() + std::chrono::seconds((*parsed)->expires_in)
                                        : JwtExpiry(refreshed.access_token, clock_));
  refreshed.server_url = stamped;
  co_return refreshed;
}

}  // namespace drav
