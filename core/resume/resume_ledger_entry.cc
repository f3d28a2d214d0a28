/*
 * Holds the entry's JSON instantiation and the two thin conversions, which share the same context
 * options for writing and reading.
 */
#include "core/resume/resume_ledger_entry.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(ResumeLedgerEntry)

namespace drav {

Result<std::string> WriteResumeLedgerEntry(const ResumeLedgerEntry& entry) {
  return json::Write(entry, json::ContextOptions());
}

Result<ResumeLedgerEntry> ReadResumeLedgerEntry(std::string_view text) {
  return json::Read<ResumeLedgerEntry>(text, json::ContextOptions());
}

}  // namespace drav
