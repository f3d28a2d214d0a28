#include "daemon/worktrees/borrow_authorizer.h"

#include <filesystem>
#include <system_error>

#include "core/fs/path_safety.h"
#include "core/git/git_repository.h"
#include "daemon/config/daemon_config.h"

namespace drav {

BorrowAuthResult BorrowAuthorizer::AuthorizeBorrow(std::string_view cwd) const {
  std::error_code ec;
  if (cwd.empty() || !std::filesystem::is_directory(std::filesystem::path(cwd), ec)) {
    return {false, std::nullopt, std::nullopt, "path_absent"};
  }
  auto canonical = CanonicalPath::TryResolve(cwd);
  if (!canonical) return {false, std::nullopt, std::nullopt, "not_allowed"};
  std::optional<std::string> git_root = GitRepository::FindRoot(*canonical);
  // An empty allow-list allows every repository, never a directory outside one.
  const bool allowed = git_root ? (config_.IsRepoAllowed(*canonical) || config_.IsRepoAllowed(*git_root))
                                : (!config_.agents.allowed_repos.empty() && config_.IsRepoAllowed(*canonical));
  BorrowAuthResult result{allowed, *std::move(canonical), std::move(git_root), std::nullopt};
  if (!allowed) result.reason = "not_allowed";
  return result;
}

}  // namespace drav
