// The table of each vendor's migration of its old resume entries: one row a
// harness, in harness order, so that a vendor without its row does not
// compile.

#include "daemon/vendors/vendor_tables/resume_entry_migrations.h"

#include <array>

#include "daemon/vendors/claude/claude_resume_entry.h"

namespace drav {
namespace {

std::optional<std::string> ClaudeTranscript(const ResumeLedgerEntry& entry, const ResumeEntryMigration::Homes& homes) {
  return ClaudeResumeEntry::FoundTranscript(entry, homes.home, homes.config_dir);
}

constexpr ResumeEntryMigration::FindTranscriptFn kNoMigration = nullptr;

struct MigrationRow {
  HarnessId harness;
  ResumeEntryMigration::FindTranscriptFn find_transcript;
};

constexpr std::array<MigrationRow, kHarnessCount> kMigrations{{
    {HarnessId::kClaude, &ClaudeTranscript},
    {HarnessId::kCodex, kNoMigration},
    {HarnessId::kCursor, kNoMigration},
    {HarnessId::kCopilot, kNoMigration},
    {HarnessId::kGemini, kNoMigration},
    {HarnessId::kKiro, kNoMigration},
    {HarnessId::kPi, kNoMigration},
    {HarnessId::kOpenCode, kNoMigration},
    {HarnessId::kAntigravity, kNoMigration},
    {HarnessId::kMistralVibe, kNoMigration},
    {HarnessId::kGrok, kNoMigration},
    {HarnessId::kMuse, kNoMigration},
}};

static_assert(RowsInHarnessOrder(kMigrations, &MigrationRow::harness),
              "one resume-entry migration row a harness, in harness order");

}  // namespace

ResumeEntryMigration::FindTranscriptFn ResumeEntryMigration::Of(HarnessId harness) {
  return kMigrations[static_cast<size_t>(harness)].find_transcript;
}

}  // namespace drav
