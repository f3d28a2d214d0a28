/*
 * Builds the Gemini CLI's file locations from one base folder fixed at construction, and tests the
 * disk for signs of use.
 */
#include "core/harness/gemini/gemini_paths.h"

#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/harness/home_overrides.h"

namespace drav {

// With home /h the base is /h/.gemini; with an override of /g it is /g/.gemini.
GeminiPaths::GeminiPaths(std::string_view home, const std::optional<std::string>& gemini_cli_home)
    : home_(JoinPath(UnlessBlank(gemini_cli_home).value_or(std::string(home)), ".gemini")) {}

std::string GeminiPaths::SettingsJson() const { return JoinPath(home_, "settings.json"); }
std::string GeminiPaths::ProjectsJson() const { return JoinPath(home_, "projects.json"); }
std::string GeminiPaths::TmpDir() const { return JoinPath(home_, "tmp"); }

bool GeminiPaths::HasUserData() const {
  // An empty base folder is not enough: one of the three entries must exist too.
  return IsExistingPath(home_) &&
         (IsExistingPath(SettingsJson()) || IsExistingPath(ProjectsJson()) || IsExistingDirectory(TmpDir()));
}

}  // namespace drav
