#pragma once

// The daemon's own transcript of a hosted agent whose runtime writes none
// (ACP and the other structured runtimes): "<state>/transcripts/<stem>.jsonl",
// one AcpEventEnvelope per line, sealed with its checksum
// (journal_line_checksum.h), appended by one writer task per journal.
// The runtime's output path only queues (4,096 envelopes at most, never
// waiting); what could not be queued is counted and written as a
// "system_note" gap note in the same append as the next envelope that got
// through, or at the end. Every append is one synced write under the path's
// lock, done on the worker pool, so a line is durable once written and the
// file is never held open between writes. Loop-only.
//
//   auto journal = TranscriptJournal::ForAgent(services, state, stem);
//   if (co_await journal->OpenAsync(cwd, model)) ...   // waits up to 2 s
//   journal->Record(envelope);                         // never blocks
//   co_await journal->CompleteAsync();                 // within 2 s

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/async/event.h"
#include "core/base/error.h"
#include "core/contracts/relay_records.h"
#include "core/logging/log.h"
#include "core/recording/discardable_journal.h"
#include "core/recording/journal_path_locks.h"

namespace drav {

// One queued envelope and the number of envelopes lost just before it.
struct JournalItem {
  AcpEventEnvelope envelope;
  uint32_t gap_before = 0;
  bool operator==(const JournalItem&) const = default;
  // "JournalItem { Envelope = <kind> #<seq>, GapBefore = <n> }"
  std::string ToString() const;
};

// Writes a block of bytes at the end of an existing journal file.
class IJournalAppender {
 public:
  virtual ~IJournalAppender() = default;
  // Runs on the worker pool.
  virtual Result<void> Append(const std::string& path, std::string_view bytes) const = 0;
};

// AppendToFile: never creates the file, one write, synced to the disk.
class FileJournalAppender final : public IJournalAppender {
 public:
  Result<void> Append(const std::string& path, std::string_view bytes) const override;
};

// What every journal of the daemon shares. The clock, the locks and the
// appender must outlive every journal's writer.
struct JournalServices {
  boost::asio::any_io_executor executor;
  const Clock& clock;
  Logger logger;
  // The process's one table: journals, the failed-launch discard and the
  // sweep of one path exclude each other.
  JournalPathLocks& locks;
  const IJournalAppender& appender;
};

class TranscriptJournal final : public IDiscardableJournal {
 public:
  static constexpr size_t kQueueCapacity = 4096;
  static constexpr std::chrono::seconds kCompletionWait{2};
  static constexpr std::chrono::seconds kLockWait{2};
  static constexpr std::string_view kDirectoryName = "transcripts";

  struct Options {
    // How long CompleteAsync waits for the writer.
    std::chrono::nanoseconds completion_wait = kCompletionWait;
    // When given, the writer writes nothing before it is set.
    std::shared_ptr<Event> start_gate;
  };

  TranscriptJournal(JournalServices services, std::string path, Options options);
  // Stops the writer at once (Dispose).
  ~TranscriptJournal() override;
  TranscriptJournal(const TranscriptJournal&) = delete;
  TranscriptJournal& operator=(const TranscriptJournal&) = delete;

  // "<state_directory>/transcripts/<agent_file_stem>.jsonl"; the stem is the
  // agent's file-name stem (the digest of its id).
  static std::shared_ptr<TranscriptJournal> ForAgent(JournalServices services, std::string_view state_directory,
                                                     std::string_view agent_file_stem,
                                                     std::chrono::nanoseconds completion_wait = kCompletionWait);

  std::string Path() const override;
  bool IsOpen() const override;
  bool CreatedItsFile() const override { return CreatedFile(); }
  bool CreatedFile() const;
  uint32_t PendingGap() const;

  // Creates the directory (0700) and the file (0600) when missing, appends a
  // "session_started" envelope and starts the writer. False when the path
  // lock was not granted within 2 s or the file could not be written: the
  // session is then not journaled. A file left ending inside a line (a
  // writer that died mid-append) gets a line feed first, so that the torn
  // line stays a line of its own.
  boost::asio::awaitable<bool> OpenAsync(std::optional<std::string> cwd, std::optional<std::string> model);

  // Queues one envelope; never waits and never fails. Ignored before a
  // successful open, after the writer failed or was abandoned, and for an
  // ephemeral envelope.
  void Record(AcpEventEnvelope envelope);

  // Only the first of CompleteAsync and Dispose acts; a later call answers
  // the first's result (false after Dispose).
  boost::asio::awaitable<bool> CompleteAsync() override;
  void Dispose();

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace drav
