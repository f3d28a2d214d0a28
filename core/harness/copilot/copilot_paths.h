#pragma once

// Where the Copilot CLI keeps its files (COPILOT_HOME unless empty, else
// <home>/.copilot), and where VS Code's Copilot Chat keeps its workspace
// storage: under the XDG configuration base on Linux, "Code" before
// "Code - Insiders".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drav {

class CopilotPaths {
 public:
  CopilotPaths(std::string_view home, const std::optional<std::string>& copilot_home,
               const std::optional<std::string>& xdg_config_home);

  const std::string& Home() const { return home_; }
  std::string HooksDir() const;
  // hooks/drav.json: our own hooks file.
  std::string DravHooksJson() const;
  const std::vector<std::string>& VsCodeWorkspaceStorageDirs() const { return storage_dirs_; }
  // Copilot Chat's global storage in VS Code, in the same order.
  const std::vector<std::string>& VsCodeCopilotChatStorageDirs() const { return chat_storage_dirs_; }
  // The folder VS Code's sign-in leaves: Home/ide.
  bool HasVsCodeSignIn() const;
  // Home/logs, ide, session-state or history-session-state is a folder, or
  // Home/config.json exists.
  bool HasUserData() const;

  // Any transcript but a Copilot CLI session's "events.jsonl" (any case) is
  // a VS Code local chat transcript.
  static bool IsVsCodeLocalTranscript(std::string_view path);
  // <ws>/GitHub.copilot-chat/transcripts/<name> -> <ws>/chatSessions/<name>
  // when <ws> exists; none otherwise.
  static std::optional<std::string> ChatSessionLogFor(std::string_view transcript_path);

  bool operator==(const CopilotPaths&) const = default;

 private:
  std::string home_;
  std::vector<std::string> storage_dirs_;
  std::vector<std::string> chat_storage_dirs_;
};

}  // namespace drav
