/*
 * Reads model settings from a Codex configuration file and records worktrees as trusted in it. The
 * readers take no lock and treat a failure as an absent value. TrustWorktree hands a mutation to
 * Update, which holds the process-wide gate and turns the result into an outcome. Under that gate
 * UpdateLocked checks the path, takes the file lock, reads, mutates and writes, in that order, so
 * that a change made by another holder of the lock is read before it could be overwritten.
 */
#include "core/harness/codex_config_toml.h"

#include <mutex>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/config/config_file_lock.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"
#include "core/harness/codex_paths.h"

namespace drav {
namespace {

// One update at a time in this process, whatever the file: the cross-process
// lock is taken inside it, so the order of the two never varies.
std::mutex& UpdateGate() {
  static std::mutex gate;
  return gate;
}

Error Refusal(std::string message, std::string_view subject) {
  Error error = Error::Make(ErrorReason::kIo, std::move(message));
  error.subject = std::string(subject);
  return error;
}

// A missing or unreadable file reads as nothing; so does invalid TOML.
std::optional<TomlValue> ReadQuietly(const std::string& config_path) {
  Result<TomlValue> parsed = TomlConfigFile::Read(config_path);
  if (!parsed || !parsed->is_table()) return std::nullopt;
  return std::move(*parsed);
}

// The value must be a string; callers test is_string first.
bool IsBlankString(const TomlValue& value) { return TrimAscii(value.as_string().str).empty(); }

}  // namespace

CodexConfigToml::CodexConfigToml(std::string lock_directory, const Clock& clock, const FaultPoints& faults)
    : lock_directory_(std::move(lock_directory)), clock_(clock), faults_(faults) {}

std::optional<std::string> CodexConfigToml::ReadTopLevelModel(const std::string& config_path) {
  std::optional<TomlValue> root = ReadQuietly(config_path);
  if (!root) return std::nullopt;
  const TomlTable& table = root->as_table();
  const auto model = table.find("model");
  if (model == table.end() || !model->second.is_string() || IsBlankString(model->second)) return std::nullopt;
  return model->second.as_string().str;
}

std::map<std::string, std::string> CodexConfigToml::ReadModelMigrations(const std::string& config_path) {
  std::map<std::string, std::string> migrations;
  std::optional<TomlValue> root = ReadQuietly(config_path);
  if (!root) return migrations;
  const TomlTable& table = root->as_table();
  const auto notice = table.find("notice");
  if (notice == table.end() || !notice->second.is_table()) return migrations;
  const TomlTable& notices = notice->second.as_table();
  const auto listed = notices.find("model_migrations");
  if (listed == notices.end() || !listed->second.is_table()) return migrations;
  // Entries are judged one by one: a target that is blank or no string is skipped, and the others
  // are kept untrimmed.
  for (const auto& [from, to] : listed->second.as_table()) {
    if (to.is_string() && !IsBlankString(to)) migrations[from] = to.as_string().str;
  }
  return migrations;
}

CodexConfigOutcome CodexConfigToml::TrustWorktree(std::string_view worktree, const std::string& config_path) const {
  const std::string key(worktree);
  // Capturing the key by reference works because Update runs the mutation before it returns.
  return Update(config_path, [&key](TomlValue& root) { return MutateTrust(root, key); });
}

CodexConfigOutcome CodexConfigToml::Update(const std::string& config_path,
                                           const std::function<bool(TomlValue&)>& mutate) const {
  std::lock_guard gate(UpdateGate());
  Result<bool> changed = [&]() -> Result<bool> {
    // Exceptions raised while the file is read, changed or written become a failed outcome that
    // names the file, so callers have one way to learn of errors.
    try {
      return UpdateLocked(config_path, mutate);
    } catch (const std::exception& failure) {
      Error error = Error::Make(ErrorReason::kInvalid, failure.what());
      error.subject = config_path;
      return error;
    }
  }();
  if (!changed) return CodexConfigOutcome{CodexConfigUpdate::kFailed, changed.error()};
  return CodexConfigOutcome{*changed ? CodexConfigUpdate::kUpdated : CodexConfigUpdate::kUnchanged, std::nullopt};
}

Result<bool> CodexConfigToml::UpdateLocked(const std::string& config_path,
                                           const std::function<bool(TomlValue&)>& mutate) const {
  // The links are checked before anything is created, so no directory is made through one.
  Result<std::string> path = CanonicalConfigPath(config_path);
  if (!path) return path.error();
  const std::string parent = ParentPath(*path);
  if (Result<void> made = OwnerOnlyDirectory::CreateMissing(parent); !made) return made.error();
  // The directory may have been swapped for a link while it was created.
  if (Result<void> checked = RejectSymlinkComponents(*path); !checked) return checked.error();
  // The lease stays in scope to the end of the method and so spans the read, the mutation and the
  // write.
  Result<ConfigFileLock::Lease> lease =
      ConfigFileLock::Acquire(*path, lock_directory_, ConfigFileLock::kDefaultWait, clock_);
  if (!lease) return lease.error();

  // A missing file starts as an empty table. Any other read error ends the update, so a file with
  // invalid TOML is left as it is and not replaced by a nearly empty one.
  TomlValue root(TomlTable{});
  Result<TomlValue> parsed = TomlConfigFile::Read(*path);
  if (parsed) {
    if (parsed->is_table()) root = std::move(*parsed);
  } else if (!parsed.error().Is(ErrorReason::kNotFound)) {
    return parsed.error();
  }
  // False means that nothing needed changing, and the file is then not rewritten.
  if (!mutate(root)) return false;
  if (Result<void> written = WriteTomlAtomic(*path, root); !written) return written.error();
  return true;
}

Result<void> CodexConfigToml::WriteTomlAtomic(const std::string& path, const TomlValue& table) const {
  const std::string text = TomlConfigFile::Format(table);
  // Holds the injected failure, since the callback below can only answer yes or no.
  Result<void> fault;
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  options.temporary_name = VendorTemporaryName;
  options.still_wanted = [&] {
    fault = faults_.Hit("rename:" + path);
    return fault.has_value();
  };
  Result<void> written = WriteFileAtomic(path, text, options);
  // Comes before the write's own result, so the caller sees the injected error and not the outcome
  // of the write it called off.
  if (!fault) return fault.error();
  return written;
}

// On an empty root this creates "projects", the worktree's entry and its "trust_level", and
// returns true. A second run finds "trusted" and returns false, so repeating the update causes no
// write.
bool CodexConfigToml::MutateTrust(TomlValue& root, std::string_view worktree) {
  TomlValue& projects = GetOrAddTable(root, "projects");
  TomlValue& entry = GetOrAddTable(projects, CodexPaths::NormalizeProjectKey(worktree));
  TomlTable& fields = entry.as_table();
  const auto level = fields.find("trust_level");
  if (level != fields.end() && level->second.is_string() && level->second.as_string().str == "trusted") return false;
  fields["trust_level"] = TomlValue("trusted");
  return true;
}

// `table` must already be a table: UpdateLocked ensures it for the root, and this method for what
// it returns. A value of another type under the key is replaced by an empty table.
TomlValue& CodexConfigToml::GetOrAddTable(TomlValue& table, const std::string& key) {
  TomlTable& fields = table.as_table();
  TomlValue& slot = fields[key];
  if (!slot.is_table()) slot = TomlValue(TomlTable{});
  return slot;
}

Result<void> CodexConfigToml::RejectSymlinkComponents(std::string_view path) {
  const std::string full = FullPath(path);
  // Only a path with a root can be checked from the top down.
  if (!IsAbsolutePath(full)) return Refusal("Path has no root: " + std::string(path), path);
  if (std::optional<std::string> link = PathEvidence::FirstLinkOnPath(full)) {
    return Refusal("Refusing to update symlinked Codex configuration target: " + *link, *link);
  }
  return {};
}

Result<std::string> CodexConfigToml::CanonicalConfigPath(std::string_view path) {
  const std::string full = FullPath(path);
  if (Result<void> checked = RejectSymlinkComponents(path); !checked) return checked.error();
  const std::optional<std::string> directory = DirectoryPart(path);
  // The ownership file beside the configuration is held to the same rule, so a link there also
  // stops the update. A bare file name has no directory part, and "." takes its place.
  const std::string sibling = JoinPath(directory ? *directory : std::string("."), kMcpOwnershipFile);
  if (Result<void> checked = RejectSymlinkComponents(sibling); !checked) return checked.error();
  return full;
}

}  // namespace drav
