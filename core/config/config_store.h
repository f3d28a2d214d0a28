#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/result.hpp>

#include "core/base/error.h"
#include "core/config/config_root.h"
#include "core/config/profile_config.h"

namespace drav {

// Receives one warning line meant for standard error.
using WarningSink = std::function<void(std::string_view line)>;
// Writes the line to standard error at once.
WarningSink StandardErrorWarnings();

struct MigrationResult {
  ProfileConfig config;
  bool was_migrated = false;   // the text was not in the current layout
  bool should_persist = false;  // a version 1 document whose conversion should be written back
  bool operator==(const MigrationResult&) const = default;
};

enum class ConfigMigrationOutcome { kOk = 0, kUnreadable = 1 };
enum class ProfileConfigLoad { kOk = 0, kMissing = 1, kUnreadable = 2 };

// Parsing, conversion from version 1 and defaulting of config.json text.
struct ConfigMigration {
  static constexpr std::string_view kFallbackVisibility = "org_public";

  // kUnreadable (with FreshDefault) for text that is not a JSON object; a
  // well-formed object that does not fit the records fails with the
  // reader's error.
  static Result<std::pair<MigrationResult, ConfigMigrationOutcome>> TryMigrate(
      std::string_view text);
  static MigrationResult FreshDefault();
};

// Loading of config.json for readers.
struct AppConfig {
  static constexpr std::string_view kMigrationNotice =
      "drav: migrated your config from the deprecated v1 format to the current format (one-time).";
  // A legacy document is kept at "<config.json path><suffix>" (0600) before
  // its rewrite.
  static constexpr std::string_view kLegacyBackupSuffix = ".v1.bak";

  static std::string GetConfigPath(const ConfigRoot& root) { return root.Path("config.json"); }

  // Never fails because of the file's content: problems become warnings and
  // a fresh document. A version 1 file is converted and written back once
  // (through ConfigMutator), with a notice once per process.
  static std::pair<ProfileConfig, ProfileConfigLoad> TryLoadProfileConfig(
      const ConfigRoot& root, const WarningSink& warn = StandardErrorWarnings());
  static ProfileConfig LoadProfileConfig(const ConfigRoot& root, const WarningSink& warn = StandardErrorWarnings());

  // Each profile's visibility in lower case, "org_public" when it is not one
  // of "private", "project", "org_public", "public".
  static ProfileConfig NormalizeProfileVisibilities(ProfileConfig config);
};

// The one writer of config.json: read, mutate and publish under the file's
// cross-process lock.
struct ConfigMutator {
  using Mutation = std::function<ProfileConfig(ProfileConfig)>;

  // Creates the directory, takes the lock (10 s), reads and converts the
  // current document, applies `mutation` and publishes the result indented.
  // An existing config.json that cannot be read or parsed is never replaced:
  // the call fails and the file stays as it is.
  static Result<ProfileConfig> Mutate(const ConfigRoot& root, const Mutation& mutation);

  // (readable, document): a missing file is readable and fresh; any read or
  // parse problem is unreadable and fresh. Writes nothing anywhere.
  static std::pair<bool, ProfileConfig> TryLoadPure(const std::string& path);

  // Writes "<path>.tmp-<8 hex digits>" and renames it over `path`.
  static Result<void> Publish(const std::string& path, const ProfileConfig& config);
};

}  // namespace drav
