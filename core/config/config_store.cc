/*
 * Loads, upgrades and rewrites the profile configuration. Loading reads the text without the lock,
 * migrates it and fills in defaults; a failed read or parse still yields a fresh configuration,
 * with a state that tells the two apart. Changes take the cross-process lock, read the file again,
 * apply the caller's function and replace the file whole. A legacy document is backed up first and
 * then sent through that same path with a function that changes nothing, since reading alone
 * already upgrades it.
 */
#include "core/config/config_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "core/base/ascii_text.h"
#include "core/config/config_file_lock.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/path_safety.h"
#include "core/fs/secure_random.h"
#include "core/fs/shared_read.h"
#include "core/json/element_access.h"
#include "core/logging/stderr_lines.h"

namespace drav {
namespace {

// Shared by the whole process, so that repeated loads give the migration notice once.
std::atomic<bool> migration_notice_shown{false};

// Reads the raw document because the default depends on absence: a missing or non-boolean member
// gives the fallback, while an explicit false stays false.
bool Scalar(const json::JsonObject* object, std::string_view name, bool fallback) {
  if (object == nullptr) return fallback;
  const json::JsonElement* value = object->Find(name);
  return value != nullptr ? json::BoolOf(*value).value_or(fallback) : fallback;
}

std::optional<json::JsonObject> ObjectMember(const json::JsonObject& object, std::string_view name) {
  const json::JsonElement* value = object.Find(name);
  return value != nullptr ? json::ObjectOf(*value) : std::nullopt;
}

Profile ApplyProfileDefaults(Profile profile, const json::JsonObject* raw, int32_t version) {
  if (profile.default_visibility.empty()) profile.default_visibility = ConfigMigration::kFallbackVisibility;
  if (profile.update_channel.empty()) profile.update_channel = "latest";
  profile.update_check = Scalar(raw, "update_check", true);
  // The version decides whether a 5 is kept: in a version 2 document it is cleared, in a version 3
  // document it stays.
  if (profile.daemon && profile.daemon->max_agents == 5 && version < 3) profile.daemon->max_agents.reset();
  return profile;
}

ProfileConfig ApplyDefaults(ProfileConfig config, const json::JsonObject& top, int32_t version, bool legacy) {
  const std::optional<json::JsonObject> raw_profiles = ObjectMember(top, "profiles");
  json::Map<Profile> profiles;
  for (auto& [name, profile] : config.profiles) {
    std::optional<json::JsonObject> entry;
    if (!legacy && raw_profiles) entry = ObjectMember(*raw_profiles, name);
    // A legacy document holds its one profile's members at the top level; the current layout holds
    // them under "profiles" and the profile's name. With neither at hand, null selects the
    // fallbacks.
    const json::JsonObject* raw = legacy ? &top : entry ? &*entry : nullptr;
    profiles.Set(name, ApplyProfileDefaults(std::move(profile), raw, version));
  }
  json::Map<std::string> bindings;
  for (auto& [directory, name] : config.profile_bindings) {
    if (!name.empty()) bindings.Set(directory, std::move(name));
  }
  // A version above the current one is kept, so a rewrite does not mark a newer document as older.
  config.version = std::max(version, ProfileConfig::kCurrentVersion);
  config.active_profile = config.ActiveName();
  config.profiles = std::move(profiles);
  config.profile_bindings = std::move(bindings);
  return config;
}

}  // namespace

WarningSink StandardErrorWarnings() {
  return [](std::string_view line) { WriteStderrLine(line); };
}

MigrationResult ConfigMigration::FreshDefault() { return MigrationResult{ProfileConfig::Fresh(), true, false}; }

// Text that is not a JSON object comes back as the unreadable outcome with a fresh default, not as
// an error; an error means the object parsed but did not fit its layout.
Result<std::pair<MigrationResult, ConfigMigrationOutcome>> ConfigMigration::TryMigrate(
    std::string_view text) {
  const std::pair<MigrationResult, ConfigMigrationOutcome> unreadable{FreshDefault(),
                                                                      ConfigMigrationOutcome::kUnreadable};
  const Result<json::JsonObject> parsed = json::ParseObject(text);
  if (!parsed) return unreadable;
  const json::JsonObject& top = *parsed;

  // A hand-edited document of the current layout may lack its version; its
  // profiles must not be taken for a legacy document and rewritten away.
  if (top.Find("version") != nullptr || top.Find("profiles") != nullptr || top.Find("active_profile") != nullptr) {
    auto config = ReadProfileConfig(text);
    if (!config) return config.error();
    // Taken out before the config is moved, as the order in which arguments are evaluated is not
    // fixed.
    const int32_t version = config->version;
    return std::pair{MigrationResult{ApplyDefaults(std::move(*config), top, version, false), false, false},
                     ConfigMigrationOutcome::kOk};
  }
  auto legacy = ReadLegacyV1Config(text);
  if (!legacy) return legacy.error();
  Profile profile;
  profile.server_url = legacy->server_url;
  profile.daemon = legacy->daemon;
  profile.default_visibility = legacy->default_visibility;
  profile.excluded_repos = legacy->excluded_repos;
  ProfileConfig config;
  config.profiles.Set("default", std::move(profile));
  return std::pair{MigrationResult{ApplyDefaults(std::move(config), top, 1, true), true, true},
                   ConfigMigrationOutcome::kOk};
}

std::pair<ProfileConfig, ProfileConfigLoad> AppConfig::TryLoadProfileConfig(const ConfigRoot& root,
                                                                            const WarningSink& warn) {
  const std::string path = GetConfigPath(root);
  auto text = SharedFileText::ReadAllTextShared(path);
  if (!text) {
    if (IsMissingPath(text.error().system)) {
      return {ProfileConfig::Fresh(), ProfileConfigLoad::kMissing};
    }
    warn("Warning: could not read config at " + path + ": " + text.error().message);
    return {ProfileConfig::Fresh(), ProfileConfigLoad::kUnreadable};
  }
  auto migrated = ConfigMigration::TryMigrate(*text);
  if (!migrated) {
    warn("Warning: invalid config at " + path + ": " + migrated.error().message);
    return {ProfileConfig::Fresh(), ProfileConfigLoad::kUnreadable};
  }
  if (migrated->second == ConfigMigrationOutcome::kUnreadable) {
    warn("Warning: unreadable config at " + path);
    return {ProfileConfig::Fresh(), ProfileConfigLoad::kUnreadable};
  }
  if (migrated->first.should_persist) {
    if (!migration_notice_shown.exchange(true)) warn(kMigrationNotice);
    // The legacy original is kept beside its rewrite, so a document taken
    // for the legacy layout by mistake loses nothing; without that copy the
    // file is not rewritten.
    const std::string backup = path + std::string(AppConfig::kLegacyBackupSuffix);
    // Mutate reads the file again under the lock, so it upgrades what is there by then and not
    // this earlier text, and it does not call back into this loader. If either step fails, the
    // migrated configuration is still returned for use in memory.
    if (auto kept = WriteFileAtomic(backup, *text, {.mode = kOwnerOnlyFileMode}); !kept) {
      warn("Warning: could not keep a copy of the legacy config at " + backup + " (" + kept.error().message +
           "); " + path + " was left unchanged.");
    } else if (auto persisted = ConfigMutator::Mutate(root, [](ProfileConfig config) { return config; }); !persisted) {
      warn("Warning: could not persist migrated config at " + path + ": " + persisted.error().message);
    }
  }
  // Visibilities are normalised just in the returned value; the rewrite above stores them as
  // migrated.
  return {NormalizeProfileVisibilities(std::move(migrated->first.config)), ProfileConfigLoad::kOk};
}

ProfileConfig AppConfig::LoadProfileConfig(const ConfigRoot& root, const WarningSink& warn) {
  return TryLoadProfileConfig(root, warn).first;
}

ProfileConfig AppConfig::NormalizeProfileVisibilities(ProfileConfig config) {
  for (auto& [name, profile] : config.profiles) {
    std::string visibility = ToLowerAscii(profile.default_visibility.empty() ? ConfigMigration::kFallbackVisibility
                                                                             : profile.default_visibility);
    // "Org_Public" has become "org_public" by now and passes; an unknown word is replaced by the
    // fallback.
    if (visibility != "private" && visibility != "project" && visibility != "org_public" && visibility != "public") {
      visibility = ConfigMigration::kFallbackVisibility;
    }
    profile.default_visibility = std::move(visibility);
  }
  return config;
}

// The flag tells whether the returned configuration may be written back. A missing file allows
// that unless the path is blocked; an unreadable or unparsable one does not.
std::pair<bool, ProfileConfig> ConfigMutator::TryLoadPure(const std::string& path) {
  auto text = SharedFileText::ReadAllTextShared(path);
  if (!text) {
    if (IsMissingPath(text.error().system)) {
      return {!PathEvidence::PathBlockedByFileOrLink(path), ProfileConfig::Fresh()};
    }
    return {false, ProfileConfig::Fresh()};
  }
  auto migrated = ConfigMigration::TryMigrate(*text);
  if (!migrated || migrated->second == ConfigMigrationOutcome::kUnreadable) return {false, ProfileConfig::Fresh()};
  return {true, std::move(migrated->first.config)};
}

Result<ProfileConfig> ConfigMutator::Mutate(const ConfigRoot& root,
                                            const Mutation& mutation) {
  const std::string path = AppConfig::GetConfigPath(root);
  std::error_code ec;
  const std::filesystem::path directory = std::filesystem::path(path).parent_path();
  // Done before locking, since the lock directory lies inside the root. An existing directory
  // keeps its mode; one created here is narrowed to the owner.
  if (!directory.empty()) {
    const bool created = std::filesystem::create_directories(directory, ec);
    if (ec) return Error::Make(ErrorReason::kIo, "cannot create " + directory.string() + ": " + ec.message());
    if (created) std::filesystem::permissions(directory, std::filesystem::perms::owner_all, ec);
  }
  // The lease lasts until the function returns, so reading, changing and publishing form one step
  // for processes that take this lock. `mutation` must not call Mutate on the same root: it would
  // wait for the lock held here and time out.
  auto lease = root.AcquireLock("config.json");
  if (!lease) return lease.error();

  auto [readable, current] = TryLoadPure(path);
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as something present. When lstat fails,
  // the mutation starts from the fresh default.
  if (!readable && ::lstat(path.c_str(), &st) == 0) {
    // Publishing over a file we cannot read would discard the user's profiles.
    return Error::Make(ErrorReason::kInvalid,
                       "config.json at " + path +
                           " cannot be read or parsed; it was left unchanged. Fix or remove it.");
  }
  ProfileConfig next = mutation(std::move(current));
  if (auto published = Publish(path, next); !published) return published.error();
  return next;
}

// Takes no lock itself; Mutate calls it while its lease is held.
Result<void> ConfigMutator::Publish(const std::string& path, const ProfileConfig& config) {
  AtomicWriteOptions options;
  options.temporary_name = DashedTemporaryName;
  auto written = WriteFileAtomic(path, WriteProfileConfig(config), options);
  if (!written) return Error::Make(ErrorReason::kIo, written.error().message);
  return {};
}

}  // namespace drav
