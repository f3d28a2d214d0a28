#pragma once

// The Copilot CLI's workspace.yaml beside a session's events.jsonl, read by
// the few rules that file uses: "key: value" lines, single- and
// double-quoted scalars, literal (|) and folded (>) block scalars. Not a
// general YAML reader: its quoting and folding are the file's own, and a key
// met again replaces the earlier value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/values.h"

namespace drav {

struct CopilotWorkspaceYaml {
  // "cwd", else "git_root".
  std::optional<std::string> cwd;
  std::optional<std::string> name;
  // "user_named" is exactly "true".
  bool user_named = false;
  std::optional<json::DateTimeOffset> created_at;
  std::optional<json::DateTimeOffset> updated_at;
  std::optional<std::string> repository;
  std::optional<std::string> branch;

  bool operator==(const CopilotWorkspaceYaml&) const = default;

  // None when the file is missing or cannot be read.
  static std::optional<CopilotWorkspaceYaml> TryRead(const std::string& path);
  // The same over the file's lines.
  static CopilotWorkspaceYaml Parse(const std::vector<std::string>& lines);

  static std::string Unquote(std::string_view text);
  // The block whose header (">" or "|", maybe with an indentation digit)
  // ends lines[index]; `index` ends on the block's last line.
  static std::string BlockScalar(const std::vector<std::string>& lines, size_t& index, std::string_view header);
  static std::string Folded(const std::vector<std::string>& lines);
  // A date and time, maybe with an offset (none: local time).
  static std::optional<json::DateTimeOffset> ParseTimestamp(std::string_view text);
};

}  // namespace drav
