#pragma once

// The checksum each transcript journal line carries, so that a reader tells
// the lines the daemon wrote from lines a crash tore or a disk changed. A
// sealed line is still one JSON object: its last member is
//   "checksum":"<16 lower-case hex digits>"
// the XXH3-64 (seed 0) of the line as it was before that member was added.
// Journals written before lines were sealed carry no checksum; their lines
// are read as they are, so that an older daemon's files stay readable.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/relay_records.h"
#include "core/logging/journal_load_report.h"
#include "core/logging/log.h"

namespace drav {

// `json`: one compact JSON object, no line feed. Answers it with the
// checksum as its last member; an object without members is answered as is.
std::string SealJournalLine(std::string_view json);

enum class JournalLineSeal {
  kVerified,  // carries a checksum that matches
  kUnsealed,  // carries none (an older daemon's line, or a torn one)
  kMismatch,  // carries one that does not match: the line was changed
};

struct CheckedJournalLine {
  JournalLineSeal seal = JournalLineSeal::kUnsealed;
  // The line without its checksum member (the line itself when unsealed).
  std::string body;
};
CheckedJournalLine CheckJournalLine(std::string_view line);

struct TranscriptJournalRead {
  std::vector<AcpEventEnvelope> envelopes;
  // The lines left out: a checksum that does not match, or (sealed or not)
  // no envelope, as a torn last line is.
  JournalLoadReport report;
};

// Every envelope of the journal at `path`, in file order. Each line left out
// is logged once through `logger` with the path and its line number (from 1)
// and counted in the report; the lines around it are still read.
Result<TranscriptJournalRead> ReadTranscriptJournal(const std::string& path, const Logger& logger);

}  // namespace drav
