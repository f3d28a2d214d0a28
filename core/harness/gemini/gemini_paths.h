#pragma once

// Where the Gemini CLI keeps its files: <GEMINI_CLI_HOME or home>/.gemini.
// The variable replaces the home, not the folder. Nothing here touches the
// disk except HasUserData.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

class GeminiPaths {
 public:
  // A blank `gemini_cli_home` counts as absent.
  GeminiPaths(std::string_view home, const std::optional<std::string>& gemini_cli_home);

  const std::string& Home() const { return home_; }
  std::string SettingsJson() const;
  std::string ProjectsJson() const;
  std::string TmpDir() const;
  // Home exists and holds settings.json, projects.json or the tmp folder.
  bool HasUserData() const;

  bool operator==(const GeminiPaths&) const = default;

 private:
  std::string home_;
};

}  // namespace drav
