#include "core/harness/opencode/opencode_paths.h"

#include <utility>

#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"

namespace drav {

OpenCodePaths::OpenCodePaths(std::string home, const std::optional<std::string>& config_dir,
                             const std::optional<std::string>& xdg_config_home,
                             const std::optional<std::string>& xdg_data_home)
    : home_(std::move(home)) {
  global_config_dir_ = xdg_config_home && !xdg_config_home->empty() ? JoinPath(*xdg_config_home, "opencode")
                                                                    : JoinPath(JoinPath(home_, ".config"), "opencode");
  config_dir_ = config_dir && !TrimAscii(*config_dir).empty() ? *config_dir : global_config_dir_;
  data_dir_ = xdg_data_home && !xdg_data_home->empty()
                  ? JoinPath(*xdg_data_home, "opencode")
                  : JoinPath(JoinPath(JoinPath(home_, ".local"), "share"), "opencode");
}

std::string OpenCodePaths::ImportedCache() const {
  return JoinPath(JoinPath(JoinPath(home_, ".cache"), "drav"), "opencode-imported.json");
}

std::string OpenCodePaths::PluginsDir() const { return JoinPath(config_dir_, "plugins"); }

std::string OpenCodePaths::DravPlugin() const { return JoinPath(PluginsDir(), "drav.ts"); }

bool OpenCodePaths::HasUserData() const {
  return IsExistingDirectory(config_dir_) || IsExistingDirectory(data_dir_);
}

OpenCodePaths OpenCodePaths::FromLookup(std::string home, const IEnvironmentLookup& lookup) {
  return OpenCodePaths(std::move(home), lookup.Find("OPENCODE_CONFIG_DIR"), lookup.Find("XDG_CONFIG_HOME"),
                       lookup.Find("XDG_DATA_HOME"));
}

}  // namespace drav
