/*
 * Builds Grok's file locations from one base folder fixed at construction, and tests the disk for
 * signs of use.
 */
#include "core/harness/grok/grok_paths.h"

#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/harness/home_overrides.h"

namespace drav {

// The override is the base folder itself, with nothing appended: /g stays /g, while home /h gives
// /h/.grok.
GrokPaths::GrokPaths(std::string_view home, const std::optional<std::string>& grok_home)
    : home_(UnlessBlank(grok_home).value_or(JoinPath(home, ".grok"))) {}

std::string GrokPaths::HooksDir() const { return JoinPath(home_, "hooks"); }
std::string GrokPaths::DravHooksJson() const { return JoinPathParts(home_, {"hooks", "drav.json"}); }
std::string GrokPaths::ConfigToml() const { return JoinPath(home_, "config.toml"); }
std::string GrokPaths::SessionsDir() const { return JoinPath(home_, "sessions"); }

bool GrokPaths::HasUserData() const {
  // The hooks folder does not count, since our own hooks file lives there.
  return IsExistingPath(home_) && (IsExistingPath(ConfigToml()) || IsExistingDirectory(SessionsDir()));
}

}  // namespace drav
