#pragma once

// Where the daemon's worktrees and their companions live, how paths are
// compared, and the gate every change of a repository's worktree metadata
// holds. The path functions are pure arithmetic and one look at the file
// system each, safe on any thread; the gate is entered on the loop. Agent worktrees of a repository go under
// "<repo>/.brindaval/worktrees"; a checkout's vendor state and a
// snapshot's review contexts sit beside it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/base/error.h"
#include "core/git/repository_identity.h"

namespace drav {

// The links NormalizePathKey follows at most.
inline constexpr int kMaxKeyLinks = 64;

// "<repo>/.brindaval/worktrees".
std::string WorktreesRootFor(std::string_view repo);
// The checkout without trailing "/" + ".vendor-state", beside it.
std::string VendorStateRootFor(std::string_view checkout);
// Absolute and lexically clean, then at most kMaxKeyLinks link resolutions; any
// failure gives the input back.
std::string NormalizePathKey(std::string_view path);
// The final target of the first link on the way, with the rest appended;
// none when no component is a readable link.
std::optional<std::string> ResolveFirstLinkComponent(std::string_view path);
// True for anything at `path`, a dangling link included.
Result<bool> IsPresentEntry(const std::string& path);
// Whether `path` is one of the active paths or holds one, letter case
// ignored; an empty path is never active.
bool IsActive(std::string_view path, const std::vector<std::string>& active_full_paths);
// Creates the worktrees root and its missing parents.
Result<void> CreateWorktreesRoot(const std::string& root);
// The metadata gate: one holder per repository common directory (its
// normalised path, letter case ignored), process-wide, waited for without a
// time limit. Not re-entrant: code holding it must not enter again.
boost::asio::awaitable<Result<std::string>> ResolveGateKeyAsync(RepositoryIdentity& identity, std::string repo);
boost::asio::awaitable<Result<AsyncGate::Permit>> EnterWorktreeMetadataGateAsync(RepositoryIdentity& identity,
                                                                                std::string repo);
template <class Action>
auto WithWorktreeMetadataGate(RepositoryIdentity& identity, std::string repo, Action action) -> decltype(action()) {
  Result<AsyncGate::Permit> permit = co_await EnterWorktreeMetadataGateAsync(identity, std::move(repo));
  if (!permit) co_return permit.error();
  co_return co_await action();
}

// The snapshot path without trailing "/" + ".review-context".
std::string ReviewContextRootFor(std::string_view snapshot_path);

}  // namespace drav
