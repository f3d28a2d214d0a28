#pragma once

// What each vendor adds to a resume entry an older daemon wrote without its
// transcript's path: one row a harness (resume_entry_migrations.cc), a vendor
// whose entries always carried it saying so with none.

#include <optional>
#include <string>

#include "core/contracts/vendor_facts.h"
#include "core/resume/resume_ledger_entry.h"

namespace drav {

struct ResumeEntryMigration {
  // Where a vendor's transcripts are looked up: the person's home and the
  // vendor's default configuration directory.
  struct Homes {
    std::string home;
    std::string config_dir;
  };
  // The transcript path the entry was written without, when found.
  using FindTranscriptFn = std::optional<std::string> (*)(const ResumeLedgerEntry& entry, const Homes& homes);

  // The vendor's lookup; none for a vendor whose entries need none.
  static FindTranscriptFn Of(HarnessId harness);
};

}  // namespace drav
