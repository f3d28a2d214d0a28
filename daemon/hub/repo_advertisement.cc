#include "daemon/hub/repo_advertisement.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/fs/file_util.h"
#include "core/policy/repo_path_pattern.h"

namespace drav {

namespace fs = std::filesystem;

bool RepoAdvertisement::IsCurrent(const std::optional<RepoStoreFingerprint>& fingerprint) const {
  if (store != fingerprint) return false;
  if (std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return !IsExistingDirectory(p); })) {
    return false;
  }
  return std::none_of(missing.begin(), missing.end(), [](const std::string& p) { return IsExistingDirectory(p); });
}

AdvertisedRepoPaths::Merged AdvertisedRepoPaths::Merge(const std::vector<std::string>& stored,
                                                       const std::vector<std::string>& patterns) {
  Merged merged;
  std::set<std::string, std::less<>> seen;
  auto checked_add = [&](const std::string& path) {
    if (path.empty() || !seen.insert(path).second) return;
    (IsExistingDirectory(path) ? merged.paths : merged.missing).push_back(path);
  };
  for (const std::string& path : stored) checked_add(path);
  for (const std::string& pattern : patterns) {
    if (!RepoPathPattern::IsGlob(pattern)) {
      checked_add(pattern);
      continue;
    }
    for (std::string& repository : RepositoriesUnder(pattern.substr(0, pattern.size() - 2) + "/")) {
      if (seen.insert(repository).second) merged.paths.push_back(std::move(repository));
    }
  }
  return merged;
}

std::vector<std::string> AdvertisedRepoPaths::RepositoriesUnder(std::string_view prefix) {
  std::string root(prefix);
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty() || root.front() != '/' || !IsExistingDirectory(root)) return {};
  if (IsRepository(root)) return {root};
  std::vector<std::string> found;
  long budget = kEntryBudget;
  auto walk = [&](auto& self, const std::string& directory, int depth) -> void {
    for (const std::string& child : Children(directory, budget)) {
      if (found.size() >= kMaxRepositories) return;
      if (IsRepository(child)) {
        found.push_back(child);
      } else if (depth < kMaxDepth) {
        self(self, child, depth + 1);
      }
    }
  };
  walk(walk, root, 1);
  return found;
}

std::vector<std::string> AdvertisedRepoPaths::Children(const std::string& directory, long& budget) {
  std::vector<std::string> children;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {};
    if (--budget < 0) return {};
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.')) continue;
    std::error_code status_ec;
    if (entry.is_symlink(status_ec) || !entry.is_directory(status_ec)) continue;
    children.push_back(entry.path().string());
  }
  if (ec) return {};
  std::sort(children.begin(), children.end());
  return children;
}

bool AdvertisedRepoPaths::IsRepository(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path) / ".git", ec);
}

}  // namespace drav
