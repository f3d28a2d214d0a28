#pragma once

// What the daemon itself writes into an agent's checkout (the workspace MCP
// files it neutralises, the Claude Code local settings overlay) and the
// baseline that tells those writes apart from the agent's. A stamp is
// "link:<target>", "-" (no regular file) or the upper-case SHA-256 of the
// bytes; "agent" marks content that is not the daemon's and never equals a
// stamp, so any doubt counts as the agent's work.
//
// The baseline "drav-daemon-files" lives in the checkout's own git
// directory (a linked worktree's), one "path<TAB>stamp" line per written
// path, so `git worktree remove` deletes it with the registration.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/git/git_porcelain.h"
#include "daemon/worktrees/worktree_info.h"

namespace drav {

using StampMap = std::map<std::string, std::string>;

struct DaemonWrittenFiles {
  static constexpr std::string_view kAgentMarker = "agent";
  static constexpr std::string_view kAbsentStamp = "-";
  static constexpr std::string_view kBaselineFileName = "drav-daemon-files";
  static constexpr size_t kCompareBlock = 8192;

  // The ten workspace MCP paths, then ".claude/settings.local.json".
  static const std::array<std::string_view, 11>& DaemonWrittenPaths();

  static Result<std::string> ContentStamp(const std::string& path);
  // None when the stamp cannot be taken (the file-system errors).
  static std::optional<std::string> SafeStamp(const std::string& path);
  // Exactly the eleven keys; "agent" where no stamp could be taken.
  static StampMap StampDaemonPaths(const std::string& checkout_root);
  // The checkout's own git directory when its `.git` is a file naming one.
  static std::optional<std::string> GitDirOf(const std::string& checkout_root);

  // `before` is the stamp map taken before the caller's write; none claims
  // the current content. File-system errors leave an old or missing file;
  // a baseline naming a path twice fails ("argument").
  static Result<void> RecordDaemonBaseline(const std::string& checkout_root, const std::optional<StampMap>& before);
  // None without a git directory, without the file, or when it cannot be
  // read; "argument" for a path named twice.
  static Result<std::optional<StampMap>> ReadDaemonBaseline(const std::string& checkout_root);

  // Whether the change `entry` reports is only the daemon's own write.
  static bool IsDaemonEdit(const WorktreeInfo& worktree, const std::optional<StampMap>& baseline,
                           const PorcelainEntry& entry);
  static Result<bool> SameContent(const std::string& a, const std::string& b);
  // Skip-worktree files (`ls-files -t -z` "S " entries) whose content
  // differs from the baseline ("-" when it has no entry).
  static int64_t HiddenEdits(const std::string& checkout_root, const std::optional<StampMap>& baseline,
                             std::string_view ls_files_output, bool ignore_case);
};

}  // namespace drav
