/*
 * Joins fixed names onto the Gemini home, and takes a transcript path apart to find its root and
 * conversation id. The transcript functions are static and work from the path alone, so the root
 * they return need not match the Root of an AntigravityPaths object.
 */
#include "core/harness/antigravity/antigravity_paths.h"

#include <filesystem>

#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"

namespace drav {

AntigravityPaths::AntigravityPaths(const GeminiPaths& gemini)
    : gemini_home_(gemini.Home()), root_(JoinPath(gemini.Home(), "antigravity")) {}

std::string AntigravityPaths::GuiConfigRoot() const { return JoinPath(gemini_home_, "config"); }
std::string AntigravityPaths::PluginDir() const { return JoinPathParts(gemini_home_, {"config", "plugins", "drav"}); }
std::string AntigravityPaths::McpConfigJson() const {
  return JoinPathParts(gemini_home_, {"config", "mcp_config.json"});
}
std::string AntigravityPaths::CliConfigRoot() const { return JoinPath(gemini_home_, "antigravity-cli"); }
std::string AntigravityPaths::CliSettingsJson() const { return JoinPathParts(CliConfigRoot(), {"settings.json"}); }
std::string AntigravityPaths::GlobalHooksJson() const { return JoinPath(PluginDir(), "hooks.json"); }
// The config directory is not looked at, so a plug-in folder there does not count as user data.
bool AntigravityPaths::HasUserData() const { return IsExistingPath(root_) || IsExistingPath(CliConfigRoot()); }

std::optional<AntigravityPaths::TranscriptRoot> AntigravityPaths::RootAndIdFromTranscript(
    std::string_view transcript_path) {
  namespace fs = std::filesystem;
  const fs::path transcript{std::string(transcript_path)};
  if (transcript.filename() != "transcript_full.jsonl") return std::nullopt;
  // For /g/brain/abc/.system_generated/logs/transcript_full.jsonl these steps give conversation
  // /g/brain/abc and root /g.
  const fs::path logs = transcript.parent_path();
  const fs::path system_generated = logs.parent_path();
  const fs::path conversation = system_generated.parent_path();
  const fs::path brain = conversation.parent_path();
  const fs::path root = brain.parent_path();
  if (logs.filename() != "logs" || system_generated.filename() != ".system_generated" || brain.filename() != "brain") {
    return std::nullopt;
  }
  const std::string id = conversation.filename().string();
  // A relative path that starts at "brain" leaves the root empty and is refused.
  if (id.empty() || root.empty()) return std::nullopt;
  // The transcript file itself is not tested, so its path can be resolved before it is written.
  if (!IsExistingPath(conversation.string()) || !IsExistingPath(brain.string()) || !IsExistingPath(root.string()))
    return std::nullopt;
  return TranscriptRoot{root.string(), id};
}

std::optional<std::string> AntigravityPaths::ConversationDbFromTranscript(std::string_view transcript_path) {
  std::optional<TranscriptRoot> found = RootAndIdFromTranscript(transcript_path);
  if (!found) return std::nullopt;
  // The database is named without checking that it exists.
  return JoinPathParts(found->root, {"conversations", found->conversation_id + ".db"});
}

}  // namespace drav
