#pragma once

// Where a hand-off successor starts, read from the source repository and,
// when online, from origin. Online resolution asks origin for the target
// branch (or the fork pull request's head) and fetches it; origin's failures
// come back as the resolution's fetch_error, never as an error. Local-only
// resolution uses the refs the repository already holds and never contacts
// origin (none when they do not suffice). Target refusals are errors that
// IsHandoffTargetRefusal recognises. Every git child runs through the runner
// with the daemon's hardening; reading a local branch holds the
// repository's metadata gate unless the caller already holds it. The
// successor's worktree itself is the worktree manager's to create.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/contracts/handoff_records.h"
#include "core/control/handoff_messages.h"
#include "core/git/git_config_overrides.h"
#include "core/git/git_runner.h"
#include "core/git/repository_identity.h"

namespace drav {

bool IsHandoffTargetRefusal(const Error& error);
// The configuration of a hand-off's fetch: no maintenance, no garbage
// collection, no submodule recursion.
std::vector<GitConfigOverride> HandoffFetchConfig();
bool IsFullSha(std::string_view text);

class HandoffStarts {
 public:
  // The commit of the local branch and whether any worktree has it checked
  // out.
  struct LocalBranch {
    std::optional<std::string> sha;
    bool checked_out = false;
  };

  // Both outlive the object; `git` carries the clock of every git limit.
  HandoffStarts(GitRunner& git, RepositoryIdentity& identity);

  boost::asio::awaitable<Result<HandoffResolution>> ResolveHandoffStartAsync(std::string repo, HandoffTarget target,
                                                                             CancelToken cancel);
  boost::asio::awaitable<Result<std::optional<HandoffStart>>> ResolveLocalHandoffStartAsync(std::string repo,
                                                                                           HandoffTarget target,
                                                                                           CancelToken cancel);
  // The gated form holds the repository's metadata gate; the ungated one is
  // for callers already inside it.
  boost::asio::awaitable<Result<LocalBranch>> ReadLocalBranchAsync(std::string repo, std::string branch);
  boost::asio::awaitable<Result<LocalBranch>> ReadLocalBranchUngatedAsync(std::string repo, std::string branch);
  // Whether `start_sha` carries the session's commits; never Complete while
  // unpushed work is possible.
  boost::asio::awaitable<Result<HandoffWork>> CheckHandoffWorkAsync(std::string repo, std::string start_sha,
                                                                    std::optional<std::vector<std::string>> commits,
                                                                    bool unpushed_work_possible, int32_t limit,
                                                                    bool local_only, CancelToken cancel);

 private:
  boost::asio::awaitable<Result<void>> ValidateHandoffTargetAsync(const std::string& repo, const HandoffTarget& target,
                                                                  const CancelToken& cancel);
  // The fetched commit, or the error text of origin's refusal.
  boost::asio::awaitable<Result<std::pair<std::optional<std::string>, std::optional<std::string>>>>
  FetchOriginBranchAsync(std::string repo, std::string branch);
  boost::asio::awaitable<Result<HandoffStart>> DecideBranchStartAsync(
      std::string repo, std::string branch, std::string origin_sha,
      std::vector<std::pair<std::string, std::string>> extra_env);
  boost::asio::awaitable<Result<std::optional<std::string>>> ResolveCommitAsync(std::string repo,
                                                                                std::string reference);

  GitRunner& git_;
  RepositoryIdentity& identity_;
};

}  // namespace drav
