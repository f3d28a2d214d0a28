/*
 * Answers two questions about a server, its sign-in provider and its machine token URL, from the
 * nearest place that knows: maps in memory, then the disk cache, then one anonymous GET. The cache
 * half works on JSON text with the time passed in, and thin wrappers add the file and the clock.
 * The discovery half keeps its maps under one mutex, which is released before each co_await, while
 * the gate queues the callers that have to ask. A fetch hands its answer over through the maps, so
 * it must fill them before the gate lets the next caller in.
 */
#include "core/auth/auth_provider_discovery.h"

#include <filesystem>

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
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/json/writer.h"

namespace drav {
namespace {

// The entry object for `key`, or none when the text is not an object holding
// one.
std::optional<json::JsonObject> Entry(const std::optional<std::string>& text, std::string_view key) {
  if (IsBlankOrMissing(text)) return std::nullopt;
  Result<json::JsonObject> root = json::ParseObject(*text);
  if (!root) return std::nullopt;
  const json::JsonElement* entry = root->Find(key);
  return entry != nullptr ? json::ObjectOf(*entry) : std::nullopt;
}

// Whole seconds, the unit of fetched_at; the cast drops the fraction, so 10.9 s counts as 10.
int64_t UnixSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.UtcNow().time_since_epoch()).count();
}

