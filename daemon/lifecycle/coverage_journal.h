#pragma once

// The coverage journal, "coverage.json" in the daemon's state directory:
// folds every boot into one promise, that no agent process survived an
// earlier run of this daemon unrecorded. The promise holds only while every
// boot continued cleanly from the one before; any doubt makes it false, and
// once false it stays false.

#include <optional>
#include <string>
#include <utility>

#include "core/async/clock.h"
#include "core/json/json.h"
#include "core/logging/log.h"

namespace drav {

struct CoverageJournalRecord {
  bool initialized = false;
  std::optional<std::string> instance_id;
  bool cumulative_covered = false;

  bool operator==(const CoverageJournalRecord&) const = default;
  static constexpr auto kJson = json::Record(
      "CoverageJournal", json::Member("initialized", &CoverageJournalRecord::initialized),
      json::Member("instance_id", &CoverageJournalRecord::instance_id),
      json::Member("cumulative_covered", &CoverageJournalRecord::cumulative_covered));
};

class CoverageJournal {
 public:
  static constexpr const char* kFileName = "coverage.json";

  // `clock` (for the name of a file moved aside) must outlive this.
  CoverageJournal(std::string state_directory, const Clock& clock, Logger logger);

  // Whether this boot may advertise that no agent survived unrecorded, and
  // the journal folded with it. Every failure answers false. Linux does not
  // end a daemon's agents with it, so `platform_covers` is false there.
  bool RecordBoot(const std::string& instance_id, const std::optional<std::string>& prior_instance_id,
                  bool prior_lock_indeterminate, bool platform_covers);
  // (readable, journal)
  std::pair<bool, CoverageJournalRecord> ReadJournal() const;
  Result<void> WriteJournalAtomic(const CoverageJournalRecord& journal) const;
  const std::string& Path() const { return path_; }

 private:
  std::string state_directory_;
  std::string path_;
  const Clock& clock_;
  Logger logger_;
};

}  // namespace drav
