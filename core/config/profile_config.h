#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "core/config/profile.h"
#include "core/json/json.h"

namespace drav {

// One working-directory rewrite, carried from read to write.
struct CwdRemap {
  std::string from;
  std::string to;

  bool operator==(const CwdRemap&) const = default;
  static constexpr auto kJson =
      json::Record("CwdRemap", json::Member("from", &CwdRemap::from), json::Member("to", &CwdRemap::to));
};

// The config.json document: the user's profiles under their names.
struct ProfileConfig {
  static constexpr int32_t kCurrentVersion = 3;

  int32_t version = kCurrentVersion;
  std::string active_profile = "default";
  json::Map<Profile> profiles;
  json::Map<std::string> profile_bindings;
  std::vector<CwdRemap> cwd_remap;
  std::optional<std::string> machine_id;

  // Version 3, profile "default" active and holding a default profile.
  static ProfileConfig Fresh();

  // `active_profile`, or "default" when it is empty or blank (not trimmed).
  std::string ActiveName() const;
  // The profile stored under ActiveName(), exact key match.
  std::optional<Profile> Active() const;

  bool operator==(const ProfileConfig&) const = default;
  static constexpr auto kJson = json::Record(
      "ProfileConfig", json::Member("version", &ProfileConfig::version),
      json::Member("active_profile", &ProfileConfig::active_profile),
      json::Member("profiles", &ProfileConfig::profiles),
      json::Member("profile_bindings", &ProfileConfig::profile_bindings),
      json::Member("cwd_remap", &ProfileConfig::cwd_remap), json::Member("machine_id", &ProfileConfig::machine_id));
};

// The flat version 1 document, read only to migrate it.
struct LegacyV1Config {
  std::optional<std::string> server_url;
  std::optional<DaemonSettings> daemon;
  bool update_check = true;
  std::string default_visibility = "org_public";
  std::vector<std::string> excluded_repos;

  bool operator==(const LegacyV1Config&) const = default;
  static constexpr auto kJson = json::Record(
      "LegacyV1Config", json::Member("server_url", &LegacyV1Config::server_url),
      json::Member("daemon", &LegacyV1Config::daemon), json::Member("update_check", &LegacyV1Config::update_check),
      json::Member("default_visibility", &LegacyV1Config::default_visibility),
      json::Member("excluded_repos", &LegacyV1Config::excluded_repos));
};

// Strict reading (exact names, no comments or trailing commas, values of the
// declared kind; unknown members skipped).
Result<ProfileConfig> ReadProfileConfig(std::string_view text);
Result<LegacyV1Config> ReadLegacyV1Config(std::string_view text);
// Indented by two spaces, every member present, no final line ending.
std::string WriteProfileConfig(const ProfileConfig& config);

}  // namespace drav
