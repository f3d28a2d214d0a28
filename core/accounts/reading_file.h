#pragma once

// The usage reading of one account as its file "readings/<id>.json" holds
// it: the reading itself, the sessions that contributed to it (carried
// through unchanged) and the production times of the refresh observations
// merged into it. Written compact, every null written.

#include <optional>
#include <string>
#include <vector>

#include "core/contracts/accounts_snapshot.h"
#include "core/json/json.h"

namespace drav {

struct ReadingSession {
  std::string session_id;
  std::optional<int64_t> api_duration_ms;

  bool operator==(const ReadingSession&) const = default;
  using R = ReadingSession;
  static constexpr auto kJson = json::Record("ReadingSession", json::Member("session_id", &R::session_id),
                                             json::Member("api_duration_ms", &R::api_duration_ms));
};

struct ReadingFile {
  // Oldest first; the refresh keeps the last kRefreshOriginsKept.
  static constexpr size_t kRefreshOriginsKept = 16;

  AccountReadingDto reading;
  // None (absent or null in the file) makes a file unusable.
  std::optional<std::vector<ReadingSession>> sessions;
  std::optional<std::vector<json::DateTimeOffset>> refresh_origins;

  bool operator==(const ReadingFile&) const = default;
  // The file a missing, unusable or outdated file reads as.
  static ReadingFile Empty(int64_t generation);

  using R = ReadingFile;
  static constexpr auto kJson =
      json::Record("ReadingFile", json::Member("reading", &R::reading), json::Member("sessions", &R::sessions),
                   json::Member("refresh_origins", &R::refresh_origins));
};

}  // namespace drav
