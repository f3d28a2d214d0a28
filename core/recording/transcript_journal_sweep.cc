/*
 * Deletes transcript journals whose last write is older than the keeping time and that no live
 * agent or agent record still claims. A pass lists the directory and checks the files one after
 * another, each under its path lock, so it does not delete a file while a journal is opening or
 * appending to it. Trouble with one file does not stop the pass.
 */
#include "core/recording/transcript_journal_sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs/shared_read.h"
#include "core/fs/path_text.h"
#include "core/recording/spool_partition.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kLogEnumerationFailed{1201001, LogLevel::kWarning, "LogJournalSweepEnumerationFailed",
                                           "Transcript journal sweep: enumeration failed: {Error}"};
constexpr LogMessage kLogSkipped{1201002, LogLevel::kWarning, "LogJournalSweepSkipped",
                                 "Transcript journal sweep: skipped {Path}: {Error}"};
constexpr std::string_view kJournalSuffix = ".jsonl";

}  // namespace

TranscriptJournalSweep::TranscriptJournalSweep(std::string state_directory, const Clock& clock, Logger logger,
                                               const ILiveJournalStems& live, JournalPathLocks& locks)
    : state_directory_(std::move(state_directory)),
      clock_(clock),
      logger_(std::move(logger)),
      live_(live),
      locks_(locks) {}

// Waits before each pass, so the first one runs a full interval after the start.
asio::awaitable<void> TranscriptJournalSweep::RunAsync(CancelToken stopping) {
  while (co_await clock_.Wait(kInterval, stopping)) co_await RunOnceAsync(stopping);
}

asio::awaitable<void> TranscriptJournalSweep::RunOnceAsync(CancelToken cancel) {
  // A pass requested while another is running returns at once and counts as neither started nor
  // finished.
  if (running_.exchange(true)) co_return;
  ++started_;
  // The destructor runs on each early co_return as well; a running_ left true would turn away all
  // later passes.
  struct Done {
    TranscriptJournalSweep* sweep;
    ~Done() {
      ++sweep->finished_;
      sweep->running_ = false;
    }
  } done{this};
  const std::string directory = JoinPath(state_directory_, "transcripts");
  if (!IsExistingDirectory(directory)) co_return;
  const auto cutoff = clock_.UtcNow() - kKeepFor;
  Result<std::vector<std::string>> names = SpoolFiles::List(directory, "*.jsonl");
  if (!names) {
    logger_.Log(kLogEnumerationFailed, names.error().message);
    co_return;
  }
  for (const std::string& name : *names) {
    if (cancel.IsCancelled()) co_return;
    co_await SweepFileAsync(JoinPath(directory, name), cutoff, cancel);
  }
}

asio::awaitable<void> TranscriptJournalSweep::SweepFileAsync(const std::string& path,
                                                             std::chrono::system_clock::time_point cutoff,
                                                             CancelToken cancel) {
  // The lease lasts until this function returns, covering both the checks and the deletion. A file
  // whose lock is not granted is left for a later pass.
  Result<std::optional<JournalPathLocks::Lease>> lease = co_await locks_.AcquireAsync(path, kLockWait, cancel);
  if (!lease || !*lease) co_return;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) logger_.Log(kLogSkipped, path, Error::FromErrno(errno, "Cannot examine", path).message);
    co_return;
  }
  const auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  if (written >= cutoff) co_return;
  const std::string name(FileNamePart(path));
  // "abc.jsonl" gives "abc". The listing pattern ensures the suffix, so the subtraction cannot
  // wrap around.
  const std::string stem = name.substr(0, name.size() - kJournalSuffix.size());
  if (live_.IsLiveJournalStem(stem)) co_return;
  // An agent's record on disk keeps its journal, however old, even when the stem is not live.
  const std::string record = JoinPath(JoinPath(state_directory_, "agents"), stem + ".json");
  if (::access(record.c_str(), F_OK) == 0) co_return;
  if (Result<void> deleted = SpoolFiles::Delete(path); !deleted) logger_.Log(kLogSkipped, path, deleted.error().message);
}

}  // namespace drav
