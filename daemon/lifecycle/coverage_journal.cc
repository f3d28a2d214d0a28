#include "daemon/lifecycle/coverage_journal.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/move_aside.h"
#include "core/fs/shared_read.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/json/codec.h"
#include "core/logging/journal_load_report.h"

DRAV_JSON_INSTANTIATE(CoverageJournalRecord)

namespace drav {

namespace {

constexpr size_t kMaxJournalBytes = 64 * 1024;

constexpr LogMessage kLogFoldFailed{1114001, LogLevel::kWarning, "LogCoverageFoldFailed",
                                    "CoverageJournal: fold/persist failed — advertising "
                                    "RecordlessSurvivorsImpossible=false (fail-closed): {Error}"};

}  // namespace

CoverageJournal::CoverageJournal(std::string state_directory, const Clock& clock, Logger logger)
    : state_directory_(std::move(state_directory)),
      path_(JoinPath(state_directory_, kFileName)),
      clock_(clock),
      logger_(std::move(logger)) {}

std::pair<bool, CoverageJournalRecord> CoverageJournal::ReadJournal() const {
  Result<std::string> text = SharedFileText::ReadAllTextShared(path_, kMaxJournalBytes, /*follow_links=*/false);
  if (!text) return {false, {}};
  Result<CoverageJournalRecord> journal = json::Read<CoverageJournalRecord>(*text);
  // Every journal written says it was; a document that reads but does not
  // (null, {}, another record) is no journal, and is never written over.
  if (!journal || !journal->initialized) return {false, {}};
  return {true, std::move(*journal)};
}

Result<void> CoverageJournal::WriteJournalAtomic(const CoverageJournalRecord& journal) const {
  if (Result<void> made = OwnerOnlyDirectory::Ensure(state_directory_); !made) return made.error();
  Result<std::string> text = json::Write(journal);
  if (!text) return text.error();
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  return WriteFileAtomic(path_, *text, options);
}

bool CoverageJournal::RecordBoot(const std::string& instance_id, const std::optional<std::string>& prior_instance_id,
                                 bool prior_lock_indeterminate, bool platform_covers) {
  bool covered = false;
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      logger_.Log(kLogFoldFailed, Error::FromErrno(errno, "Cannot examine", path_).message);
      return false;
    }
    covered = !prior_instance_id && !prior_lock_indeterminate && platform_covers;
  } else {
    auto [readable, journal] = ReadJournal();
    covered = readable && journal.initialized && prior_instance_id && journal.instance_id == *prior_instance_id &&
              journal.cumulative_covered && platform_covers;
    if (!readable) {
      JournalLoadReport dropped;
      dropped.Drop(static_cast<size_t>(info.st_size), "it does not read as a coverage journal");
      // Its bytes stay for a person to look at; the fold starts afresh.
      Result<std::string> aside = MoveAside(path_, clock_.UtcNow());
      if (aside) dropped.set_aside = *aside;
      LogJournalLoad(logger_, path_, dropped);
      if (!aside) {
        logger_.Log(kLogFoldFailed, aside.error().message);
        return false;
      }
    }
  }
  if (Result<void> written = WriteJournalAtomic({true, instance_id, covered}); !written) {
    logger_.Log(kLogFoldFailed, written.error().message);
    return false;
  }
  return covered;
}

}  // namespace drav
