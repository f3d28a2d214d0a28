#pragma once

// Codex's own configuration file, config.toml in the Codex home. Two
// settings are read (the default model, the model migrations Codex records)
// and one change is made: a worktree the daemon prepared is marked as a
// trusted project before Codex starts there. Edits change only that entry's
// text (every other byte and the file's mode stay), are serialised within
// this process and across processes, replace the file atomically (a new file
// is 0600), and refuse a file reached through a symbolic link.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/base/fault_points.h"
#include "core/fs/toml_config_file.h"

namespace drav {

enum class CodexConfigUpdate { kUnchanged, kUpdated, kFailed };

struct CodexConfigOutcome {
  CodexConfigUpdate update = CodexConfigUpdate::kUnchanged;
  // Why, when `update` is kFailed.
  std::optional<Error> error;
  bool operator==(const CodexConfigOutcome&) const = default;
};

class CodexConfigToml {
 public:
  // The name of the file beside config.toml whose link also refuses an edit.
  static constexpr std::string_view kMcpOwnershipFile = "mcp-ownership-v1.json";

  // `lock_directory` holds the cross-process locks (ConfigRoot's); the lock
  // wait runs on `clock`.
  CodexConfigToml(std::string lock_directory, const Clock& clock);
  // The same for a test that fails a step: the point "rename:<path>" is
  // passed to `faults` just before the rename of each write.
  CodexConfigToml(std::string lock_directory, const Clock& clock, const FaultPoints& faults);

  // The top-level `model` when it is a non-blank string, as stored. Any
  // failure (missing, unreadable, invalid TOML) gives none.
  static std::optional<std::string> ReadTopLevelModel(const std::string& config_path);
  // The string entries of `notice.model_migrations` whose values are not
  // blank, old name to new; keys compare case-sensitively. Empty on any
  // failure.
  static std::map<std::string, std::string> ReadModelMigrations(const std::string& config_path);

  // Makes `worktree` (folded to its absolute form) a trusted project. The
  // file is edited on its text: the trust entry is set or added and every
  // other byte, and the file's mode, stay as the person left them. Invalid
  // TOML, or a projects table in a form only a rewrite could change, fails
  // and leaves the file as it is. Never throws. Blocks for up to the lock's
  // 10 s: call it off the event loop.
  CodexConfigOutcome TrustWorktree(std::string_view worktree, const std::string& config_path) const;

  // Refuses ("io") a path without a root, and a path on which any existing
  // prefix, the file itself included, is a symbolic link.
  static Result<void> RejectSymlinkComponents(std::string_view path);
  // The absolute path, once it and the sibling ownership file passed
  // RejectSymlinkComponents.
  static Result<std::string> CanonicalConfigPath(std::string_view path);

 private:
  Result<bool> TrustLocked(const std::string& config_path, const std::string& key) const;
  Result<void> WriteTextAtomic(const std::string& path, std::string_view text) const;

  std::string lock_directory_;
  const Clock& clock_;
  // None: no step is made to fail.
  const std::optional<std::reference_wrapper<const FaultPoints>> faults_;
};

}  // namespace drav
