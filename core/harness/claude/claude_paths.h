#pragma once

// Where Claude Code keeps its data for one person or one account: the
// configuration directory (CLAUDE_CONFIG_DIR, else <home>/.claude) and the
// files in it, and the transcript directory of a working directory.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

class ClaudePaths {
 public:
  // A blank `config_dir_override` counts as absent.
  ClaudePaths(std::string home, const std::optional<std::string>& config_dir_override);
  // The layout of one account's directory: the default one when the
  // directory is <home>/.claude.
  static ClaudePaths OfAccount(const std::string& home, const std::string& account_directory);

  const std::string& ConfigDir() const { return config_dir_; }
  // <home>/.claude/skills, whatever the override.
  std::string SkillsDir() const;
  // .claude.json in the override directory when there is one, else in the
  // home.
  std::string ClaudeJson() const;
  std::string Projects() const { return Projects(config_dir_); }
  std::string UserSettings() const;
  // The configuration directory shows that Claude Code was used here.
  bool HasUserData() const;
  std::string ProjectDir(std::string_view working_directory) const { return ProjectDir(config_dir_, working_directory); }

  // The projects directory of a configuration directory.
  static std::string Projects(std::string_view config_dir);
  // "/Users/ann/my.repo" -> "-Users-ann-my-repo": every "/", "." and ":"
  // becomes "-"; nothing else changes, and nothing is checked on disk.
  static std::string PathToHash(std::string_view path);
  // The project directory of a working directory (whether it exists or not).
  static std::string ProjectDir(std::string_view config_dir, std::string_view working_directory);

  bool operator==(const ClaudePaths&) const = default;

 private:
  std::string home_;
  std::string config_dir_;
  bool overridden_ = false;
};

}  // namespace drav
