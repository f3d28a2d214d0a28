#pragma once

// The settings and file edits that keep branch-controlled code from running
// while the daemon populates a checkout: hooks off, no submodule recursion,
// line endings verbatim, every configured filter driver replaced by a
// pass-through, and the vendors' workspace MCP configuration a branch may
// carry removed from the checkout. Pure functions of their inputs, plus the
// files they are given; safe on any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/git/git_config_overrides.h"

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

}  // namespace drav