std::optional<std::string> ReadCacheFile(const ConfigRoot& root) {
  const std::string path = AuthProviderCache::StorePath(root);
  std::error_code ec;
  // The error_code overload does not throw on a file system error but returns false, so such an
  // error reads as a file that is not there.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string AuthProviderCache::StorePath(const ConfigRoot& root) { return root.Path({"cache", "auth-providers.json"}); }

std::optional<std::string> AuthProviderCache::Read(const std::optional<std::string>& json, std::string_view key,
                                                   int64_t now, int64_t max_age) {
  const std::optional<json::JsonObject> entry = Entry(json, key);
  if (!entry) return std::nullopt;
  std::optional<std::string> provider;
  // A provider that is present but not text ends the lookup here; one that is absent or empty is
  // caught further down, together with an absent fetched_at.
  if (const json::JsonElement* value = entry->Find("provider")) {
    provider = json::StringOf(*value);
    if (!provider) return std::nullopt;
  }
  std::optional<int64_t> fetched_at;
  if (const json::JsonElement* value = entry->Find("fetched_at")) {
    fetched_at = json::Int64Of(*value);
    if (!fetched_at) return std::nullopt;
  }
  if (!provider || provider->empty() || !fetched_at) return std::nullopt;
  // Compared without subtracting, so that no value of fetched_at overflows.
  if (*fetched_at > now || (now >= max_age && *fetched_at < now - max_age)) return std::nullopt;
  return provider;
}

// The bool says whether the entry settles the question, the optional what the answer is. {true,
// none} is a recorded "this server names no URL" and spares a request; {false, none} sends the
// caller on to ask.
std::pair<bool, std::optional<std::string>> AuthProviderCache::ReadMachineTokenUrl(
    const std::optional<std::string>& json, std::string_view key, int64_t now) {
  // Read is called only for its checks, so the URL expires together with the provider it was
  // fetched with.
  if (!Read(json, key, now)) return {false, std::nullopt};
  const std::optional<json::JsonObject> entry = Entry(json, key);
  if (!entry) return {false, std::nullopt};
  const json::JsonElement* url = entry->Find("machine_token_url");
  // An entry without this member settles nothing, unlike one that holds null. The fetch that
  // follows writes the entry again with the member in it.
  if (url == nullptr) return {false, std::nullopt};
  if (url->kind() == json::JsonElement::Kind::kNull) return {true, std::nullopt};
  std::optional<std::string> text = json::StringOf(*url);
  if (!text) return {false, std::nullopt};
  return {true, std::move(*text)};
}

std::string AuthProviderCache::Upsert(const std::optional<std::string>& existing, std::string_view key,
                                      std::string_view provider, int64_t now,
                                      const std::optional<std::string>& machine_token_url) {
  json::JsonObject root;
  if (!IsBlankOrMissing(existing)) {
    if (Result<json::JsonObject> parsed = json::ParseObject(*existing)) root = std::move(*parsed);
  }
  // Other entries are kept as they are written (numbers keep their digits).
  std::string entry_text;
  json::Writer entry(json::ContextOptions(), entry_text);
  entry.BeginObject();
  entry.Name("provider");
  entry.String(provider);
  entry.Name("fetched_at");
  entry.Int64(now);
  entry.Name("machine_token_url");
  if (machine_token_url) {
    entry.String(*machine_token_url);
  } else {
    // Null is written rather than leaving the member out, since ReadMachineTokenUrl takes a
    // missing member as not known and the server would be asked again.
    entry.Null();
  }
  entry.EndObject();
  // The root holds parsed elements, so the new entry is written as text and parsed back to become
  // one. Should that parse fail, the root is written out without the change.
  if (Result<json::JsonElement> element = json::ParseElement(entry.text())) root.Set(key, std::move(*element));
  std::string text;
  json::Writer writer(json::ContextOptions(), text);
  writer.BeginObject();
  for (const auto& [name, value] : root) {
    writer.Name(name);
    writer.Element(value);
  }
  writer.EndObject();
  return std::string(writer.text());
}

std::optional<std::string> AuthProviderCache::TryGet(std::string_view key, const ConfigRoot& root,
                                                     const Clock& clock) {
  // The file is read on each call, so an answer recorded by another process since the last call is
  // found.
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
  // Without the directory nothing is written. The answer then lasts only as long as the maps that
  // FetchAsync has already filled.
  if (!OwnerOnlyDirectory::Ensure(std::filesystem::path(path).parent_path().string())) return;
  // Starts from the file as it is now, not from an earlier read, so that entries other processes
  // added for other servers are carried over.
  const std::string text = Upsert(ReadCacheFile(root), key, provider, UnixSeconds(clock), machine_token_url);
  // Replaced whole, so that a reader in another process never sees a torn file.
  (void)WriteFileAtomic(path, text, AtomicWriteOptions{.mode = kOwnerOnlyFileMode, .sync = false});
}

bool AuthProviderDiscovery::MayNameTokenUrl(std::string_view url) {
  const std::optional<ServerUri> uri = ServerUri::Parse(url);
  if (!uri) return false;
  // The minting call gets the machine credential together with the token URL, so an answer that
  // came over plain http from another host may not choose that URL.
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
    co_return Error::Make(HttpReason::kUnusableServerUrl, std::string(kMissingSchemeProblem));
  }
  // The one-day limit holds only for reading the disk. Once copied into the map the provider is
  // not checked for age again, so a process that runs for a week can keep its first answer.
  if (std::optional<std::string> cached = AuthProviderCache::TryGet(server_url, root, clock_)) {
    std::lock_guard lock(mutex_);
    providers_.insert_or_assign(server_url, *cached);
    co_return std::move(*cached);
  }
  co_await AskUnlessKnownAsync(server_url, root, &AuthProviderDiscovery::KnowsProvider, cancel);
  {
    // The asking step returns nothing, so the map shows whether an answer came, be it from this
    // call's request or from another caller's while this one waited at the gate.
    std::lock_guard lock(mutex_);
    if (auto found = providers_.find(server_url); found != providers_.end()) co_return found->second;
  }
  // Tested after the map, so an answer that did arrive is returned even if the caller cancelled in
  // the meantime.
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  // The fallback is not remembered: the next call asks the server again.
  auto stored = co_await tokens.LoadWithLegacyFallbackAsync(profile.Name());
  // Three layers are opened here: the load may fail, the profile may have no tokens, and the
  // tokens may name no provider. Each of these, like an empty name, ends in "None".
  if (stored && *stored && (*stored)->provider && !(*stored)->provider->empty()) {
    co_return *(*stored)->provider;
  }
  co_return std::string(kNoAuthProvider);
}

boost::asio::awaitable<std::optional<std::string>> AuthProviderDiscovery::MachineTokenUrlAsync(std::string server_url,
                                                                                               ConfigRoot root,
                                                                                               CancelToken cancel) {
  // For such a server FetchAsync would drop the advertised URL anyway, so no request is spent on
  // it.
  if (!MayNameTokenUrl(server_url)) co_return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    // The key being there is the answer, not its value: a stored none means the server was asked
    // and gave no usable URL.
    if (auto found = token_urls_.find(server_url); found != token_urls_.end()) co_return found->second;
  }
  if (auto [found, url] = AuthProviderCache::TryGetMachineTokenUrl(server_url, root, clock_); found) {
    std::lock_guard lock(mutex_);
    token_urls_.insert_or_assign(server_url, url);
    co_return url;
  }
  // Waits on the token URL and not on the provider, because a provider taken from the disk cache
  // says nothing about the URL when its entry lacks that member.
  co_await AskUnlessKnownAsync(server_url, root, &AuthProviderDiscovery::KnowsTokenUrl, cancel);
  std::lock_guard lock(mutex_);
  if (auto found = token_urls_.find(server_url); found != token_urls_.end()) co_return found->second;
  co_return std::nullopt;
}

