/*
 * Decides whether a launch may borrow an existing directory, and words the refusal when it may
 * not. The directory is resolved to its canonical path and its git root is found; the location
 * rules are then applied to both, and the repository allow-list comes last. The result carries
 * what was resolved, so the refusal text can be built from it later.
 */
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
    return {false, std::nullopt, std::nullopt, "path_absent", std::nullopt};
  }
  auto canonical = CanonicalPath::TryResolve(cwd);
  if (!canonical) return {false, std::nullopt, std::nullopt, "not_allowed", std::nullopt};
  std::optional<std::string> git_root = GitRepository::FindRoot(*canonical);
  // The directory itself, then the repository a snapshot of it copies.
  const std::string home = config_.paths.home.has_value() ? config_.paths.home->path : std::string();
  // Location is judged before the allow-list, so an allow-listed repository in a refused place is
  // still refused. The git root is tried only when the directory itself passes.
  std::optional<LaunchLocationRefusal> location = LaunchLocation::Refusal(*canonical, home, false);
  if (!location && git_root) location = LaunchLocation::Refusal(*git_root, home, false);
  if (location) {
    return {false, *std::move(canonical), std::move(git_root), "not_allowed", location};
  }
  // An empty allow-list allows every repository, never a directory outside one.
  const bool allowed = git_root ? (config_.IsRepoAllowed(*canonical) || config_.IsRepoAllowed(*git_root))
                                : (!config_.agents.allowed_repos.empty() && config_.IsRepoAllowed(*canonical));
  BorrowAuthResult result{allowed, *std::move(canonical), std::move(git_root), std::nullopt, std::nullopt};
  if (!allowed) result.reason = "not_allowed";
  return result;
}

// Only a location refusal gets details; others return the bare reason, such as "path_absent".
std::string BorrowAuthorizer::RefusalText(const BorrowAuthResult& result) const {
  std::string text = result.reason.value_or("not_allowed");
  if (!result.location || !result.canonical_cwd) return text;
  const std::string home = config_.paths.home.has_value() ? config_.paths.home->path : std::string();
  // The directory's own refusal, else its repository's.
  const bool own = LaunchLocation::Refusal(*result.canonical_cwd, home, false).has_value();
  // The result does not say which path was refused, so the directory is judged again, with the
  // same home and flag as in AuthorizeBorrow; if it passes, the repository was the cause.
  const std::string place = own || !result.canonical_git_root ? *result.canonical_cwd
                                                              : "its repository " + *result.canonical_git_root;
  return text + ": " + place + ": " + std::string(ReasonText(*result.location));
}

}  // namespace drav
