/*
 * Builds the paths of the Copilot CLI and of VS Code's Copilot Chat by joining text, and looks at
 * the disk just to tell whether something exists. The constructor settles the CLI home and both
 * editor lists once, and the const members work from them. The static functions judge a transcript
 * by its path alone and need no object.
 */
#include "core/harness/copilot/copilot_paths.h"

#include <filesystem>

#include "core/base/ascii_text.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/harness/home_overrides.h"

namespace drav {

CopilotPaths::CopilotPaths(std::string_view home, const std::optional<std::string>& copilot_home,
                           const std::optional<std::string>& xdg_config_home)
    : home_(UnlessEmpty(copilot_home).value_or(JoinPath(home, ".copilot"))) {
  const std::string config_base = XdgConfigBase(home, xdg_config_home);
  // One pass fills both lists, so equal positions belong to the same editor.
  for (std::string_view editor : {"Code", "Code - Insiders"}) {
    storage_dirs_.push_back(JoinPathParts(config_base, {editor, "User", "workspaceStorage"}));
    chat_storage_dirs_.push_back(JoinPathParts(config_base, {editor, "User", "globalStorage", "github.copilot-chat"}));
  }
}

std::string CopilotPaths::HooksDir() const { return JoinPath(home_, "hooks"); }
std::string CopilotPaths::DravHooksJson() const { return JoinPathParts(home_, {"hooks", "drav.json"}); }
bool CopilotPaths::HasVsCodeSignIn() const { return IsExistingPath(JoinPath(home_, "ide")); }

bool CopilotPaths::HasUserData() const {
  for (std::string_view folder : {"logs", "ide", "session-state", "history-session-state"}) {
    if (IsExistingDirectory(JoinPath(home_, folder))) return true;
  }
  return IsExistingPath(JoinPath(home_, "config.json"));
}

bool CopilotPaths::IsVsCodeLocalTranscript(std::string_view path) {
  return !EqualsIgnoreAsciiCase(FileNamePart(path), "events.jsonl");
}

std::optional<std::string> CopilotPaths::ChatSessionLogFor(std::string_view transcript_path) {
  namespace fs = std::filesystem;
  const fs::path transcript{std::string(transcript_path)};
  const fs::path p = transcript.parent_path();
  const fs::path q = p.parent_path();
  const fs::path w = q.parent_path();
  // The parent of a root is the root itself and that of a bare name is empty, so a path with too
  // few folders above the file is refused here.
  if (p.empty() || q.empty() || w.empty() || p == q || q == w) return std::nullopt;
  if (!EqualsIgnoreAsciiCase(p.filename().string(), "transcripts")) return std::nullopt;
  if (!EqualsIgnoreAsciiCase(q.filename().string(), "GitHub.copilot-chat")) return std::nullopt;
  // Just the workspace folder has to exist; the log whose path is returned may not.
  if (!IsExistingPath(w.string())) return std::nullopt;
  return (w / "chatSessions" / transcript.filename()).string();
}

}  // namespace drav
