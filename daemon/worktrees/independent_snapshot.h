#pragma once

// The pure and file-level steps of an independent snapshot: which paths a
// snapshot leaves out (the exclusions, and the reserved paths the review
// context takes from the index instead), what the source's submodules are,
// and copying and verifying a source manifest's files. The copy and the
// check spread the files over a few pool threads and answer the failure of
// the first failing entry in manifest order. The git-reading steps are the
// worktree manager's.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "daemon/worktrees/review_context_manifest.h"
#include "daemon/worktrees/snapshot_manifest.h"

namespace drav {

Result<SnapshotExclusionPlan> PlanSnapshotExclusions(std::string_view git_relative_cwd, bool case_sensitive,
                                                     const std::vector<std::string>& exclusions);
// The paths of the gitlink entries of `ls-files --stage -z` output.
std::vector<std::string> ReadSubmodulePrefixes(std::string_view stage_listing);
boost::asio::awaitable<Result<void>> CopyManifestAsync(const std::string& source, const std::string& destination,
                                                       const SourceManifest& manifest, CancelToken cancel);
boost::asio::awaitable<Result<void>> VerifyDestinationManifestAsync(const std::string& destination,
                                                                    const SourceManifest& manifest,
                                                                    CancelToken cancel);
Result<void> VerifyIndependentGit(const std::string& destination, const std::string& source);
bool ManifestsEqual(const SourceManifest& first, const SourceManifest& second);
bool RoutesToReservedPath(std::string_view path_bytes, const ReservedPathTable& reserved, bool case_sensitive);
bool IsUnderExcluded(std::string_view path, const std::vector<std::string>& exclusions, bool case_sensitive);

}  // namespace drav