bool AuthProviderDiscovery::KnownMissing(std::string_view server_url) {
  std::lock_guard lock(mutex_);
  const auto found = missing_until_.find(server_url);
  if (found == missing_until_.end()) return false;
  // Measured on the steady clock, so setting the wall clock neither shortens nor stretches the
  // wait. After a 404 at steady second 1000 this is true up to, but not at, second 1600; the first
  // call from then on erases the entry and lets the server be asked.
  if (clock_.SteadyNow() < found->second) return true;
  missing_until_.erase(found);
  return false;
}

bool AuthProviderDiscovery::KnowsProvider(std::string_view server_url) {
  std::lock_guard lock(mutex_);
  return providers_.contains(server_url);
}

bool AuthProviderDiscovery::KnowsTokenUrl(std::string_view server_url) {
  std::lock_guard lock(mutex_);
  return token_urls_.contains(server_url);
}

boost::asio::awaitable<void> AuthProviderDiscovery::AskUnlessKnownAsync(
    std::string server_url, ConfigRoot root, bool (AuthProviderDiscovery::*known)(std::string_view),
    CancelToken cancel) {
  // The permit lives until this coroutine ends, so the fetch and its writes to the maps happen
  // inside the turn. The one gate serves all servers, so questions to different servers queue
  // behind each other too.
  std::optional<AsyncGate::Permit> turn = co_await asking_.EnterAsync(cancel);
  if (!turn) co_return;
  // Looked up only once the turn has come. Of three callers that arrive together the first sends
  // the GET and the other two find its answer, or its 404, here. After any other failure nothing
  // is recorded and the next in line asks for itself.
  if ((this->*known)(server_url) || KnownMissing(server_url)) co_return;
  (void)co_await FetchAsync(std::move(server_url), std::move(root), std::move(cancel));
}

boost::asio::awaitable<std::optional<std::string>> AuthProviderDiscovery::FetchAsync(std::string server_url,
                                                                                     ConfigRoot root,
                                                                                     CancelToken cancel) {
  try {
    const HttpClient client = http_->Make(kAnonymousClientName);
    // Appended as text: a server URL ending in "/" gives "//auth/config".
    const std::string discovery_url = server_url + "/auth/config";
    if (!ServerUri::Parse(discovery_url)) co_return std::nullopt;
    Result<HttpResponse> response = co_await client.GetAsync(discovery_url, cancel);
    // Only a 404 starts the wait. A timeout or a status such as 500 says nothing lasting about the
    // server, so the next call may ask at once.
    if (response && response->status == 404) {
      std::lock_guard lock(mutex_);
      missing_until_.insert_or_assign(server_url, clock_.SteadyNow() + kAuthDiscoveryMissingRetryAfter);
    }
    if (!response || !IsSuccessStatus(response->status)) co_return std::nullopt;
    Result<std::optional<AuthDiscoveryResponse>> body =
        json::Read<std::optional<AuthDiscoveryResponse>>(response->body);
    if (!body) co_return std::nullopt;
    // A readable answer that names no provider counts as "None" and is remembered, unlike the
    // failures above, which leave no trace in the maps.
    std::string provider = *body && (*body)->provider ? *(*body)->provider : std::string(kNoAuthProvider);
    std::optional<std::string> token_url = TrustedTokenUrl(
        discovery_url, response->request_url, *body ? (*body)->machine_token_url : std::nullopt);
    {
      std::lock_guard lock(mutex_);
      // Both maps change under one lock, so no caller sees the provider of one answer beside the
      // token URL of another. A token URL of none is stored as well, which is what makes
      // KnowsTokenUrl true.
      providers_.insert_or_assign(server_url, provider);
      token_urls_.insert_or_assign(server_url, token_url);
    }
    // Runs after the lock is released, so slow file work does not hold up lookups in memory, and a
    // failed write does not lose the answer.
    AuthProviderCache::Set(server_url, provider, root, clock_, token_url);
    co_return provider;
  } catch (const std::exception&) {
    // Any failure of the fetch is no answer: the caller falls back.
    co_return std::nullopt;
  }
}

}  // namespace drav
