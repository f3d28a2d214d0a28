/*
 * Edits the environment map of an OpenCode child before it is started. UserConfig must run first,
 * while the map still describes the user's own setup; ApplyForLaunch then sets the pure flag and,
 * for a review flow, passes the collected directories and configuration to ApplyReviewer. That
 * method reads what it needs from the old HOME before it overwrites it, so the order of its steps
 * matters.
 */
#include "daemon/acp/opencode/opencode_launch_environment.h"

#include <optional>

#include "core/fs/path_text.h"
#include "core/harness/opencode/opencode_headless_config.h"
#include "core/harness/opencode/opencode_home_credentials.h"
#include "core/harness/opencode/opencode_paths.h"
#include "core/json/element_access.h"
#include "daemon/acp/opencode/opencode_reviewer_permissions.h"

namespace drav {
namespace {

// Keeps a variable that is set but empty apart from a missing one, unlike OpenCodeVariableUnset,
// which treats both as unset.
std::optional<std::string> OpenCodeVariable(const EnvironmentMap& environment, const std::string& name) {
  const auto found = environment.find(name);
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

bool OpenCodeVariableUnset(const EnvironmentMap& environment, const std::string& name) {
  const auto found = environment.find(name);
  return found == environment.end() || found->second.empty();
}

}  // namespace

void OpenCodeLaunchEnvironment::Apply(EnvironmentMap& environment) { environment["OPENCODE_PURE"] = "1"; }

Result<json::JsonObject> OpenCodeLaunchEnvironment::UserConfig(const EnvironmentMap& environment,
                                                               std::string_view default_home) {
  const std::string home =
      OpenCodeVariableUnset(environment, "HOME") ? std::string(default_home) : environment.at("HOME");
  const OpenCodePaths paths(home, OpenCodeVariable(environment, "OPENCODE_CONFIG_DIR"),
                            OpenCodeVariable(environment, "XDG_CONFIG_HOME"),
                            OpenCodeVariable(environment, "XDG_DATA_HOME"));
  return OpenCodeHeadlessConfig::UserModelAndProvider(paths, environment);
}

Result<void> OpenCodeLaunchEnvironment::ApplyReviewer(EnvironmentMap& environment, const OpenCodeReviewerDirs& dirs,
                                                      const json::JsonObject& user_config,
                                                      const std::vector<AcpMcpServerSpec>& servers,
                                                      std::string_view user_home) {
  // Built before the map is touched, so a refused server name leaves the environment as it was.
  Result<std::string> permission = OpenCodeReviewerPermissions::Build(servers);
  if (!permission) return permission.error();
  // Taken now because HOME is replaced further down; the data directories and the credentials
  // below need the user's real home.
  const std::string home = OpenCodeVariableUnset(environment, "HOME") ? std::string(user_home) : environment.at("HOME");
  // By the XDG convention these directories default to places under HOME, so they would move into
  // the isolated home with it. With HOME=/home/u and no XDG_CACHE_HOME, the child gets
  // /home/u/.cache; a value that is already set and not empty is kept.
  for (const auto& [name, relative] : {std::pair<const char*, const char*>{"XDG_DATA_HOME", ".local/share"},
                                       {"XDG_STATE_HOME", ".local/state"},
                                       {"XDG_CACHE_HOME", ".cache"}}) {
    if (OpenCodeVariableUnset(environment, name)) environment[name] = JoinPath(home, relative);
  }
  environment.erase("OPENCODE_CONFIG");
  // Without user settings an inherited value is removed and not left in place, so the child does
  // not pick up a configuration that UserConfig did not yield.
  if (user_config.empty()) {
    environment.erase("OPENCODE_CONFIG_CONTENT");
  } else {
    environment["OPENCODE_CONFIG_CONTENT"] =
        std::string(json::ElementOf(user_config).value_or(json::JsonElement()).text());
  }
  // Works from the saved `home` to the isolated one. Its messages go to a callback that drops
  // them.
  OpenCodeHomeCredentials::Apply(home, dirs.home, [](std::string_view) {});
  environment["HOME"] = dirs.home;
  environment["OPENCODE_TEST_HOME"] = dirs.home;
  environment["XDG_CONFIG_HOME"] = dirs.config_home;
  environment["OPENCODE_CONFIG_DIR"] = dirs.config_dir;
  environment["OPENCODE_DISABLE_PROJECT_CONFIG"] = "1";
  environment["OPENCODE_DISABLE_CLAUDE_CODE"] = "1";
  environment["OPENCODE_DISABLE_EXTERNAL_SKILLS"] = "1";
  environment["OPENCODE_PERMISSION"] = std::move(*permission);
  return {};
}

// Works on a copy, so the caller's list keeps its environment entries.
std::vector<AcpMcpServerSpec> OpenCodeLaunchEnvironment::WithUserHome(const std::vector<AcpMcpServerSpec>& servers,
                                                                      std::string_view user_home) {
  std::vector<AcpMcpServerSpec> copies = servers;
  for (AcpMcpServerSpec& server : copies) server.env.push_back(AcpMcpServerEnvVar{"HOME", std::string(user_home)});
  return copies;
}

Result<void> OpenCodeLaunchEnvironment::ApplyForLaunch(EnvironmentMap& environment,
                                                       const AcpVendorEnvironmentInputs& inputs) {
  Apply(environment);
  // Children outside a review flow stop here with the pure flag alone; the directories and the
  // user's configuration may be null for them.
  if (!inputs.is_review_flow) return {};
  if (inputs.open_code_dirs == nullptr || inputs.open_code_user_config == nullptr) {
    return Error::Make(ErrorReason::kInvalidOperation,
                       "An OpenCode reviewer launch needs its isolated directories and the user's configuration.");
  }
  // Static, so that the reference passed on has an object behind it when no servers were given.
  static const std::vector<AcpMcpServerSpec> kNoServers;
  return ApplyReviewer(environment, *inputs.open_code_dirs, *inputs.open_code_user_config,
                       inputs.review_servers != nullptr ? *inputs.review_servers : kNoServers, inputs.home);
}

}  // namespace drav
