/*
 * Derives Claude Code's paths as text from the home and the configuration directory that the
 * constructor settles once. Whether that directory came from an override also matters later,
 * because it decides where .claude.json lies.
 */
#include "core/harness/claude/claude_paths.h"

#include <filesystem>
#include <system_error>

#include "core/base/unicode_space.h"
#include "core/fs/path_text.h"
#include "core/harness/vendor_process.h"

namespace drav {

namespace fs = std::filesystem;

ClaudePaths::ClaudePaths(std::string home, const std::optional<std::string>& config_dir_override)
    : home_(std::move(home)) {
  overridden_ = config_dir_override && !IsBlankText(*config_dir_override);
  config_dir_ = overridden_ ? *config_dir_override : JoinPath(home_, ".claude");
}

ClaudePaths ClaudePaths::OfAccount(const std::string& home, const std::string& account_directory) {
  // The default directory must not be passed on as an override. For home /home/ann that would move
  // .claude.json from /home/ann/.claude.json to /home/ann/.claude/.claude.json.
  ClaudePaths default_layout(home, std::nullopt);
  if (AccountDirectory::Same(account_directory, default_layout.ConfigDir())) return default_layout;
  return ClaudePaths(home, account_directory);
}

std::string ClaudePaths::SkillsDir() const { return JoinPath(JoinPath(home_, ".claude"), "skills"); }

std::string ClaudePaths::ClaudeJson() const { return JoinPath(overridden_ ? config_dir_ : home_, ".claude.json"); }

std::string ClaudePaths::UserSettings() const { return JoinPath(config_dir_, "settings.json"); }

bool ClaudePaths::HasUserData() const {
  static constexpr std::string_view kFiles[] = {"history.jsonl", "stats-cache.json"};
  static constexpr std::string_view kDirectories[] = {"file-history", "session-env", "shell-snapshots", "todos",
                                                      "statsig"};
  // Takes the place of exceptions and is not read: a name that cannot be examined counts as absent
  // and the next is tried.
  std::error_code error;
  for (std::string_view name : kFiles) {
    if (fs::is_regular_file(JoinPath(config_dir_, name), error)) return true;
  }
  for (std::string_view name : kDirectories) {
    if (fs::is_directory(JoinPath(config_dir_, name), error)) return true;
  }
  return false;
}

std::string ClaudePaths::Projects(std::string_view config_dir) { return JoinPath(config_dir, "projects"); }

// The mapping cannot be reversed: "/a/b.c" and "/a/b/c" both give "-a-b-c", so two working
// directories can share one project directory.
std::string ClaudePaths::PathToHash(std::string_view path) {
  std::string hash(path);
  for (char& c : hash) {
    if (c == '/' || c == '.' || c == ':') c = '-';
  }
  return hash;
}

std::string ClaudePaths::ProjectDir(std::string_view config_dir, std::string_view working_directory) {
  return JoinPath(Projects(config_dir), PathToHash(working_directory));
}

}  // namespace drav
