/*
 * Tallies the records a journal's loader leaves out and turns the tally into a single warning when
 * there were any.
 */
#include "core/logging/journal_load_report.h"

namespace drav {
namespace {

// Arguments are matched by position, not by name, so the calls in LogJournalLoad must keep the
// placeholders' order.
constexpr LogMessage kLogDropped{1190001, LogLevel::kWarning, "JournalRecordsDropped",
                                 "Journal {Path}: dropped {Records} record(s), {Bytes} byte(s): {Reason}"};
constexpr LogMessage kLogDroppedSetAside{
    1190002, LogLevel::kWarning, "JournalSetAside",
    "Journal {Path}: dropped {Records} record(s), {Bytes} byte(s): {Reason}; set it aside as {Aside}"};

}  // namespace

void JournalLoadReport::Drop(size_t bytes, std::string_view reason) {
  // The count is tested before it rises, so only the first call stores its reason.
  if (dropped_records++ == 0) first_reason = std::string(reason);
  dropped_bytes += bytes;
}

void LogJournalLoad(const Logger& logger, std::string_view journal, const JournalLoadReport& report) {
  if (!report.Dropped()) return;
  if (report.set_aside) {
    logger.Log(kLogDroppedSetAside, journal, report.dropped_records, report.dropped_bytes, report.first_reason,
               *report.set_aside);
  } else {
    logger.Log(kLogDropped, journal, report.dropped_records, report.dropped_bytes, report.first_reason);
  }
}

}  // namespace drav
