#pragma once

// Finding a Codex agent's rollout (its session transcript) after the spawn:
// by its session id when that is known, else as the rollout of its working
// directory that Codex began closest to the spawn. Rollouts live in
// sessions/YYYY/MM/DD/rollout-YYYY-MM-DDThh-mm-ss-<uuid>.jsonl; the scan
// starts at the local calendar day before the spawn, so a spawn just after
// midnight still finds yesterday's directory.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/harness/codex/codex_paths.h"

namespace drav {

class CodexSessionRolloutLocator {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  enum class Match { kMatch = 0, kMismatch = 1, kUndecided = 2 };

  static constexpr size_t kMaxLines = 50;
  static constexpr std::chrono::seconds kNewEnoughSlack{5};

  // The rollout whose name carries the session id (any GUID notation);
  // none for a missing or non-GUID id, a missing directory or a listing
  // error.
  static std::optional<CodexRollout> TryLocateSession(const std::string& sessions, std::string_view session_id);
  // The rollout of `cwd` begun no earlier than 5 s before the spawn, one
  // begun after the spawn preferred, else the nearest. Rollouts that can
  // never win (no id, too old, another directory, a subagent's) go into
  // `rejected` and are skipped by later polls; one whose first lines name
  // no directory yet is read again next time. A listing error reaches the
  // caller.
  static Result<std::optional<CodexRollout>> TryLocateWinner(const std::string& sessions, const std::string& cwd,
                                                             TimePoint spawn, std::set<std::string>* rejected);

  // Both instants are UTC time points.
  static bool IsNewEnough(TimePoint created, TimePoint spawn);
  // One not before the spawn beats one before it; else the strictly nearer.
  static bool IsCloserToSpawn(TimePoint candidate, TimePoint winner, TimePoint spawn);
  static Match MatchRollout(const std::vector<std::string>& lines, std::string_view cwd);
  // The local time in the name, as a UTC instant.
  static std::optional<TimePoint> TryParseCreationFromFileName(std::string_view path);
  // Up to the first 50 lines, a UTF-8 byte-order mark dropped; empty when
  // the file cannot be read.
  static std::optional<std::vector<std::string>> ReadFirstLines(const std::string& path);
};

}  // namespace drav
