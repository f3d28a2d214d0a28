#include "core/auth/auth_provider_discovery.h"

#include <filesystem>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/auth/token_store.h"
#include "core/base/ascii_text.h"
#include "core/config/server_uri.h"
#include "core/contracts/sign_in_records.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"
#include "core/http/brindaval_http_services.h"
#include "core/http/retry.h"
#include "core/json/json.h"

namespace drav {
namespace {

namespace bj = boost::json;

bool Blank(const std::optional<std::string>& text) { return !text || TrimAscii(*text).empty(); }

// The entry object for `key`, or none when the text is not an object holding
// one.
std::optional<bj::object> Entry(const std::optional<std::string>& json, std::string_view key) {
  if (Blank(json)) return std::nullopt;
  boost::system::error_code ec;
  bj::value root = bj::parse(*json, ec);
  if (ec || !root.is_object()) return std::nullopt;
  const bj::value* entry = root.as_object().if_contains(key);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  return entry->as_object();
}

int64_t UnixSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.UtcNow().time_since_epoch()).count();
}

std::optional<std::string> ReadCacheFile(const ConfigRoot& root) {
  const std::string path = AuthProviderCache::StorePath(root);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string AuthProviderCache::StorePath(const ConfigRoot& root) { return root.Path({"cache", "auth-providers.json"}); }

std::optional<std::string> AuthProviderCache::Read(const std::optional<std::string>& json, std::string_view key,
                                                   int64_t now, int64_t max_age) {
  const std::optional<bj::object> entry = Entry(json, key);
  if (!entry) return std::nullopt;
  std::optional<std::string> provider;
  if (const bj::value* value = entry->if_contains("provider")) {
    if (!value->is_string()) return std::nullopt;
    provider = std::string(value->as_string());
  }
  std::optional<int64_t> fetched_at;
  if (const bj::value* value = entry->if_contains("fetched_at")) {
    if (value->is_int64()) {
      fetched_at = value->as_int64();
    } else if (value->is_uint64() && value->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      fetched_at = static_cast<int64_t>(value->as_uint64());
    } else {
      return std::nullopt;
    }
  }
  if (!provider || provider->empty() || !fetched_at) return std::nullopt;
  // Compared without subtracting, so that no value of fetched_at overflows.
  if (*fetched_at > now || (now >= max_age && *fetched_at < now - max_age)) return std::nullopt;
  return provider;
}

std::pair<bool, std::optional<std::string>> AuthProviderCache::ReadMachineTokenUrl(
    const std::optional<std::string>& json, std::string_view key, int64_t now) {
  if (!Read(json, key, now)) return {false, std::nullopt};
  const std::optional<bj::object> entry = Entry(json, key);
  if (!entry) return {false, std::nullopt};
  const bj::value* url = entry->if_contains("machine_token_url");
  if (url == nullptr) return {false, std::nullopt};
  if (url->is_null()) return {true, std::nullopt};
  if (!url->is_string()) return {false, std::nullopt};
  return {true, std::string(url->as_string())};
}

std::string AuthProviderCache::Upsert(const std::optional<std::string>& existing, std::string_view key,
                                      std::string_view provider, int64_t now,
                                      const std::optional<std::string>& machine_token_url) {
  bj::object root;
  if (!Blank(existing)) {
    boost::system::error_code ec;
    bj::value parsed = bj::parse(*existing, ec);
    if (!ec && parsed.is_object()) root = std::move(parsed.as_object());
  }
  // A number outside the range of a double reads as infinity but is written
  // back as text no reader takes, which would make the whole file unreadable:
  // such entries go.
  for (auto it = root.begin(); it != root.end();) {
    boost::system::error_code ec;
    (void)bj::parse(bj::serialize(it->value()), ec);
    it = ec ? root.erase(it) : it + 1;
  }
  bj::object entry;
  entry["provider"] = provider;
  entry["fetched_at"] = now;
  if (machine_token_url) {
    entry["machine_token_url"] = *machine_token_url;
  } else {
    entry["machine_token_url"] = nullptr;
  }
  root.insert_or_assign(key, std::move(entry));
  return bj::serialize(root);
}

std::optional<std::string> AuthProviderCache::TryGet(std::string_view key, const ConfigRoot& root,
                                                     const Clock& clock) {
  return Read(ReadCacheFile(root), key, UnixSeconds(clock));
}

std::pair<bool, std::optional<std::string>> AuthProviderCache::TryGetMachineTokenUrl(std::string_view key,
                                                                                     const ConfigRoot& root,
                                                                                     const Clock& clock) {
  return ReadMachineTokenUrl(ReadCacheFile(root), key, UnixSeconds(clock));
}

void AuthProviderCache::Set(std::string_view key, std::string_view provider, const ConfigRoot& root,
                            const Clock& clock, const std::optional<std::string>& machine_token_url) {
  const std::string path = StorePath(root);
  if (!OwnerOnlyDirectory::Ensure(std::filesystem::path(path).parent_path().string())) return;
  const std::string text = Upsert(ReadCacheFile(root), key, provider, UnixSeconds(clock), machine_token_url);
  // Replaced whole, so that a reader in another process never sees a torn file.
  (void)WriteFileAtomic(path, text, AtomicWriteOptions{.mode = kOwnerOnlyFileMode, .sync = false});
}

bool AuthProviderDiscovery::MayNameTokenUrl(std::string_view url) {
  const std::optional<ServerUri> uri = ServerUri::Parse(url);
  if (!uri) return false;
  return uri->scheme == "https" || (uri->scheme == "http" && IsLoopbackHost(uri->host));
}

std::optional<std::string> AuthProviderDiscovery::TrustedTokenUrl(std::string_view discovery_url,
                                                                  std::string_view answered_url,
                                                                  const std::optional<std::string>& advertised) {
  if (answered_url != discovery_url || !MayNameTokenUrl(discovery_url)) return std::nullopt;
  return advertised;
}

boost::asio::awaitable<Result<std::string>> AuthProviderDiscovery::DiscoverAsync(std::string server_url,
                                                                                 ConfigRoot root,
                                                                                 const ProfileContext& profile,
                                                                                 const TokenStore& tokens,
                                                                                 CancelToken cancel) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = providers_.find(server_url); found != providers_.end()) co_return found->second;
  }
  if (!IsAcceptableUrl(server_url)) {
    co_return Error::Make(reason::kUnusableServerUrl, std::string(kMissingSchemeProblem));
  }
  if (std::optional<std::string> cached = AuthProviderCache::TryGet(server_url, root, clock_)) {
    std::lock_guard lock(mutex_);
    providers_.insert_or_assign(server_url, *cached);
    co_return std::move(*cached);
  }
  if (std::optional<std::string> fetched = co_await FetchAsync(server_url, root, cancel)) {
    co_return std::move(*fetched);
  }
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  // The fallback is not remembered: the next call asks the server again.
  auto stored = co_await tokens.LoadWithLegacyFallbackAsync(profile.Name());
  if (stored && *stored && (*stored)->provider && !(*stored)->provider->empty()) {
    co_return *(*stored)->provider;
  }
  co_return std::string(kNoAuthProvider);
}

