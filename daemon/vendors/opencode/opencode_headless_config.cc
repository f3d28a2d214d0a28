#include "daemon/vendors/opencode/opencode_headless_config.h"

#include <array>
#include <optional>
#include <string_view>

#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"

namespace drav {

namespace {

constexpr std::array<std::string_view, 3> kGlobalConfigFiles{"config.json", "opencode.json", "opencode.jsonc"};
constexpr std::array<std::string_view, 2> kProjectConfigFiles{"opencode.json", "opencode.jsonc"};

std::optional<std::string> NotBlank(std::optional<std::string> value) {
  if (value && TrimAscii(*value).empty()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::string> OpenCodeHeadlessConfig::UserConfigFiles(const OpenCodePaths& paths,
                                                                 const OpenCodePaths::EnvironmentLookup& environment) {
  std::vector<std::string> files;
  for (std::string_view name : kGlobalConfigFiles) files.push_back(JoinPath(paths.GlobalConfigDir(), name));
  if (std::optional<std::string> config = NotBlank(environment("OPENCODE_CONFIG"))) files.push_back(*config);
  const std::string project_home = NotBlank(environment("OPENCODE_TEST_HOME")).value_or(paths.Home());
  const std::string project_dir = JoinPath(project_home, ".opencode");
  for (std::string_view name : kProjectConfigFiles) files.push_back(JoinPath(project_dir, name));
  if (std::optional<std::string> config_dir = NotBlank(environment("OPENCODE_CONFIG_DIR"))) {
    for (std::string_view name : kProjectConfigFiles) files.push_back(JoinPath(*config_dir, name));
  }
  return files;
}

}  // namespace drav
