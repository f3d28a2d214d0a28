#include "core/harness/cursor/cursor_paths.h"

#include <utility>

#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/harness/home_overrides.h"

namespace drav {

CursorPaths::CursorPaths(std::string home, const std::optional<std::string>& xdg_config_home)
    : home_(std::move(home)),
      editor_user_dir_(JoinPathParts(XdgConfigBase(home_, xdg_config_home), {"Cursor", "User"})) {}

std::string CursorPaths::UserHooksJson() const { return JoinPathParts(home_, {".cursor", "hooks.json"}); }
std::string CursorPaths::ChatsDir() const { return JoinPathParts(home_, {".cursor", "chats"}); }

bool CursorPaths::HasUserData() const {
  return IsExistingDirectory(JoinPath(home_, ".cursor")) ||
         (kHasEditorUserDir && IsExistingDirectory(editor_user_dir_));
}

}  // namespace drav
