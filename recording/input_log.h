#pragma once

// Which person-authored transcript rows of a hosted agent came from which
// typed text. The terminal runtime appends every person-style text before it
// types it; the transcript recorder matches each person row, in order,
// against the oldest pending text and stamps the row with the text's
// dispatch id, agent id or local flag. Whenever the correspondence is in
// doubt the log suspends itself and stamps nothing until the agent's next
// process. Thread-safe.
//
// The log is kept as an append-only journal ("<name>.journal"): one line a
// change, synced, written in order off the caller's thread (on the shared
// pool), so typing never waits for the disk. Once the appended records
// outgrow kCompactAfterBytes the journal is rewritten as one state record.
// A crash can lose only the newest changes, never an earlier one: a torn last
// line is dropped on load and cut off by the next write. Losing the newest
// changes is safe: a text that was typed but whose later records were lost
// either reloads as unwritten (which suspends) or meets a row it cannot match
// (which suspends). A file of the former whole-state form ("<name>.json") is
// read when no journal exists and moved into a journal at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.h"
#include "core/contracts/input_log_records.h"
#include "core/logging/log.h"
#include "core/contracts/transcript_upload_records.h"

namespace drav {

// Who a typed text is from.
struct InputAttribution {
  std::optional<json::Guid> dispatch_id;
  std::optional<std::string> agent_id;
  bool local = false;
  bool operator==(const InputAttribution&) const = default;
};

// What a matched transcript row carries to the server: `LineStamp` of the
// upload records.

class InputLogJournal;
struct JournalLoadReport;

class InputLog {
 public:
  // Appended bytes after which the journal is rewritten as one state record.
  static constexpr size_t kCompactAfterBytes = 64 * 1024;

  // Loads the journal at `path`, else the former whole-state file at
  // `legacy_path`, when one exists.
  InputLog(std::string key, std::string path, std::string legacy_path, const Clock& clock, Logger logger);
  ~InputLog();
  InputLog(const InputLog&) = delete;
  InputLog& operator=(const InputLog&) = delete;

  // SHA-256 of the UTF-8 bytes, 64 lower-case hex digits.
  static std::string Hash(std::string_view text);
  // Hash of the text without its trailing CR and LF characters.
  static std::string TextHash(std::string_view text);

  // Records a text about to be typed (hashed in its pasted, escape-free
  // form); answers its position.
  int64_t AppendPending(const InputAttribution& attribution, std::string_view text);
  void MarkWritten(int64_t position);
  // Replaces the entry with `change`'s result; an empty `change` removes it.
  void Update(int64_t position, const std::function<InputLogEntry(const InputLogEntry&)>& change);
  void Suspend(std::string_view reason);
  // True when a row at `line` is to be compared: not suspended, at or after
  // the first line of this process and after the acknowledged line.
  bool Compares(int32_t line) const;
  // Matches one transcript row; `person_text` is given only for a
  // person-authored row for which Compares(line) held.
  std::optional<LineStamp> Match(int32_t line, std::string_view row_text, std::optional<std::string_view> person_text);
  void Acknowledge(int32_t line);
  // The agent's next process starts writing rows at `first_line`: pending
  // texts and the suspension go, matches stay.
  void ResetForNewProcess(int32_t first_line);
  // The recording finished: nothing is written any more (a write under way
  // is awaited, queued ones are dropped).
  void Retire();
  // Waits until every change so far is on disk (or failed to be written).
  void Flush();

  const std::string& Key() const { return key_; }
  const std::string& Path() const { return path_; }
  std::optional<std::string> SuspendedReason() const;
  // The state as it would be written.
  InputLogState Snapshot() const;

 private:
  void Load();
  bool LoadJournal();
  void SetAsideUnusable(JournalLoadReport& report) const;
  bool LoadLegacy();
  bool Usable(const InputLogState& state) const;
  // Applies one change to the state in memory; false when the record does
  // not fit it (a damaged journal).
  bool Apply(const InputLogRecord& record);
  // Applies and then writes one change.
  void Commit(InputLogRecord record);
  void SuspendLocked(std::string_view reason);
  void CheckWritesLocked();
  void WriteStateLocked(bool drop_legacy);
  InputLogState SnapshotLocked() const;
  json::DateTimeOffset NowLocked() const;

  const std::string key_;
  const std::string path_;
  const std::string legacy_path_;
  const Clock& clock_;
  Logger logger_;
  mutable std::mutex mutex_;
  std::vector<InputLogEntry> entries_;
  std::vector<InputLogMatch> matches_;
  int32_t first_line_ = 0;
  int32_t acknowledged_through_ = -1;
  int64_t next_position_ = 0;
  std::optional<std::string> suspended_;
  std::optional<json::DateTimeOffset> suspended_at_;
  bool retired_ = false;
  bool unwritable_ = false;
  // The next write must be a whole state record: no journal yet, a damaged
  // or former-form file loaded, a failed write, or the journal outgrown.
  bool write_state_ = true;
  bool loading_ = false;
  size_t appended_bytes_ = 0;
  std::shared_ptr<InputLogJournal> journal_;
};

// The input logs of one daemon, in one owner-only directory.
class InputLogs {
 public:
  static constexpr std::string_view kDirectoryName = "input-logs";
  static constexpr std::string_view kJournalExtension = ".journal";
  static constexpr std::string_view kLegacyExtension = ".json";
  static constexpr std::chrono::hours kStaleAfter{24 * 30};

  // `state_directory` is the daemon's state directory.
  InputLogs(const std::string& state_directory, const Clock& clock, Logger logger);
  // Waits for the writes of the open logs.
  ~InputLogs();

  // The open log of the key, or a new one (loading its file when it exists).
  std::shared_ptr<InputLog> Open(const std::string& key);
  // The open log of the key, else its file's log when the file exists.
  std::shared_ptr<InputLog> Find(const std::string& key);
  // Retires the key's log and deletes its file.
  void Delete(const std::string& key);
  // Deletes the files (journals and former-form files) of keys neither live
  // nor open that were last written more than 30 days ago. Nothing to do when
  // the directory does not exist.
  void Reap(const std::set<std::string>& live_keys);

  // The key itself when it is 1 to 128 of [A-Za-z0-9_-], else the SHA-256
  // hex of the key; then ".journal".
  static std::string FileNameFor(std::string_view key);
  // The journal of the key.
  std::string PathFor(std::string_view key) const;
  // The whole-state file an earlier daemon wrote: the same name, ".json".
  std::string LegacyPathFor(std::string_view key) const;
  const std::string& Directory() const { return directory_; }

 private:
  const std::string directory_;
  const Clock& clock_;
  Logger logger_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<InputLog>> open_;
};

}  // namespace drav
