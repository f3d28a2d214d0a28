#pragma once

// The on-disk outbox of transcript uploads for one server: one line per
// upload (a TranscriptBatch as JSON) in the session's live file
// "<key>.transcript.jsonl", frozen by a drain as "<key>.<pid>-<n>.transcript.
// draining" and posted later, oldest file first. A tail that can be neither
// sent nor spooled leaves a needs-import marker, reported once. The spool
// never talks to the server and takes no lock: one drain at a time runs
// under the drain lease.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/fs/atomic_write.h"
#include "core/logging/log.h"
#include "core/recording/spool_partition.h"

namespace drav {

enum class TranscriptAppendResult { kAppended = 0, kMarkedNeedsImport = 1, kIgnored = 2 };

// Takes one line of a failure that no caller hears of otherwise (a write
// that failed, as on a full disk): lines that will not reach the server, so
// a warning wherever it goes.
class ISpoolFailureSink {
 public:
  virtual ~ISpoolFailureSink() = default;
  virtual void WriteFailure(std::string_view line) = 0;
};

// Logs each failure line as a warning.
class LoggedSpoolFailures final : public ISpoolFailureSink {
 public:
  explicit LoggedSpoolFailures(Logger logger) : logger_(std::move(logger)) {}
  void WriteFailure(std::string_view line) override;

 private:
  Logger logger_;
};

class TranscriptSpool {
 public:
  static constexpr size_t kDefaultCapBytes = 8'388'608;

  using Post = std::function<boost::asio::awaitable<DrainOutcome>(std::string line)>;
  using StopTest = std::function<bool()>;
  // `clock` (for the markers' time stamps), `failures` and `writes` (every
  // marker and rewrite goes through them) must outlive this.
  TranscriptSpool(SpoolPartition partition, const Clock& clock, ISpoolFailureSink& failures, AtomicWriteCalls& writes,
                  size_t cap_bytes = kDefaultCapBytes);

  // The sink that writes each failure line to standard error.
  static ISpoolFailureSink& StandardErrorSink();

  const SpoolPartition& Partition() const { return partition_; }

  static std::string BuildTranscriptSpoolBatch(std::string session_id, std::optional<std::string> agent_id,
                                               std::optional<std::string> vendor, std::vector<std::string> lines,
                                               std::vector<int32_t> line_numbers,
                                               std::optional<std::vector<ObservedCommit>> observed_commits,
                                               bool more_follows, std::optional<std::string> transcript_path);
  static std::string NewDrainingTempName(std::string_view key);
  // The owner process of "<key>.p<pid>.needs-import"; none for other names.
  static std::optional<int64_t> OwnerOf(std::string_view path);

  std::optional<std::string> LivePathFor(std::string_view session_id) const;
  std::optional<std::string> MarkerPathFor(std::string_view session_id, std::optional<int64_t> owner) const;

  // Carriage returns and line feeds are removed from `line`. It is appended
  // only when the file, the line, its line feed and the reserve line (with
  // its own line feed) fit in the cap; else the needs-import marker says why.
  TranscriptAppendResult Append(std::string_view session_id, std::string_view line,
                                std::optional<std::string_view> reserve_line = std::nullopt) const;
  bool MarkNeedsImport(std::string_view session_id, std::string_view reason,
                       std::optional<int64_t> owner = std::nullopt) const;
  void ReportFailure(std::string_view text) const;
  // Calls `report` once when the session has a plain marker or an
  // owner-tagged one whose owner is gone, then deletes those markers.
  void ReportNeedsImport(std::string_view session_id, const std::function<void(std::string_view)>& report) const;
  void AdoptLegacyFiles() const;
  bool HasBacklog(std::string_view session_id) const;
  std::vector<std::string> SessionIdsWithBacklog() const;
  boost::asio::awaitable<void> DrainAsync(std::string session_id, Post post, StopTest stop, CancelToken cancel) const;
  // True when lines were left in the file (an unreadable file included).
  boost::asio::awaitable<bool> DrainFileAsync(std::string path, Post post, StopTest stop, CancelToken cancel) const;
  void Discard(std::string_view session_id) const;

 private:
  SpoolPartition partition_;
  const Clock& clock_;
  ISpoolFailureSink& failures_;
  AtomicWriteCalls& writes_;
  size_t cap_bytes_;
};

}  // namespace drav
