#pragma once

// The settings and file edits that keep branch-controlled code from running
// while the daemon populates a checkout: hooks off, no submodule recursion,
// line endings verbatim, every configured filter driver replaced by a
// pass-through, and the vendors' workspace MCP configuration a branch may
// carry removed from the checkout. The free functions are pure functions of
// their inputs, plus the files they are given, and safe on any thread;
// CheckoutHardening asks git for what a checkout configures and logs what it
// turned off.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/git/git_config_overrides.h"
#include "core/git/git_runner.h"
#include "core/logging/log.h"

namespace drav {

std::vector<GitConfigOverride> NoBranchHooks();
std::vector<GitConfigOverride> NoSubmoduleRecursion();
std::vector<GitConfigOverride> VerbatimLineEndings(const std::string& attributes_file);
// Four overrides for every driver named by a clean, smudge or process key
// of `git config --list --name-only -z`, in ordinal name order.
Result<std::vector<GitConfigOverride>> FilterOverridesFromListing(std::string_view repo, std::string_view listing);
// The workspace MCP configuration files of every vendor, relative to a
// checkout.
const std::array<std::string_view, 10>& VendorMcpPaths();
// The relative paths removed (a link on the way goes as a link).
Result<std::vector<std::string>> NeutralizeWorkspaceMcpConfig(const std::string& checkout);
Result<std::string> CreateSnapshotAttributesFile(const std::string& root,
                                                 const std::optional<std::string>& user_attributes);

// The hardening steps that read a checkout's git configuration or log what
// they removed, for the checkouts the worktree manager populates.
class CheckoutHardening {
 public:
  static constexpr LogMessage kLogDisabledFilters{
      619747249, LogLevel::kInformation, "LogDisabledFilters",
      "Disabled git filter drivers for agent worktree creation from {Repo}: {Drivers}. A branch's .gitattributes "
      "selects which driver runs, so a driver with a relative command would execute branch-supplied code."};
  static constexpr LogMessage kLogRemovedMcpConfig{
      120970398, LogLevel::kInformation, "LogRemovedMcpConfig",
      "Removed branch-authored MCP config from agent worktree {Worktree}: {Paths}. These declare commands some "
      "vendors execute at session start, and a worktree inherits the repo's trust."};

  // `git` must outlive the hardening.
  CheckoutHardening(GitRunner& git, Logger logger);

  // The overrides for a checkout's filter drivers; the log line names the
  // repository the checkout is cut from.
  boost::asio::awaitable<Result<std::vector<GitConfigOverride>>> FilterOverridesForAsync(std::string checkout,
                                                                                         std::string repo);
  Result<std::vector<std::string>> StripWorkspaceMcpConfig(const std::string& checkout);
  boost::asio::awaitable<Result<std::optional<std::string>>> UserAttributesFileAsync(std::string repo);

 private:
  boost::asio::awaitable<Result<std::vector<GitConfigOverride>>> BranchFilterOverridesAsync(std::string repo);

  GitRunner& git_;
  Logger logger_;
};

}  // namespace drav
