#pragma once

// Two questions answered by reading a whole Claude Code transcript file
// beside the Claude Code that is still writing it, without projecting it:
// the title Claude Code gave the session, and whether the transcript ends
// reporting background work stopped after the agent's last reply. Neither
// fails: an unreadable file answers none or false.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"

namespace drav {

struct ClaudeTitle {
  std::string title;
  // The person set the title.
  bool is_rename = false;
  // When the person's title was set, as far as the transcript tells.
  std::optional<json::DateTimeOffset> changed_at;
  bool operator==(const ClaudeTitle&) const = default;
  // "ClaudeTitle { Title = …, IsRename = True, ChangedAt = … }".
  std::string ToString() const;
};

struct ClaudeNativeTitle {
  // The person's latest title (a repeat of the current one changes
  // nothing), else the latest AI title, else the latest summary.
  static std::optional<ClaudeTitle> TryExtractWithKind(const std::string& path);
  // The last valid top-level "timestamp" of a JSON object line, in UTC;
  // nested ones are not looked at.
  static std::optional<json::DateTimeOffset> TopLevelTimestamp(std::string_view line);
};

struct ClaudeLostWork {
  // A stopped-task notice after the last assistant line of the file's last
  // 256 KiB.
  static bool IsReported(const std::string& path);
  static bool IsTurn(std::string_view line);
  static bool IsNotice(std::string_view line);
};

}  // namespace drav
