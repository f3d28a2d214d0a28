/*
 * Holds the settings of one profile as plain structs, with a kJson record beside the fields of
 * each to map them to JSON keys. Most fields are optional so that "not set" stays distinct from
 * values such as false or 0. Profile gathers the other structs as sections that are optional
 * themselves, so a reader has to test the section before the field inside it. Apart from the host
 * helpers there is no logic here, and readers apply the meaning of none themselves.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"

namespace drav {

// One profile's daemon section.
struct DaemonSettings {
  std::optional<std::string> name;
  // None and 0 are different states: none records no choice, while 0 is an explicit choice of no
  // limit.
  std::optional<int32_t> max_agents;  // 0 means unlimited
  std::optional<std::string> claude_path;
  std::optional<std::string> codex_path;
  // Readers must turn none into true themselves; testing only for a stored true would switch
  // resuming off for profiles that never set it.
  std::optional<bool> auto_resume;  // none means true

  // Compares stored values, not their meaning: auto_resume none and auto_resume true behave alike
  // but are unequal.
  bool operator==(const DaemonSettings&) const = default;
  // An unset max_agents leaves its key out of the file, unlike the other members here, which carry
  // no such rule.
  static constexpr auto kJson = json::Record(
      "DaemonSettings", json::Member("name", &DaemonSettings::name),
      json::Member("max_agents", &DaemonSettings::max_agents).OmitWhenNull(),
      json::Member("claude_path", &DaemonSettings::claude_path),
      json::Member("codex_path", &DaemonSettings::codex_path),
      json::Member("auto_resume", &DaemonSettings::auto_resume));
};

// A section that is present with nothing set is not equal to an absent section, although neither
// names a vendor.
struct FlowsSettings {
  std::optional<std::string> reviewer_vendor;

  bool operator==(const FlowsSettings&) const = default;
  static constexpr auto kJson =
      json::Record("FlowsSettings", json::Member("reviewer_vendor", &FlowsSettings::reviewer_vendor));
};

struct SkillsSettings {
  // No default is stated for none, so it must not be read as a recorded false.
  std::optional<bool> auto_sync;

  bool operator==(const SkillsSettings&) const = default;
  static constexpr auto kJson = json::Record("SkillsSettings", json::Member("auto_sync", &SkillsSettings::auto_sync));
};

struct GrokBotSettings {
  std::optional<bool> record;

  bool operator==(const GrokBotSettings&) const = default;
  static constexpr auto kJson = json::Record("GrokBotSettings", json::Member("record", &GrokBotSettings::record));
};

// Host overrides of one profile.
struct HostsSettings {
  // The trailing slash matters: EffectiveNpmRegistry promises a result that ends in "/".
  static constexpr std::string_view kPublicNpmRegistry = "https://registry.npmjs.org/";

  // These hold the text as configured, which may be blank or malformed. Named and Based are the
  // steps that turn such text into a usable URL or none.
  std::optional<std::string> telemetry;
  std::optional<std::string> npm_registry;
  std::optional<std::string> docs;

  // The trimmed text is an absolute http or https URL without query or
  // fragment.
  static bool IsValid(std::string_view text);
  // The trimmed text when it is valid, else none.
  static std::optional<std::string> Named(const std::optional<std::string>& text);
  // Named, with trailing "/" replaced by exactly one.
  static std::optional<std::string> Based(const std::optional<std::string>& text);
  // The npm registry to read, ending in "/".
  static std::string EffectiveNpmRegistry(const std::optional<HostsSettings>& hosts);

  bool operator==(const HostsSettings&) const = default;
  static constexpr auto kJson = json::Record(
      "HostsSettings", json::Member("telemetry", &HostsSettings::telemetry),
      json::Member("npm_registry", &HostsSettings::npm_registry), json::Member("docs", &HostsSettings::docs));
};

// The sign-in provider recorded for a profile, with the server it belongs to.
struct AuthProviderStamp {
  // The provider is kept together with its server so that a stamp can be matched against the
  // server in use; either part may be missing.
  std::optional<std::string> provider;
  std::optional<std::string> server_url;

  bool operator==(const AuthProviderStamp&) const = default;
  static constexpr auto kJson =
      json::Record("AuthProviderStamp", json::Member("provider", &AuthProviderStamp::provider),
                   json::Member("server_url", &AuthProviderStamp::server_url));
};

// One named set of settings for one server. Every member is written, none
// as null.
struct Profile {
  std::optional<std::string> server_url;
  std::optional<DaemonSettings> daemon;
  // A plain string, so a default-constructed profile already has a visibility and there is no
  // unset state to handle.
  std::string default_visibility = "org_public";
  // This switch and the nine after it have three states. None means the profile records no choice,
  // and it compares unequal to false.
  std::optional<bool> disable_session_guidelines;
  std::optional<bool> disable_memory_index;
  std::optional<bool> disable_workitems_nudge;
  std::optional<bool> disable_nextwork_nudge;
  std::optional<bool> disable_first_run_notice;
  std::optional<bool> disable_plans_nudge;
  std::optional<bool> disable_relative_worktrees_nudge;
  std::optional<bool> disable_coordination_notices;
  std::optional<bool> disable_harness_nudge;
  std::optional<bool> disable_repo_instructions_upload;
  // These three have no unset state: a profile that never chose update_check equals one where it
  // was set to true.
  bool use_provider_api_key = false;
  bool update_check = true;
  std::string update_channel = "latest";
  // For the five lists, empty is the only way to say nothing is listed. Equality depends on order,
  // so the same two repos listed the other way round make the profiles differ.
  std::vector<std::string> excluded_repos;
  std::vector<std::string> allowed_repos;
  std::vector<std::string> excluded_paths;
  std::vector<std::string> allowed_paths;
  std::vector<std::string> remotes;
  std::optional<std::string> import_org;
  // Two levels can be none from here on, the section and its field; dereferencing a section
  // without testing it first is undefined behavior.
  std::optional<FlowsSettings> flows;
  std::optional<SkillsSettings> skills;
  std::optional<GrokBotSettings> grok_bot;
  std::optional<HostsSettings> hosts;
  std::optional<AuthProviderStamp> auth_provider;

  bool operator==(const Profile&) const = default;
  // A new field needs an entry here as well. Without one it still compiles and takes part in
  // equality, but it is neither read nor written, so its value is lost between saving and loading.
  // The quoted keys are the file format: renaming one cuts the link to values already stored under
  // the old key.
  static constexpr auto kJson = json::Record(
      "Profile", json::Member("server_url", &Profile::server_url), json::Member("daemon", &Profile::daemon),
      json::Member("default_visibility", &Profile::default_visibility),
      json::Member("disable_session_guidelines", &Profile::disable_session_guidelines),
      json::Member("disable_memory_index", &Profile::disable_memory_index),
      json::Member("disable_workitems_nudge", &Profile::disable_workitems_nudge),
      json::Member("disable_nextwork_nudge", &Profile::disable_nextwork_nudge),
      json::Member("disable_first_run_notice", &Profile::disable_first_run_notice),
      json::Member("disable_plans_nudge", &Profile::disable_plans_nudge),
      json::Member("disable_relative_worktrees_nudge", &Profile::disable_relative_worktrees_nudge),
      json::Member("disable_coordination_notices", &Profile::disable_coordination_notices),
      json::Member("disable_harness_nudge", &Profile::disable_harness_nudge),
      json::Member("disable_repo_instructions_upload", &Profile::disable_repo_instructions_upload),
      json::Member("use_provider_api_key", &Profile::use_provider_api_key),
      json::Member("update_check", &Profile::update_check),
      json::Member("update_channel", &Profile::update_channel),
      json::Member("excluded_repos", &Profile::excluded_repos),
      json::Member("allowed_repos", &Profile::allowed_repos),
      json::Member("excluded_paths", &Profile::excluded_paths),
      json::Member("allowed_paths", &Profile::allowed_paths), json::Member("remotes", &Profile::remotes),
      json::Member("import_org", &Profile::import_org), json::Member("flows", &Profile::flows),
      json::Member("skills", &Profile::skills), json::Member("grok_bot", &Profile::grok_bot),
      json::Member("hosts", &Profile::hosts), json::Member("auth_provider", &Profile::auth_provider));
};

}  // namespace drav
