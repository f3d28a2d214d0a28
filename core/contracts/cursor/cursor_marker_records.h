#pragma once

// The content of a Cursor session's quarantine marker file: why the session
// was quarantined and when. A value: a marker file holding null is no marker.

#include <optional>
#include <string>

#include "core/json/json.h"

namespace drav {

struct CursorQuarantineMarker {
  std::optional<std::string> reason;
  json::DateTimeOffset quarantined_at;

  bool operator==(const CursorQuarantineMarker&) const = default;
  using R = CursorQuarantineMarker;
  static constexpr auto kJson = json::ValueRecord("CursorQuarantineMarker", json::Member("reason", &R::reason),
                                                  json::Member("quarantined_at", &R::quarantined_at));
};

}  // namespace drav
