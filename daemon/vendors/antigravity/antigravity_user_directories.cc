#include "daemon/vendors/antigravity/antigravity_user_directories.h"

#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"

namespace drav {

void AntigravityUserDirectories::RedirectUserDirectories(EnvironmentMap& environment, const std::string& home) {
  environment["HOME"] = home;
  environment["TMPDIR"] = JoinPath(home, "tmp");
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    environment.erase(name);
  }
}

Result<void> AntigravityUserDirectories::CreateLaunchDirectoriesIn(const std::string& home) {
  return OwnerOnlyDirectory::CreateMissing(JoinPath(home, "tmp"));
}

}  // namespace drav
