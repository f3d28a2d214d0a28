/*
 * Reads model settings from a Codex configuration file and marks a project as trusted in it. The
 * two readers take no lock and treat a file they cannot use as one without settings. TrustWorktree
 * holds a process-wide gate while TrustLocked checks the path for links, takes the cross-process
 * lease, reads, edits and atomically replaces the file. Reading has to happen under the lease, or
 * a change made by another holder in between would be overwritten.
 */
#include "core/harness/codex/codex_config_toml.h"

#include <mutex>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/config/config_file_lock.h"
#include "core/fs/atomic_write.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/fs/toml_text_edit.h"
#include "core/harness/codex/codex_paths.h"

namespace drav {
namespace {

// One update at a time in this process, whatever the file: the cross-process
// lock is taken inside it, so the order of the two never varies.
std::mutex& UpdateGate() {
  // Created on first use and shared by every CodexConfigToml object in the process.
  static std::mutex gate;
  return gate;
}

// The subject names the path at fault, which for a link is the link itself rather than the file
// asked for.
Error Refusal(std::string message, std::string_view subject) {
  Error error = Error::Make(ErrorReason::kIo, std::move(message));
  error.subject = std::string(subject);
  return error;
}

// A missing or unreadable file reads as nothing; so does invalid TOML.
std::optional<TomlValue> ReadQuietly(const std::string& config_path) {
  Result<TomlValue> parsed = TomlConfigFile::Read(config_path);
  // Checking for a table here lets both readers call as_table() without a test of their own.
  if (!parsed || !parsed->is_table()) return std::nullopt;
  return std::move(*parsed);
}

// The value must hold a string; callers test is_string() first.
bool IsBlankString(const TomlValue& value) { return TrimAscii(value.as_string().str).empty(); }

// projects.<key>.trust_level is "trusted" already.
bool IsTrusted(const TomlValue& root, const std::string& key) {
  // Each level is tested for its type, so a file with `projects = 1` counts as not trusted. The
  // key is compared exactly and must already be normalized. Any other trust_level, "untrusted"
  // included, also gives false, and TrustLocked then sets it.
  if (!root.is_table()) return false;
  const TomlTable& table = root.as_table();
  const auto projects = table.find("projects");
  if (projects == table.end() || !projects->second.is_table()) return false;
  const auto entry = projects->second.as_table().find(key);
  if (entry == projects->second.as_table().end() || !entry->second.is_table()) return false;
  const auto level = entry->second.as_table().find("trust_level");
  return level != entry->second.as_table().end() && level->second.is_string() &&
         level->second.as_string().str == "trusted";
}

}  // namespace

CodexConfigToml::CodexConfigToml(std::string lock_directory, const Clock& clock)
    : lock_directory_(std::move(lock_directory)), clock_(clock) {}

// `faults` is kept by reference and must outlive this object.
CodexConfigToml::CodexConfigToml(std::string lock_directory, const Clock& clock, const FaultPoints& faults)
    : lock_directory_(std::move(lock_directory)), clock_(clock), faults_(faults) {}

std::optional<std::string> CodexConfigToml::ReadTopLevelModel(const std::string& config_path) {
  std::optional<TomlValue> root = ReadQuietly(config_path);
  if (!root) return std::nullopt;
  const TomlTable& table = root->as_table();
  const auto model = table.find("model");
  if (model == table.end() || !model->second.is_string() || IsBlankString(model->second)) return std::nullopt;
  // Returned as it stands in the file; trimming served only the test for blank.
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
  for (const auto& [from, to] : listed->second.as_table()) {
    // Entries are judged one by one: a blank or non-string target is left out and the others are
    // still returned.
    if (to.is_string() && !IsBlankString(to)) migrations[from] = to.as_string().str;
  }
  return migrations;
}

CodexConfigOutcome CodexConfigToml::TrustWorktree(std::string_view worktree, const std::string& config_path) const {
  // Held through the wait for the file lock too, so updates of other files in this process also
  // wait.
  std::lock_guard gate(UpdateGate());
  Result<bool> changed = [&]() -> Result<bool> {
    try {
      return TrustLocked(config_path, CodexPaths::NormalizeProjectKey(worktree));
    } catch (const std::exception& failure) {
      Error error = Error::Make(ErrorReason::kInvalid, failure.what());
      error.subject = config_path;
      return error;
    }
  }();
  if (!changed) return CodexConfigOutcome{CodexConfigUpdate::kFailed, changed.error()};
  return CodexConfigOutcome{*changed ? CodexConfigUpdate::kUpdated : CodexConfigUpdate::kUnchanged, std::nullopt};
}

// Expects the caller to hold the gate. True means the file was written, false that the trust was
// already there and nothing was touched.
Result<bool> CodexConfigToml::TrustLocked(const std::string& config_path, const std::string& key) const {
  Result<std::string> path = CanonicalConfigPath(config_path);
  if (!path) return path.error();
  const std::string parent = ParentPath(*path);
  if (Result<void> made = OwnerOnlyDirectory::CreateMissing(parent); !made) return made.error();
  // The directory may have been swapped for a link while it was created.
  if (Result<void> checked = RejectSymlinkComponents(*path); !checked) return checked.error();
  // The lease is a local variable, so it stays held until this method returns, after the write.
  Result<ConfigFileLock::Lease> lease =
      ConfigFileLock::Acquire(*path, lock_directory_, ConfigFileLock::kDefaultWait, clock_);
  if (!lease) return lease.error();

  std::string text;
  // A missing file leaves the text empty and is then created by the write. Any other read error
  // stops here, or existing settings would be replaced by a file holding only the trust entry.
  if (Result<std::string> read = SharedFileText::ReadAllTextShared(*path)) {
    text = std::move(*read);
  } else if (!read.error().Is(ErrorReason::kNotFound)) {
    return read.error();
  }
  // Invalid TOML ends the update with the file left as it was.
  Result<TomlValue> parsed = TomlConfigFile::Parse(text, *path);
  if (!parsed) return parsed.error();
  if (IsTrusted(*parsed, key)) return false;
  // Edits the text that was read; the parsed tree serves only the checks above. For the key /a/b
  // this sets trust_level to "trusted" in the table projects."/a/b".
  Result<std::string> edited = TomlTextEdit::SetString(text, {"projects", key}, "trust_level", "trusted", *path);
  if (!edited) return edited.error();
  if (Result<void> written = WriteTextAtomic(*path, *edited); !written) return written.error();
  return true;
}

Result<void> CodexConfigToml::WriteTextAtomic(const std::string& path, std::string_view text) const {
  Result<void> fault;
  AtomicWriteOptions options;
  // No mode: an existing file keeps its bits, a new one is the owner's only.
  options.temporary_name = VendorTemporaryName;
  if (faults_) {
    // Returning false abandons the write; the fault is kept outside the callback so that it can be
    // reported afterwards.
    options.still_wanted = [&] {
      fault = faults_->get().Hit("rename:" + path);
      return fault.has_value();
    };
  }
  Result<void> written = WriteFileAtomic(path, text, options);
  // The injected fault comes first, because it is the cause of whatever the abandoned write
  // reports.
  if (!fault) return fault.error();
  return written;
}

Result<void> CodexConfigToml::RejectSymlinkComponents(std::string_view path) {
  const std::string full = FullPath(path);
  if (!IsAbsolutePath(full)) return Refusal("Path has no root: " + std::string(path), path);
  if (std::optional<std::string> link = PathEvidence::FirstLinkOnPath(full)) {
    return Refusal("Refusing to update symlinked Codex configuration target: " + *link, *link);
  }
  return {};
}

// Returns the absolute path with no link resolved, since links are refused. The ownership file
// beside the configuration is checked as well, so a link there also stops the update.
Result<std::string> CodexConfigToml::CanonicalConfigPath(std::string_view path) {
  const std::string full = FullPath(path);
  if (Result<void> checked = RejectSymlinkComponents(path); !checked) return checked.error();
  const std::optional<std::string> directory = DirectoryPart(path);
  // A bare file name has no directory part, so its sibling is looked for in the current directory.
  const std::string sibling = JoinPath(directory ? *directory : std::string("."), kMcpOwnershipFile);
  if (Result<void> checked = RejectSymlinkComponents(sibling); !checked) return checked.error();
  return full;
}

}  // namespace drav
