#pragma once

// Repository keys matched against a profile's `allowed_repos` and
// `excluded_repos`, stable local identities for repositories without a
// remote ("local~" ids), and the short repository hash the server uses.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config_root.h"

namespace drav {

class RepoHashHelper {
 public:
  // 16 lower-case hex digits of SHA-256(lower(owner + "/" + repo)).
  static std::string ComputeRepoHash(std::string_view owner, std::string_view repo);
};

struct LocalRepositoryIdentity {
  std::string id;    // "local~" + 20 hex digits
  std::string name;  // the repository's folder name
  bool operator==(const LocalRepositoryIdentity&) const = default;
};

class LocalRepository {
 public:
  // The identity of the checkout around `path` on the machine `machine_id`,
  // or none when `path` is not in a checkout.
  static std::optional<LocalRepositoryIdentity> Of(std::string_view machine_id, std::string_view path);
  // As above with the machine id of `root` (created when absent).
  static std::optional<LocalRepositoryIdentity> Of(const ConfigRoot& root, std::string_view path);
  // The repository's folder name: the common directory's parent for
  // ".../<name>/.git", "<name>" for a bare "<name>.git", else the checkout
  // root's folder.
  static std::optional<std::string> NameOf(std::string_view common_dir, std::string_view checkout_root);
  // "<name> (local)" for a local id, else none.
  static std::optional<std::string> Label(std::string_view id, std::string_view name);
  // An entry matches a key ignoring case; "local~/<folder>" matches the local
  // key of any remote-less repository with that folder name.
  static bool Matches(std::string_view entry, std::string_view key);
};

class LocalRepositorySupport {
 public:
  static constexpr std::string_view kMinimumServerVersion = "1.5.0";
  // True when `version` is at or above 1.5.0; an absent or unparsable version
  // is refused.
  static bool Accepts(std::optional<std::string_view> version);
  // True when at least one server is in use (the profiles' server URLs and
  // the override URL, each once) and every one last answered with a version
  // that Accepts. Reads config.json without writing anything.
  static bool AcceptedEverywhere(const ConfigRoot& root, const std::optional<std::string>& override_url);
};

class GitRepoKey {
 public:
  using IdentitySource = std::function<std::optional<LocalRepositoryIdentity>(std::string_view path)>;

  // The git config that holds the checkout's remotes (the main repository's
  // for a linked worktree), or none.
  static std::optional<std::string> ConfigPathFor(std::string_view root);
  // The remote key ("owner/repo", deeper for nested groups), or none.
  static std::optional<std::string> ForCheckout(std::string_view path);
  // The remote key alone when the origin parses; otherwise the local key
  // (when `identity` yields one) followed by the remote key (when any).
  static std::vector<std::string> Keys(std::string_view path, const IdentitySource& identity);
  // Keys for `allowed_repos`. `recorded_server_version` is the version last
  // recorded for the current server; local keys are offered only when that
  // server accepts local repositories.
  static std::vector<std::string> ScopeKeys(std::string_view path, const ConfigRoot& root,
                                            std::optional<std::string_view> recorded_server_version);
  // Keys for `excluded_repos`: always with the local key.
  static std::vector<std::string> ExclusionKeys(std::string_view path, const ConfigRoot& root);
};

class RepoScope {
 public:
  static bool IsOutOfScope(const std::vector<std::string>& scope_keys, const std::vector<std::string>& exclusion_keys,
                           const std::vector<std::string>& allowed, const std::vector<std::string>& excluded);
};

}  // namespace drav
