#pragma once

// Which repository a Claude Code session worked in when its working
// directory lies in none, settled from the files its tool calls name: the
// first changed file whose checkout resolves to a repository with an owner
// and a name settles it; the first such file only read is kept as the
// answer for the end of the transcript. Each checkout root is resolved at
// most once, a failed resolution included. Loop-only.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/contracts/transcript_upload_records.h"

namespace drav {

class IRepositoryResolver {
 public:
  virtual ~IRepositoryResolver() = default;
  // The repository of a checkout's root; none when nothing is found.
  virtual boost::asio::awaitable<std::optional<RepositoryPayload>> ResolveAsync(std::string root) = 0;
};

class RepoEvidenceScanner {
 public:
  // `resolver` outlives the scanner.
  explicit RepoEvidenceScanner(IRepositoryResolver& resolver) : resolver_(&resolver) {}

  // The repository this line settles, else none (also once settled, and
  // for any vendor but "claude"). `line` stays alive while it is awaited.
  boost::asio::awaitable<std::optional<RepositoryPayload>> OnLineAsync(std::string_view vendor,
                                                                       std::string_view line);
  // At the transcript's end: the read fallback becomes the settled answer,
  // when nothing settled before.
  std::optional<RepositoryPayload> PromoteReadFallback();
  bool Done() const { return settled_.has_value(); }
  // The checkout root of the settled repository; none until settled.
  const std::optional<std::string>& Root() const { return settled_root_; }

  // An owner and a repository name, both non-empty.
  static bool IsComplete(const RepositoryPayload& repository);

 private:
  boost::asio::awaitable<std::optional<RepositoryPayload>> ResolveCachedAsync(const std::string& root);

  IRepositoryResolver* resolver_;
  std::map<std::string, std::optional<RepositoryPayload>, std::less<>> resolved_;
  std::optional<RepositoryPayload> settled_;
  std::optional<std::string> settled_root_;
  std::optional<RepositoryPayload> fallback_;
  std::optional<std::string> fallback_root_;
};

}  // namespace drav
