#pragma once

// The latest hand-off outcome of each source session, kept in
// "handoff-outcomes.json" in the daemon's state directory so that the
// command-line tool can ask how a takeover went after it disconnected or the
// daemon restarted. Thread-safe; nothing is read before the first use.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/contracts/startup_candidate_records.h"
#include "core/logging/log.h"

namespace drav {

class HandoffOutcomeStore {
 public:
  static constexpr size_t kMaxEntries = 200;

  HandoffOutcomeStore(std::string state_directory, const Clock& clock, Logger logger);

  // Stores or replaces the session's outcome as the newest entry. The error
  // is a failed save; the entry is kept in memory all the same.
  Result<void> Put(std::string_view session_id, HandoffOutcomeDto outcome);
  std::optional<HandoffOutcomeDto> Get(std::string_view session_id);

  const std::string& Path() const { return path_; }

 private:
  std::vector<HandoffOutcomeEntry>& LoadLocked();

  std::string directory_;
  std::string path_;
  const Clock& clock_;
  Logger logger_;
  std::mutex mutex_;
  std::optional<std::vector<HandoffOutcomeEntry>> entries_;
};

}  // namespace drav
