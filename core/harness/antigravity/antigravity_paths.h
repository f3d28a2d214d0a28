#pragma once

// Where Antigravity keeps its files: inside the Gemini home (so
// GEMINI_CLI_HOME moves it too), and how a conversation's transcript names
// its root and its database.

#include <optional>
#include <string>
#include <string_view>

#include "core/harness/gemini/gemini_paths.h"

namespace drav {

class AntigravityPaths {
 public:
  explicit AntigravityPaths(const GeminiPaths& gemini);

  // G/antigravity
  const std::string& Root() const { return root_; }
  // G/config
  std::string GuiConfigRoot() const;
  // G/config/plugins/drav
  std::string PluginDir() const;
  std::string McpConfigJson() const;
  // G/antigravity-cli
  std::string CliConfigRoot() const;
  std::string CliSettingsJson() const;
  // G/config/plugins/drav/hooks.json: our plug-in's hooks.
  std::string GlobalHooksJson() const;
  bool HasUserData() const;

  struct TranscriptRoot {
    std::string root;
    std::string conversation_id;
  };
  // <root>/brain/<id>/.system_generated/logs/transcript_full.jsonl, names
  // compared exactly; none for any other shape.
  static std::optional<TranscriptRoot> RootAndIdFromTranscript(std::string_view transcript_path);
  // <root>/conversations/<id>.db of such a transcript.
  static std::optional<std::string> ConversationDbFromTranscript(std::string_view transcript_path);

  bool operator==(const AntigravityPaths&) const = default;

 private:
  std::string gemini_home_;
  std::string root_;
};

}  // namespace drav
