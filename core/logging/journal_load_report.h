#pragma once

// What a journal's loader left out, as LevelDB's log reader reports
// corruption: how many records and bytes, and why the first of them did not
// load. Every loader fills one and logs it in one line, so that a damaged
// journal never shrinks silently.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/logging/log.h"

namespace drav {

struct JournalLoadReport {
  size_t dropped_records = 0;
  size_t dropped_bytes = 0;
  // Why the first dropped record did not load.
  std::string first_reason;
  // Where the journal's bytes were moved when none of it could be used.
  std::optional<std::string> set_aside;

  // One record of `bytes` bytes left out.
  void Drop(size_t bytes, std::string_view reason);
  bool Dropped() const { return dropped_records > 0; }
  bool operator==(const JournalLoadReport&) const = default;
};

// Writes one warning for `journal` when anything was dropped (naming where
// it was set aside, if it was), nothing otherwise.
void LogJournalLoad(const Logger& logger, std::string_view journal, const JournalLoadReport& report);

}  // namespace drav
