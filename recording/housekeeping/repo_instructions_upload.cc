#include "recording/recorder_log.h"
#include "recording/housekeeping/repo_instructions_upload.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/sha256_hex.h"
#include "core/config/server_uri.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/http/retry.h"
#include "core/http/server_version_store.h"
#include "core/http/url.h"
#include "core/json/codec.h"
#include "core/repo/repo_keys.h"

DRAV_JSON_INSTANTIATE(RepoInstructionFile)
DRAV_JSON_INSTANTIATE(RepoInstructionsUploadRequest)
DRAV_JSON_INSTANTIATE(RepoInstructionsUploadResponse)
DRAV_JSON_INSTANTIATE(RepoInstructionsProblem)
DRAV_JSON_INSTANTIATE(RepositoryResolveAnswer)

namespace drav {

namespace asio = boost::asio;
using std::chrono::milliseconds;

asio::awaitable<std::optional<std::string>> RepositoryHashes::ForAsync(const HttpClient& client,
                                                                       std::string server_url, std::string owner,
                                                                       std::string name, const Clock& clock,
                                                                       CancelToken cancel) {
  const std::string base = WithoutTrailingSlashes(server_url);
  auto key = std::make_tuple(base, owner, name);
  {
    std::lock_guard lock(mutex_);
    if (auto found = hashes_.find(key); found != hashes_.end()) co_return found->second;
  }
  Result<HttpResponse> response =
      co_await GetOnceAsync(client, base + "/api/repositories/resolve?owner=" + PercentEncode(owner) +
                                        "&name=" + PercentEncode(name),
                            clock, kLimit, cancel);
  if (!response || response->status < 200 || response->status >= 300) co_return std::nullopt;
  Result<RepositoryResolveAnswer> resolved = json::Read<RepositoryResolveAnswer>(response->body);
  if (!resolved || !resolved->repo_hash || resolved->repo_hash->empty()) co_return std::nullopt;
  std::lock_guard lock(mutex_);
  hashes_[key] = *resolved->repo_hash;
  co_return *resolved->repo_hash;
}

RepoInstructionsDigestCache RepoInstructionsDigestCache::Default(const ConfigRoot& config_root) {
  return RepoInstructionsDigestCache(
      (std::filesystem::path(config_root.Directory()) / "cache" / "repo-instructions-v1").string());
}

std::string RepoInstructionsDigestCache::ServerKey(std::string_view server_url) {
  const std::string trimmed = WithoutTrailingSlashes(server_url);
  const size_t scheme_end = trimmed.find("://");
  const std::optional<UrlHostPort> host = AbsoluteUrlHostPort(trimmed);
  if (scheme_end == std::string::npos || !host) return std::string(TrimAscii(trimmed));
  const std::string scheme = ToLowerAscii(std::string_view(trimmed).substr(0, scheme_end));
  const size_t authority_start = scheme_end + 3;
  const size_t path_start = std::min(trimmed.find_first_of("/?#", authority_start), trimmed.size());
  std::string path = trimmed.substr(path_start, std::min(trimmed.find_first_of("?#", path_start), trimmed.size()) -
                                                    path_start);
  const int default_port = scheme == "http" ? 80 : scheme == "https" ? 443 : -1;
  std::string authority = host->host;
  if (host->port != default_port && host->port >= 0) authority += ":" + std::to_string(host->port);
  return scheme + "://" + authority + WithoutTrailingSlashes(path);
}

std::string RepoInstructionsDigestCache::PathFor(std::string_view server_url, std::string_view repo_hash) const {
  const std::string name = Sha256Hex(ServerKey(server_url) + "\n" + std::string(repo_hash)).substr(0, 32);
  return (std::filesystem::path(directory_) / name).string();
}

std::optional<std::string> RepoInstructionsDigestCache::Read(std::string_view server_url,
                                                             std::string_view repo_hash) const {
  std::ifstream in(PathFor(server_url, repo_hash), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kLongestDigest + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kLongestDigest) return std::nullopt;
  return std::string(TrimAscii(text));
}

void RepoInstructionsDigestCache::Write(std::string_view server_url, std::string_view repo_hash,
                                        std::string_view digest) const {
  if (!OwnerOnlyDirectory::Ensure(directory_)) return;
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  (void)WriteFileAtomic(PathFor(server_url, repo_hash), digest, options);
}

RepoInstructionsUploader::RepoInstructionsUploader(std::string session_id, RepoInstructionsParts parts)
    : session_id_(std::move(session_id)), parts_(std::move(parts)) {}

milliseconds RepoInstructionsUploader::Backoff(int32_t attempt) {
  const int32_t exponent = std::clamp(attempt, 0, 10);
  const milliseconds delay = std::chrono::duration_cast<milliseconds>(kBaseDelay) * (int64_t{1} << exponent);
  return std::min<milliseconds>(delay, kLongestBackoff);
}

milliseconds RepoInstructionsUploader::RetryDelay(const HttpResponse& response, const Clock& clock) {
  const std::optional<milliseconds> asked = RetryAfterOf(response, clock);
  if (asked && *asked > milliseconds::zero()) return *asked;
  return kDefaultRetryAfter;
}

void RepoInstructionsUploader::Finish(const std::string& message) {
  done_ = true;
  parts_.log.Write(message);
}

asio::awaitable<void> RepoInstructionsUploader::RunAsync(RepositoryPayload repository,
                                                         std::optional<std::string> checkout_root,
                                                         CancelToken cancel) {
  // Every tick of a repository without owner or name would return at once.
  if (!repository.owner || repository.owner->empty() || !repository.repo_name || repository.repo_name->empty()) {
    done_ = true;
  }
  while (!done_ && !cancel.IsCancelled()) {
    const auto now = parts_.time.UtcNow();
    if (not_before_ > now && !co_await parts_.time.Wait(not_before_ - now, cancel)) co_return;
    co_await TickAsync(repository, checkout_root, cancel);
  }
}

asio::awaitable<void> RepoInstructionsUploader::TickAsync(const RepositoryPayload& repository,
                                                          const std::optional<std::string>& checkout_root,
                                                          CancelToken cancel) {
  if (done_ || parts_.time.UtcNow() < not_before_ || !repository.owner || !repository.repo_name) co_return;
  if (!pending_ && !co_await PrepareAsync(*repository.owner, *repository.repo_name, checkout_root, cancel)) co_return;
  co_await PostAsync(cancel);
}

asio::awaitable<bool> RepoInstructionsUploader::PrepareAsync(const std::string& owner, const std::string& name,
                                                             const std::optional<std::string>& checkout_root,
                                                             CancelToken cancel) {
  const std::optional<Profile> profile = parts_.profile.Effective();
  if (profile && profile->disable_repo_instructions_upload.value_or(false)) {
    Finish("Repo instructions not uploaded: disable_repo_instructions_upload is set");
    co_return false;
  }
  const std::string label = LocalRepository::Label(owner, name).value_or(owner + "/" + name);
  const std::string not_uploaded = "Repo instructions not uploaded for " + label;
  if (!checkout_root) {
    Finish(not_uploaded + ": no checkout to read them from");
    co_return false;
  }
  const std::optional<std::string> version = ServerVersionStore::Get(parts_.server_url, parts_.config.Directory());
  const std::vector<std::string> scope_keys = GitRepoKey::ScopeKeys(*checkout_root, parts_.config, version);
  const std::string wanted = ToLowerAscii(owner + "/" + name);
  if (std::none_of(scope_keys.begin(), scope_keys.end(),
                   [&](const std::string& key) { return ToLowerAscii(key) == wanted; })) {
    Finish(not_uploaded + ": " + *checkout_root + " is not a checkout of it");
    co_return false;
  }
  const std::vector<std::string> none;
  if (RepoScope::IsOutOfScope(scope_keys, GitRepoKey::ExclusionKeys(*checkout_root, parts_.config),
                              profile ? profile->allowed_repos : none, profile ? profile->excluded_repos : none)) {
    Finish(not_uploaded + ": the repository is outside allowed_repos or in excluded_repos");
    co_return false;
  }
  RepoInstructionsRead read = co_await parts_.reader.ReadAsync(*checkout_root, cancel);
  if (cancel.IsCancelled()) co_return false;
  if (!read.set) {
    Finish(not_uploaded + ": " + read.unavailable);
    co_return false;
  }
  for (const std::string& skipped : read.set->skipped) parts_.log.Log(recorder_log::kLogInstructionFileSkipped, skipped);
  if (read.set->over_limits) {
    Finish(not_uploaded + ": its root instruction files alone exceed the upload limits");
    co_return false;
  }
  const std::optional<std::string> hash = co_await parts_.hashes.ForAsync(
      parts_.http.ForBackground(), parts_.server_url, owner, name, parts_.time, cancel);
  if (cancel.IsCancelled()) co_return false;
  if (!hash) {
    Finish(not_uploaded + ": the repository's hash could not be resolved");
    co_return false;
  }
  if (parts_.cache.Read(parts_.server_url, *hash) == read.set->digest) {
    Finish("Repo instructions for " + label + " unchanged since they were last uploaded");
    co_return false;
  }
  pending_ = Pending{*hash, label, std::move(*read.set)};
  co_return true;
}

asio::awaitable<void> RepoInstructionsUploader::PostAsync(CancelToken cancel) {
  const Clock::SteadyTime started = parts_.time.SteadyNow();
  const HttpClient client = parts_.http.ForBackground();
  const std::string not_uploaded = "Repo instructions not uploaded for " + pending_->label;
  Result<std::string> body = json::Write(
      RepoInstructionsUploadRequest{session_id_, pending_->set.digest, pending_->set.files});
  if (!body) {
    Finish("Repo instructions not uploaded: " + body.error().message);
    co_return;
  }
  const milliseconds left =
      std::chrono::duration_cast<milliseconds>(kStepLimit - (parts_.time.SteadyNow() - started));
  if (left < milliseconds(1)) {
    Finish(not_uploaded + ": signing in took the whole budget");
    co_return;
  }
  std::optional<Result<HttpResponse>> response;
  const std::string url = WithoutTrailingSlashes(parts_.server_url) + "/api/repos/instructions";
  CarriedCall post = [&]() -> asio::awaitable<Result<void>> {
    response = co_await PostOnceAsync(client, url, std::move(*body), parts_.time, left, cancel, kJsonContentType);
    co_return Result<void>();
  };
  Result<void> carried = co_await parts_.carrier.CarryAsync(session_id_, std::move(post));
  if (cancel.IsCancelled()) co_return;
  if (!carried) {
    Finish("Repo instructions not uploaded: " + carried.error().message);
    co_return;
  }
  if (!response || !*response) {
    Finish("Repo instructions not uploaded: " + (response ? response->error().message : std::string("no answer")));
    co_return;
  }
  const HttpResponse& answer = **response;
  if (answer.status == 200) {
    Result<RepoInstructionsUploadResponse> parsed = json::Read<RepoInstructionsUploadResponse>(answer.body);
    const std::string status = parsed && parsed->status ? *parsed->status : "uploaded";
    parts_.cache.Write(parts_.server_url, pending_->repo_hash, pending_->set.digest);
    Finish("Repo instructions for " + pending_->label + " " + status + ": " +
           std::to_string(pending_->set.files.size()) + " file(s)");
    co_return;
  }
  const auto now = parts_.time.UtcNow();
  if (answer.status == 503) {
    if (!first_503_) first_503_ = now;
    if (now - *first_503_ >= kUnknownRepositoryWindow) {
      Finish(not_uploaded + ": the server did not know the session's repository within " +
             std::to_string(kUnknownRepositoryWindow.count()) + " minutes");
      co_return;
    }
    not_before_ = now + Backoff(attempts_);
    ++attempts_;
    co_return;
  }
  if (answer.status == 429 && !retried_after_429_) {
    retried_after_429_ = true;
    not_before_ = now + RetryDelay(answer, parts_.time);
    co_return;
  }
  std::string line = not_uploaded + ": HTTP " + std::to_string(answer.status);
  if (Result<RepoInstructionsProblem> problem = json::Read<RepoInstructionsProblem>(answer.body)) {
    if (problem->title) line += " " + *problem->title;
    if (problem->detail) line += ": " + *problem->detail;
  }
  Finish(line);
}

}  // namespace drav
