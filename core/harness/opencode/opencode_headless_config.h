#pragma once

// What the daemon reads of the user's own OpenCode configuration, and the
// configuration a one-shot OpenCode run gets: the user's model and providers
// with every tool off and every permission denied, and the user's sign-in.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/environment_lookup.h"
#include "core/base/error.h"
#include "core/harness/opencode/opencode_paths.h"
#include "core/json/values.h"

namespace drav {

// The OpenCode tools that are always denied, in this order.
inline constexpr std::array<std::string_view, 9> kOpenCodeForbiddenTools{
    "write", "edit", "patch", "bash", "webfetch", "websearch", "task", "skill", "todowrite"};

struct OpenCodeHeadlessConfig {
  // OpenCode's system configuration directory on Linux.
  static constexpr std::string_view kManagedConfigDir = "/etc/opencode";

  // Compact JSON texts.
  std::string config_content;
  std::string permission;
  std::optional<std::string> auth_content;

  bool operator==(const OpenCodeHeadlessConfig&) const = default;

  // The user's model and providers (from UserModelAndProvider) with "tools"
  // all off and "permission" the deny-all document; the permission
  // document; the text of <DataDir>/auth.json when it is there and not
  // blank. A file that cannot be read or is not a valid configuration is
  // refused (HeadlessRunReason::kRefused) with its text.
  static Result<OpenCodeHeadlessConfig> Build(const OpenCodePaths& paths,
                                              const std::map<std::string, std::string>& environment);
  // "model" and "provider" as the user's files and then
  // OPENCODE_CONFIG_CONTENT set them: a later model wins, providers are
  // merged member by member, recursively. Each member only when found.
  static Result<json::JsonObject> UserModelAndProvider(const OpenCodePaths& paths,
                                                       const std::map<std::string, std::string>& environment);
  // The configuration files OpenCode would read, in its order: config.json,
  // opencode.json and opencode.jsonc under GlobalConfigDir; OPENCODE_CONFIG;
  // opencode.json and opencode.jsonc under (OPENCODE_TEST_HOME, else the
  // home)/.opencode; the same two under OPENCODE_CONFIG_DIR. A variable
  // counts only when not blank. The files need not exist.
  static std::vector<std::string> UserConfigFiles(const OpenCodePaths& paths, const IEnvironmentLookup& environment);
  // The first of opencode.json, opencode.jsonc and config.json in
  // `directory` that exists.
  static std::optional<std::string> ManagedConfigFile(std::string_view directory);
  // "*" and then each forbidden tool mapped to "deny".
  static json::JsonObject PermissionDocument();
};

}  // namespace drav
