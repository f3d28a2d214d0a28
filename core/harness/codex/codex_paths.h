#pragma once

// Where Codex keeps its files for one person or one account, and its dated
// tree of rollout (session transcript) files. Codex ids compare as 32
// lower-case hexadecimal digits without hyphens.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace drav {

struct CodexRollout {
  std::string session_id;
  std::string path;
  bool operator==(const CodexRollout&) const = default;
};

class CodexPaths {
 public:
  // A blank `codex_home` counts as absent (<home>/.codex); any other value,
  // relative or not, is kept as given.
  CodexPaths(const std::string& home, const std::optional<std::string>& codex_home);
  // The layout of one account's directory: rooted at it, or at <home>/.codex
  // when it is that one.
  static CodexPaths OfAccount(const std::string& home, const std::string& account_directory);

  const std::string& Root() const { return root_; }
  std::string Sessions() const;
  std::string UserHooksJson() const;
  std::string ConfigToml() const;
  std::string ModelsCache() const;
  std::string AuthJson() const;
  // This home shows that Codex was used here.
  bool HasUserData() const;

  // The absolute form of a directory path, "." and ".." folded.
  static std::string NormalizeProjectKey(std::string_view path);
  // The rollout files of sessions/<year>/<month>/<day>/, in listing order.
  // With `since`, years, months and days before it are passed over (lower
  // bounds only). A listing error reaches the caller.
  static Result<std::vector<CodexRollout>> Discover(const std::string& sessions,
                                                    std::optional<std::chrono::year_month_day> since);
  // The GUID at the end of "rollout-<time>-<guid>.jsonl" as 32 lower-case
  // hex digits.
  static std::optional<std::string> ExtractSessionIdFromFileName(std::string_view path);

  bool operator==(const CodexPaths&) const = default;

 private:
  std::string root_;
};

}  // namespace drav
