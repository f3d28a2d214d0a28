#include "core/harness/kiro/kiro_paths.h"

#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/harness/home_overrides.h"

namespace drav {

KiroPaths::KiroPaths(std::string_view home, const std::optional<std::string>& kiro_home)
    : home_(UnlessEmpty(kiro_home).value_or(JoinPath(home, ".kiro"))) {}

std::string KiroPaths::AgentsDir() const { return JoinPath(home_, "agents"); }
std::string KiroPaths::DravAgentJson() const { return JoinPathParts(home_, {"agents", "drav.json"}); }
bool KiroPaths::HasUserData() const { return IsExistingPath(home_); }

KiroCrewPaths::KiroCrewPaths(std::string_view home, const std::optional<std::string>& kirocrew_home)
    : root_(UnlessEmpty(kirocrew_home).value_or(JoinPathParts(home, {".kiro", "crew"}))),
      hooks_dir_(JoinPathParts(home, {".kiro", "hooks"})) {}

}  // namespace drav
