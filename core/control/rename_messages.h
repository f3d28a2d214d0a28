#pragma once

// Renaming the session a hosted agent records to.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace drav {

struct SessionRenameDto {
  std::optional<std::string> agent_id;
  std::optional<std::string> title;
  // Compared with the "sub" claim of the daemon's own token, which is read
  // without verification: a consistency check, never authentication.
  std::optional<std::string> expected_user_subject;

  bool operator==(const SessionRenameDto&) const = default;
  static constexpr auto kJson = json::Record(
      "SessionRenameDto", json::Member("agent_id", &SessionRenameDto::agent_id),
      json::Member("title", &SessionRenameDto::title),
      json::Member("expected_user_subject", &SessionRenameDto::expected_user_subject));
};

struct SessionRenameAckDto {
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<std::string> title;

  bool operator==(const SessionRenameAckDto&) const = default;
  static constexpr auto kJson = json::Record(
      "SessionRenameAckDto", json::Member("ok", &SessionRenameAckDto::ok),
      json::Member("reason", &SessionRenameAckDto::reason), json::Member("title", &SessionRenameAckDto::title));
};

struct RenameWire {
  // In UTF-16 code units, as the server counts them.
  static constexpr size_t kMaxTitleUnits = 120;

  // Trimmed of Unicode white space, then cut to 120 UTF-16 units (119 when
  // the cut would split a surrogate pair); none when nothing is left.
  static std::optional<std::string> NormalizeTitle(const std::optional<std::string>& title);
};

}  // namespace drav