boost::asio::awaitable<std::optional<std::string>> AuthProviderDiscovery::MachineTokenUrlAsync(std::string server_url,
                                                                                               ConfigRoot root,
                                                                                               CancelToken cancel) {
  if (!MayNameTokenUrl(server_url)) co_return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (auto found = token_urls_.find(server_url); found != token_urls_.end()) co_return found->second;
  }
  if (auto [found, url] = AuthProviderCache::TryGetMachineTokenUrl(server_url, root, clock_); found) {
    std::lock_guard lock(mutex_);
    token_urls_.insert_or_assign(server_url, url);
    co_return url;
  }
  (void)co_await FetchAsync(server_url, root, cancel);
  std::lock_guard lock(mutex_);
  if (auto found = token_urls_.find(server_url); found != token_urls_.end()) co_return found->second;
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> AuthProviderDiscovery::FetchAsync(std::string server_url,
                                                                                     ConfigRoot root,
                                                                                     CancelToken cancel) {
  try {
    const HttpClient client = http_(kAnonymousClientName);
    // Appended as text: a server URL ending in "/" gives "//auth/config".
    const std::string discovery_url = server_url + "/auth/config";
    if (!ServerUri::Parse(discovery_url)) co_return std::nullopt;
    Result<HttpResponse> response = co_await client.GetAsync(discovery_url, cancel);
    if (!response || !IsSuccessStatus(response->status)) co_return std::nullopt;
    Result<std::optional<AuthDiscoveryResponse>> body =
        json::Read<std::optional<AuthDiscoveryResponse>>(response->body);
    if (!body) co_return std::nullopt;
    std::string provider = *body && (*body)->provider ? *(*body)->provider : std::string(kNoAuthProvider);
    std::optional<std::string> token_url = TrustedTokenUrl(
        discovery_url, response->request_url, *body ? (*body)->machine_token_url : std::nullopt);
    {
      std::lock_guard lock(mutex_);
      providers_.insert_or_assign(server_url, provider);
      token_urls_.insert_or_assign(server_url, token_url);
    }
    AuthProviderCache::Set(server_url, provider, root, clock_, token_url);
    co_return provider;
  } catch (const std::exception&) {
    // Any failure of the fetch is no answer: the caller falls back.
    co_return std::nullopt;
  }
}

}  // namespace drav
