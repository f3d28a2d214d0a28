#pragma once

// Where Cursor keeps its files. Cursor reads no variable for its home: every
// location lies under the user's home directory itself. Its editor keeps
// the user folder under the XDG configuration base on Linux.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

class CursorPaths {
 public:
  // `xdg_config_home` moves the editor's folder when not blank.
  CursorPaths(std::string home, const std::optional<std::string>& xdg_config_home);

  const std::string& Home() const { return home_; }
  // ~/.cursor/hooks.json
  std::string UserHooksJson() const;
  // ~/.cursor/chats
  std::string ChatsDir() const;
  // <XDG_CONFIG_HOME or ~/.config>/Cursor/User
  const std::string& EditorUserDir() const { return editor_user_dir_; }
  static constexpr bool kHasEditorUserDir = true;
  // ~/.cursor exists, or the editor's user folder does.
  bool HasUserData() const;

  bool operator==(const CursorPaths&) const = default;

 private:
  std::string home_;
  std::string editor_user_dir_;
};

}  // namespace drav
