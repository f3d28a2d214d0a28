#pragma once

// Which local repositories the daemon offers the server as places to launch
// agents: the repositories of repos.json that exist, then the configured
// patterns (a directory, or "/prefix/*" for the repositories up to two
// levels below the prefix). The glob walk is bounded, so a prefix over a
// huge tree costs little. An advertisement remembers what it was built
// from, so that a watcher can tell when it went stale.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/repo/repo_path_store.h"

namespace drav {

struct RepoAdvertisement {
  std::optional<RepoStoreFingerprint> store;
  std::vector<std::string> paths;    // advertised, existing directories
  std::vector<std::string> missing;  // listed but absent; kept local
  bool operator==(const RepoAdvertisement&) const = default;

  // The fingerprint is the same, every advertised path is still a
  // directory and no missing one has become one.
  bool IsCurrent(const std::optional<RepoStoreFingerprint>& fingerprint) const;
};

struct AdvertisedRepoPaths {
  static constexpr int kMaxDepth = 2;
  static constexpr size_t kMaxRepositories = 500;
  static constexpr long kEntryBudget = 20000;

  struct Merged {
    std::vector<std::string> paths;
    std::vector<std::string> missing;
  };
  static Merged Merge(const std::vector<std::string>& stored, const std::vector<std::string>& patterns);
  static std::vector<std::string> RepositoriesUnder(std::string_view prefix);
  // The directories in `directory` (no links, no dot-names), sorted; none
  // at all when listing it takes `budget` below zero or fails.
  static std::vector<std::string> Children(const std::string& directory, long& budget);
  // A ".git" directory or file is in it.
  static bool IsRepository(const std::string& path);
};

}  // namespace drav
