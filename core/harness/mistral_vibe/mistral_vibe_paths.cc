#include "core/harness/mistral_vibe/mistral_vibe_paths.h"

#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/harness/home_overrides.h"

namespace drav {

MistralVibePaths::MistralVibePaths(std::string_view home, const std::optional<std::string>& vibe_home)
    : home_(UnlessBlank(vibe_home).value_or(JoinPath(home, ".vibe"))) {}

std::string MistralVibePaths::HooksToml() const { return JoinPath(home_, "hooks.toml"); }
std::string MistralVibePaths::ConfigToml() const { return JoinPath(home_, "config.toml"); }
std::string MistralVibePaths::ModelCatalogCacheJson() const { return JoinPath(home_, "model_catalog_cache.json"); }
std::string MistralVibePaths::ExperimentCacheJson() const { return JoinPath(home_, "experiment_eval_cache.json"); }
std::string MistralVibePaths::ManagedConfigCacheJson() const { return JoinPath(home_, "managed_config_cache.json"); }
std::string MistralVibePaths::SessionLogsDir() const { return JoinPathParts(home_, {"logs", "session"}); }

bool MistralVibePaths::HasUserData() const {
  return IsExistingPath(home_) && (IsExistingPath(ConfigToml()) || IsExistingDirectory(SessionLogsDir()));
}

}  // namespace drav
