#pragma once

// The one-time upload of a recorded main session's repository instruction
// files to the server (POST /api/repos/instructions), after the settings and
// scope checks, skipped when this server was last sent the same digest for
// the repository. A 503 (the server does not know the repository yet) is
// retried after 10, 20, 40, then 60 s until 5 minutes from the first; one
// 429 waits for its Retry-After (else 60 s), a second ends the upload. Every
// outcome is one log line; nothing fails the recording.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "core/config/profile.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/http/brindaval_server.h"
#include "core/http/http_message.h"
#include "core/json/json.h"
#include "core/repo/repo_instructions_reader.h"
#include "recording/housekeeping/post_carrier.h"
#include "recording/recording_source.h"

namespace drav {

struct RepoInstructionsUploadRequest {
  std::string session_id;
  std::string digest;
  std::vector<RepoInstructionFile> files;
  static constexpr auto kJson = json::Record(
      "RepoInstructionsUploadRequest", json::Member("session_id", &RepoInstructionsUploadRequest::session_id),
      json::Member("digest", &RepoInstructionsUploadRequest::digest),
      json::Member("files", &RepoInstructionsUploadRequest::files));
};

struct RepoInstructionsUploadResponse {
  std::optional<std::string> status;
  static constexpr auto kJson = json::Record("RepoInstructionsUploadResponse",
                                             json::Member("status", &RepoInstructionsUploadResponse::status));
};

struct RepoInstructionsProblem {
  std::optional<std::string> title;
  std::optional<std::string> detail;
  static constexpr auto kJson =
      json::Record("RepoInstructionsProblem", json::Member("title", &RepoInstructionsProblem::title),
                   json::Member("detail", &RepoInstructionsProblem::detail));
};

// The server's answer to a repository lookup.
struct RepositoryResolveAnswer {
  std::optional<std::string> repo_hash;
  static constexpr auto kJson =
      json::Record("RepositoryResolveAnswer", json::Member("repo_hash", &RepositoryResolveAnswer::repo_hash));
};

// The active profile's settings, read afresh.
class IEffectiveProfile {
 public:
  virtual ~IEffectiveProfile() = default;
  virtual std::optional<Profile> Effective() const = 0;
};

// The server's hash of a repository (GET
// /api/repositories/resolve?owner=…&name=…, its "repo_hash"), kept per
// server once resolved. Safe from any thread.
class RepositoryHashes {
 public:
  static constexpr std::chrono::seconds kLimit{10};
  // None when the server does not resolve the repository.
  boost::asio::awaitable<std::optional<std::string>> ForAsync(const HttpClient& client, std::string server_url,
                                                              std::string owner, std::string name, const Clock& clock,
                                                              CancelToken cancel);

 private:
  std::mutex mutex_;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> hashes_;
};

// The digest last uploaded per server and repository, one small file each
// in "cache/repo-instructions-v1" (0600 in a 0700 folder).
class RepoInstructionsDigestCache {
 public:
  static constexpr size_t kLongestDigest = 256;

  explicit RepoInstructionsDigestCache(std::string directory) : directory_(std::move(directory)) {}
  static RepoInstructionsDigestCache Default(const ConfigRoot& config_root);

  std::optional<std::string> Read(std::string_view server_url, std::string_view repo_hash) const;
  // A failure only means the next run uploads again.
  void Write(std::string_view server_url, std::string_view repo_hash, std::string_view digest) const;

  // Trailing "/" removed; for an absolute URL its scheme and authority in
  // lower case (the port only when not the scheme's default) and its path.
  static std::string ServerKey(std::string_view server_url);
  std::string PathFor(std::string_view server_url, std::string_view repo_hash) const;

 private:
  std::string directory_;
};

struct RepoInstructionsParts {
  ConfigRoot config;
  std::string server_url;
  const IEffectiveProfile& profile;
  IBrindavalHttpClient& http;
  RepositoryHashes& hashes;
  IRepoInstructionsReader& reader;
  RepoInstructionsDigestCache cache;
  const Clock& time;
  RecorderLog& log;
  PostCarrier& carrier;
};

class RepoInstructionsUploader {
 public:
  static constexpr std::chrono::seconds kStepLimit{10};
  static constexpr std::chrono::seconds kBaseDelay{10};
  static constexpr std::chrono::seconds kLongestBackoff{60};
  static constexpr std::chrono::minutes kUnknownRepositoryWindow{5};
  static constexpr std::chrono::seconds kDefaultRetryAfter{60};

  RepoInstructionsUploader(std::string session_id, RepoInstructionsParts parts);

  // Until done; a repository without owner or name ends it at once.
  boost::asio::awaitable<void> RunAsync(RepositoryPayload repository, std::optional<std::string> checkout_root,
                                        CancelToken cancel);

  // 10 s doubling per attempt, at most 60 s.
  static std::chrono::milliseconds Backoff(int32_t attempt);
  // The answer's Retry-After when it is positive, else 60 s.
  static std::chrono::milliseconds RetryDelay(const HttpResponse& response, const Clock& clock);
  bool done() const { return done_; }
  std::chrono::system_clock::time_point not_before() const { return not_before_; }

  // One step: nothing before the not-before time; else prepare when
  // nothing is pending, then post.
  boost::asio::awaitable<void> TickAsync(const RepositoryPayload& repository,
                                         const std::optional<std::string>& checkout_root, CancelToken cancel);

 private:
  struct Pending {
    std::string repo_hash;
    std::string label;
    RepoInstructionSet set;
  };
  boost::asio::awaitable<bool> PrepareAsync(const std::string& owner, const std::string& name,
                                            const std::optional<std::string>& checkout_root, CancelToken cancel);
  boost::asio::awaitable<void> PostAsync(CancelToken cancel);
  void Finish(const std::string& message);

  std::string session_id_;
  RepoInstructionsParts parts_;
  int32_t attempts_ = 0;
  bool retried_after_429_ = false;
  bool done_ = false;
  std::optional<Pending> pending_;
  std::chrono::system_clock::time_point not_before_{};
  std::optional<std::chrono::system_clock::time_point> first_503_;
};

}  // namespace drav
