/*
 * Walks the paths of each transcript line from file to directory to checkout root to repository,
 * until a changed file settles the answer. Reads are remembered on the side and count only if the
 * caller promotes them after the last line. Once settled, further lines return nothing and the
 * answer stays as it is.
 */
#include "core/repo/repo_evidence_scanner.h"

#include <utility>
#include <vector>

#include "core/contracts/vendor_facts.h"
#include "core/git/git_repository.h"
#include "core/repo/repo_evidence_paths.h"

namespace drav {

bool RepoEvidenceScanner::IsComplete(const RepositoryPayload& repository) {
  return repository.owner && !repository.owner->empty() && repository.repo_name && !repository.repo_name->empty();
}

boost::asio::awaitable<std::optional<RepositoryPayload>> RepoEvidenceScanner::ResolveCachedAsync(
    const std::string& root) {
  // A stored empty value is a hit too, so a root that failed to resolve is not asked about again.
  if (auto found = resolved_.find(root); found != resolved_.end()) co_return found->second;
  std::optional<RepositoryPayload> resolved = co_await resolver_->ResolveAsync(root);
  resolved_.emplace(root, resolved);
  co_return resolved;
}

boost::asio::awaitable<std::optional<RepositoryPayload>> RepoEvidenceScanner::OnLineAsync(std::string_view vendor,
                                                                                          std::string_view line) {
  if (Done() || !HostedVendorTraits::Of(vendor).lines_name_touched_paths) co_return std::nullopt;
  const std::vector<RepoEvidencePath> paths = RepoEvidencePaths::ExtractClaudePaths(line);
  for (const RepoEvidencePath& found : paths) {
    const std::string_view directory = RepoEvidencePaths::DirectoryOf(found.path);
    if (directory.empty()) continue;
    const std::optional<std::string> root = GitRepository::FindRoot(directory);
    if (!root) continue;
    std::optional<RepositoryPayload> repository = co_await ResolveCachedAsync(*root);
    if (!repository || !IsComplete(*repository)) continue;
    // A change returns at once, leaving the line's later paths unexamined. A read lets the loop go
    // on: if a line reads in A and then edits in B, B settles and A stays an unused fallback.
    if (found.kind == RepoEvidenceKind::kMutation) {
      settled_ = repository;
      settled_root_ = root;
      co_return repository;
    }
    if (!fallback_) {
      fallback_ = std::move(repository);
      fallback_root_ = root;
    }
  }
  co_return std::nullopt;
}

std::optional<RepositoryPayload> RepoEvidenceScanner::PromoteReadFallback() {
  if (Done() || !fallback_) return std::nullopt;
  settled_ = fallback_;
  settled_root_ = fallback_root_;
  return settled_;
}

}  // namespace drav
