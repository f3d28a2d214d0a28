/*
 * Remembers the messages sent to a session and pairs them, oldest first, with the person-authored
 * rows that appear later, so that a row can be stamped with the dispatch and agent it came from.
 * InputLog keeps this state under a lock; each change is a record that Apply carries out in memory
 * and Commit passes to InputLogJournal, which writes it on the shared pool. Loading replays the
 * journal's records through the same Apply. When the pairing is in doubt the log suspends and
 * pairs no new rows until a reset. InputLogs holds one open log per key and reaps stale files.
 */
#include "recording/input_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/async/thread_pool.h"
#include "core/base/sha256_hex.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"
#include "core/fs/move_aside.h"
#include "core/logging/journal_load_report.h"
#include "core/harness/bracketed_paste.h"

namespace drav {

namespace {

// The logger's arguments are passed in the order of the placeholders, so a change to the wording
// must keep that order.
constexpr LogMessage kLogSuspended{1841, LogLevel::kInformation, "InputLogSuspended",
                                   "Stamping {Key}'s rows is suspended until its next process: {Reason}"};
constexpr LogMessage kLogRestarted{1842, LogLevel::kInformation, "InputLogRestarted",
                                   "Stamping {Key}'s rows starts again from line {FirstLine} for a new process"};
constexpr LogMessage kLogUnwritable{
    1843, LogLevel::kWarning, "InputLogUnwritable",
    "The input log of {Key} at {Path} could not be written, so its rows go unstamped: {Error}"};
constexpr LogMessage kLogReapFailed{1844, LogLevel::kDebug, "InputLogReapFailed",
                                    "Could not delete the stale input log {File}"};

// A suspension's reason becomes part of the log's state and can come back from the journal after a
// restart.
constexpr std::string_view kUnreadable = "its file could not be read";
constexpr std::string_view kUnwritten = "a message may or may not have reached the terminal before a restart";
constexpr std::string_view kUnwritableReason = "its file could not be written";
constexpr std::string_view kNoMessage = "a person-authored row has no message to match";
constexpr std::string_view kNotNext = "a person-authored row is not the next message";
constexpr std::string_view kChanged = "a line already placed came back changed";
// Set by Retire in memory alone, since the journal is closed by then.
constexpr std::string_view kFinished = "its session's recording finished";

// A message that has no dispatch and is not local yields no stamp, though its row still uses up
// the pending entry in Match.
std::optional<LineStamp> StampOf(int32_t line, const std::optional<json::Guid>& dispatch_id,
                                 const std::optional<std::string>& agent_id, bool local) {
  if (!dispatch_id && !local) return std::nullopt;
  return LineStamp{line, dispatch_id, agent_id, local};
}

// Slashes and dots are refused, so a plain key is a single path component with no extension of its
// own. FileNameFor hashes other keys, such as "a/b", as well as empty ones and those above 128
// characters.
bool IsPlainKey(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

// The writer of one journal: changes are queued by the log and written in
// order by one task at a time on the shared pool. After a failed write
// nothing more is appended until a whole state replaces the file, so the
// journal never holds a gap.
class InputLogJournal : public std::enable_shared_from_this<InputLogJournal> {
 public:
  InputLogJournal(std::string path, std::string legacy_path)
      : path_(std::move(path)), legacy_path_(std::move(legacy_path)) {}

  void Append(std::string line) { Queue(Op{false, std::move(line), false}); }
  // Replaces the journal by `text`; with `drop_legacy` the former-form file
  // is deleted once the journal stands.
  void Replace(std::string text, bool drop_legacy) { Queue(Op{true, std::move(text), drop_legacy}); }

  // The error of a failed write since the last call, once.
  std::optional<Error> TakeFailure() {
    std::lock_guard lock(mutex_);
    return std::exchange(failure_, std::nullopt);
  }
  // Unlike the failure, which is handed out once, this stays true until a whole state has been
  // written.
  bool Broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }

  // Waits until the queue is empty and no task is writing. Success is not implied: a failed write
  // also ends the wait, and its error is left for TakeFailure.
  void Flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !draining_; });
  }

  // Discards what is still queued but waits for a write under way, so that after the return
  // nothing touches the file any more. InputLogs::Delete needs this before it removes the files.
  void Close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    queue_.clear();
    idle_.wait(lock, [&] { return !draining_; });
  }

 private:
  struct Op {
    bool replace;
    std::string bytes;
    bool drop_legacy;
  };

  void Queue(Op op) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(op));
    // The running task looks at the queue again after each write and picks this change up. A
    // second task could write out of order.
    if (draining_) return;
    draining_ = true;
    // The task holds a shared pointer to the journal, so the journal outlives its InputLog for as
    // long as the task needs it.
    boost::asio::post(SharedThreadPool(), [self = shared_from_this()] { self->Drain(); });
  }

  void Drain() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty() && !closed_) {
      // Taking the whole queue at once lets many small changes share one write, and lets new ones
      // queue up while the lock is released.
      std::deque<Op> batch = std::exchange(queue_, {});
      // A whole state makes everything queued before it moot.
      auto last_replace = std::find_if(batch.rbegin(), batch.rend(), [](const Op& op) { return op.replace; });
      std::optional<Op> replace;
      std::string appended;
      auto from = batch.begin();
      if (last_replace != batch.rend()) {
        // The base of a reverse iterator points one past its element, hence the step back. For a
        // batch A, R1, B, R2, C, with R1 and R2 whole states, this lands on R2, and R2 and C are
        // written together.
        from = std::prev(last_replace.base());
        replace = std::move(*from);
        ++from;
      }
      for (; from != batch.end(); ++from) appended += from->bytes;
      // Copied under the lock because Write runs without it. Only this task changes the flag, so
      // the copy stays true during the write.
      const bool broken = broken_;
      lock.unlock();
      Result<void> written = Write(replace, appended, broken);
      lock.lock();
      if (written) {
        // A successful append leaves the flag alone; only a whole state can close the gap that a
        // lost record made.
        if (replace) broken_ = false;
      } else {
        broken_ = true;
        failure_ = written.error();
      }
    }
    // Cleared under the same lock that saw the queue empty, so a change queued afterwards starts a
    // new task and none is left waiting.
    draining_ = false;
    idle_.notify_all();
  }

  Result<void> Write(std::optional<Op>& replace, const std::string& appended, bool broken) {
    if (replace) {
      // The folder is ensured on this path only; an append does not create it.
      Result<void> ready = OwnerOnlyDirectory::Ensure(std::filesystem::path(path_).parent_path().string());
      if (!ready) return ready;
      AtomicWriteOptions options;
      options.mode = kOwnerOnlyFileMode;
      // The state and the records queued after it go out in one atomic write, so they reach the
      // file together or not at all.
      Result<void> written = WriteFileAtomic(path_, replace->bytes + appended, options);
      if (!written) return written;
      if (replace->drop_legacy) {
        // Comes after the journal is in place, so one of the two files exists at any moment. A
        // failed delete does no harm, because Load looks at the journal first.
        std::error_code ignored;
        std::filesystem::remove(legacy_path_, ignored);
      }
      return {};
    }
    // Appending after a lost record would leave a gap: wait for a whole state.
    if (broken) return Error::Make("unwritable", "An earlier write of '" + path_ + "' failed.");
    if (appended.empty()) return {};
    return AppendToFile(path_, appended, {.sync = true});
  }

  const std::string path_;
  const std::string legacy_path_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<Op> queue_;
  bool draining_ = false;
  bool closed_ = false;
  bool broken_ = false;
  std::optional<Error> failure_;
};

InputLog::InputLog(std::string key, std::string path, std::string legacy_path, const Clock& clock, Logger logger)
    : key_(std::move(key)),
      path_(std::move(path)),
      legacy_path_(std::move(legacy_path)),
      clock_(clock),
      logger_(std::move(logger)),
      journal_(std::make_shared<InputLogJournal>(path_, legacy_path_)) {
  // The methods called from Load expect the lock to be held.
  std::lock_guard lock(mutex_);
  Load();
}

InputLog::~InputLog() = default;

std::string InputLog::Hash(std::string_view text) { return Sha256Hex(text); }

// Trailing line ends are left out, so "hi\r\n" and "hi" hash alike; other white space still
// counts. Both AppendPending and Match use this, and a change to one side alone would make every
// comparison fail.
std::string InputLog::TextHash(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return Hash(text);
}

// The lists, their items and the hashes can each be absent in a parsed state. Apply dereferences
// the lists and items without further checks, so a state must pass here first.
bool InputLog::Usable(const InputLogState& state) const {
  if (!state.entries || !state.matches) return false;
  for (const auto& entry : *state.entries) {
    if (!entry || !entry->text_hash) return false;
  }
  for (const auto& match : *state.matches) {
    if (!match || !match->line_hash) return false;
  }
  return true;
}

// What loading finds is written with the next change (as a whole state), so
// a torn or damaged journal is cut back then; a former-form file is moved
// into a journal at once.
void InputLog::Load() {
  // While this is set, Commit changes memory only, so a suspension found during loading does not
  // queue a write by itself.
  loading_ = true;
  bool migrated = false;
  std::error_code exists_error;
  // An error while asking counts as a file that exists. The log then tries to read it and suspends
  // if that fails, instead of starting empty over a journal it could not see.
  if (std::filesystem::exists(path_, exists_error) || exists_error) {
    if (!LoadJournal()) SuspendLocked(kUnreadable);
  } else if (std::filesystem::exists(legacy_path_, exists_error) || exists_error) {
    migrated = LoadLegacy();
  }
  // An entry gets its written mark only after AppendPending has recorded it, so a restart between
  // the two leaves it unmarked. Whether its row will ever appear is then unknown, and so is the
  // pairing of all later rows.
  if (std::any_of(entries_.begin(), entries_.end(), [](const InputLogEntry& e) { return !e.written; })) {
    SuspendLocked(kUnwritten);
  }
  loading_ = false;
  // Runs after the check above, so the new journal already carries a suspension found there.
  if (migrated) WriteStateLocked(/*drop_legacy=*/true);
}

// Replays the journal up to its first line that is torn (no newline yet) or
// does not read; what follows such a line is never used, and is reported.
// False when not even the first (state) record reads.
bool InputLog::LoadJournal() {
  JournalLoadReport report;
  Result<std::string> text = SharedFileText::ReadAllTextShared(path_);
  if (!text) {
    // The size serves the report only; it is 0 when the path is not a regular file or cannot be
    // examined.
    struct stat facts {};
    const bool sized = ::lstat(path_.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
    report.Drop(sized ? static_cast<size_t>(facts.st_size) : 0, "it could not be read: " + text.error().message);
    SetAsideUnusable(report);
    return false;
  }
  const std::string_view all(*text);
  size_t start = 0;
  bool first = true;
  std::string refused;
  // Only text ended by a newline is parsed, so after the loop a torn last line still begins at
  // start.
  for (size_t end; (end = all.find('\n', start)) != std::string_view::npos; start = end + 1) {
    Result<InputLogRecord> record = json::Read<InputLogRecord>(all.substr(start, end - start));
    if (!record) {
      // True when the first record is not a state or a later one is: whole states replace the
      // file, so one can stand only at its head.
      refused = "a line does not read: " + record.error().message;
    } else if (first != (record->op == "state")) {
      refused = first ? "it does not begin with a state record" : "a state record follows the first";
    } else if (!Apply(*record)) {
      refused = "a record does not fit the state before it";
    }
    // Leaving before the loop's step keeps start on the refused line, and the count below includes
    // that line and all after it.
    if (!refused.empty()) break;
    first = false;
  }
  const std::string reason = refused.empty() ? "its last line is torn" : refused;
  for (size_t at = start; at < all.size();) {
    // Without a newline the search gives npos and the minimum picks the last byte. For "ab\ncd"
    // with at 3, end is 4, so 2 bytes are dropped and the loop stops.
    const size_t end = std::min(all.find('\n', at), all.size() - 1);
    report.Drop(end + 1 - at, reason);
    at = end + 1;
  }
  // An empty file has nothing to drop, so it is not moved aside, but the return below is still
  // false and the log suspends.
  if (first && report.Dropped()) {
    SetAsideUnusable(report);
    return false;
  }
  LogJournalLoad(logger_, path_, report);
  return !first;
}

// A journal of which nothing can be used keeps its bytes for a person: it is
// moved aside before anything is written in its place.
void InputLog::SetAsideUnusable(JournalLoadReport& report) const {
  if (Result<std::string> aside = MoveAside(path_, clock_.UtcNow())) report.set_aside = *aside;
  LogJournalLoad(logger_, path_, report);
}

bool InputLog::LoadLegacy() {
  Result<std::string> text = SharedFileText::ReadAllTextShared(legacy_path_);
  std::optional<InputLogState> state;
  if (text) {
    Result<InputLogState> parsed = json::Read<InputLogState>(*text);
    if (parsed) state = std::move(*parsed);
  }
  // A document that is just null reads as a record whose required lists are
  // absent, so it lands here too. The file is left for a person to look at;
  // the journal written next takes its place.
  if (!state || !Usable(*state)) {
    SuspendLocked(kUnreadable);
    return false;
  }
  return Apply(InputLogRecord{.op = "state", .state = std::move(*state)});
}

// Each operation checks its fields before it changes anything, so a refused record leaves the
// state as it was. LoadJournal depends on that when it keeps what the lines before a bad one built
// up.
bool InputLog::Apply(const InputLogRecord& record) {
  auto entry_at = [&](int64_t position) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const InputLogEntry& entry) { return entry.position == position; });
  };
  const std::string& op = record.op;
  if (op == "state") {
    if (!record.state || !Usable(*record.state)) return false;
    const InputLogState& state = *record.state;
    first_line_ = state.first_line;
    acknowledged_through_ = state.acknowledged_through;
    next_position_ = state.next_position;
    suspended_ = state.suspended;
    suspended_at_ = state.suspended_at;
    entries_.clear();
    matches_.clear();
    for (const auto& entry : *state.entries) entries_.push_back(*entry);
    for (const auto& match : *state.matches) matches_.push_back(*match);
  } else if (op == "pending") {
    if (!record.entry || !record.entry->text_hash) return false;
    entries_.push_back(*record.entry);
    // Keeps positions unique on replay: an entry at position 7 raises the next one to 8, and a
    // lower position never takes it back.
    next_position_ = std::max(next_position_, record.entry->position + 1);
  } else if (op == "entry") {
    if (!record.entry || !record.entry->text_hash) return false;
    auto found = entry_at(record.entry->position);
    if (found == entries_.end()) return false;
    *found = *record.entry;
  } else if (op == "remove") {
    if (!record.position) return false;
    auto found = entry_at(*record.position);
    if (found == entries_.end()) return false;
    entries_.erase(found);
  } else if (op == "suspend") {
    if (!record.reason) return false;
    // The first reason and its time stand until a reset.
    if (!suspended_) {
      suspended_ = record.reason;
      suspended_at_ = record.at;
    }
  } else if (op == "match") {
    if (!record.position || !record.match || !record.match->line_hash) return false;
    auto found = entry_at(*record.position);
    if (found == entries_.end()) return false;
    // The pair moves from the pending entries to the matches, which makes the next oldest message
    // the one Match compares.
    entries_.erase(found);
    matches_.push_back(*record.match);
  } else if (op == "acknowledge") {
    if (!record.line) return false;
    const int32_t line = *record.line;
    acknowledged_through_ = std::max(acknowledged_through_, line);
    std::erase_if(matches_, [&](const InputLogMatch& match) { return match.line <= line; });
  } else if (op == "reset") {
    if (!record.line) return false;
    // Matches, the acknowledged line and the next position survive a reset, so a line placed
    // earlier still gets its stamp when it is read again.
    entries_.clear();
    suspended_.reset();
    suspended_at_.reset();
    first_line_ = *record.line;
  } else {
    return false;
  }
  return true;
}

json::DateTimeOffset InputLog::NowLocked() const {
  auto since_epoch = clock_.UtcNow().time_since_epoch();
  return json::DateTimeOffset::FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

// Takes in a write that failed meanwhile: the log suspends (warning once
// until a write succeeds again) and its next write is a whole state.
void InputLog::CheckWritesLocked() {
  // Writes fail in the background, so an error surfaces here, at the next call that changes or
  // matches something.
  if (std::optional<Error> failure = journal_->TakeFailure()) {
    if (!unwritable_) logger_.Log(kLogUnwritable, key_, path_, failure->message);
    unwritable_ = true;
    // Set before suspending, so that the suspend record goes out as a whole state. If the log was
    // suspended already, the state waits for the next change.
    write_state_ = true;
    SuspendLocked(kUnwritableReason);
  } else if (unwritable_ && !journal_->Broken()) {
    unwritable_ = false;
  }
}

void InputLog::SuspendLocked(std::string_view reason) {
  if (suspended_) return;
  logger_.Log(kLogSuspended, key_, reason);
  Commit(InputLogRecord{.op = "suspend", .reason = std::string(reason), .at = NowLocked()});
}

void InputLog::Commit(InputLogRecord record) {
  // Memory changes first, so a whole state written below already contains this record and the
  // record is not appended as well.
  Apply(record);
  if (retired_ || loading_) return;
  // Once enough bytes have been appended, the journal is replaced by its present state, which
  // keeps the file and its replay short.
  if (write_state_ || appended_bytes_ >= kCompactAfterBytes) {
    WriteStateLocked(/*drop_legacy=*/false);
    return;
  }
  Result<std::string> line = json::Write(record);
  if (!line) {
    // Memory is now ahead of the file, so the next change has to write everything.
    write_state_ = true;
    return;
  }
  *line += '\n';
  appended_bytes_ += line->size();
  journal_->Append(std::move(*line));
}

void InputLog::WriteStateLocked(bool drop_legacy) {
  if (retired_) return;
  Result<std::string> text = json::Write(InputLogRecord{.op = "state", .state = SnapshotLocked()});
  if (!text) return;  // a state of plain values always writes
  *text += '\n';
  // Cleared when the state is queued, not when it is written; CheckWritesLocked sets it again if
  // the write fails.
  write_state_ = false;
  appended_bytes_ = 0;
  journal_->Replace(std::move(*text), drop_legacy);
}

InputLogState InputLog::SnapshotLocked() const {
  InputLogState state;
  state.first_line = first_line_;
  state.acknowledged_through = acknowledged_through_;
  state.next_position = next_position_;
  state.suspended = suspended_;
  state.suspended_at = suspended_at_;
  state.entries.emplace(entries_.begin(), entries_.end());
  state.matches.emplace(matches_.begin(), matches_.end());
  return state;
}

// Records a message as pending, with its written mark still false, and returns the position by
// which MarkWritten and Update find it. Only a hash of the text is kept, taken from its
// BracketedPaste content so that it can equal the hash of the row.
int64_t InputLog::AppendPending(const InputAttribution& attribution, std::string_view text) {
  std::lock_guard lock(mutex_);
  CheckWritesLocked();
  int64_t position = next_position_;
  Commit(InputLogRecord{.op = "pending",
                        .entry = InputLogEntry{position, attribution.dispatch_id, attribution.agent_id,
                                               attribution.local, TextHash(BracketedPaste::Content(text)), false,
                                               NowLocked()}});
  return position;
}

void InputLog::MarkWritten(int64_t position) {
  std::lock_guard lock(mutex_);
  CheckWritesLocked();
  // A position that is gone, because its entry was matched, removed or reset meanwhile, is passed
  // over without an error.
  for (const InputLogEntry& entry : entries_) {
    if (entry.position != position) continue;
    InputLogEntry written = entry;
    written.written = true;
    Commit(InputLogRecord{.op = "entry", .entry = std::move(written)});
    return;
  }
}

void InputLog::Update(int64_t position, const std::function<InputLogEntry(const InputLogEntry&)>& change) {
  std::lock_guard lock(mutex_);
  CheckWritesLocked();
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const InputLogEntry& entry) { return entry.position == position; });
  if (found == entries_.end()) return;
  // An empty function means that the entry is to be removed.
  if (!change) {
    Commit(InputLogRecord{.op = "remove", .position = position});
    return;
  }
  InputLogEntry changed = change(*found);
  // The position is how Apply finds the entry, and an entry without a text hash would be refused,
  // so the caller's function can change neither into something unusable. It runs with the log's
  // lock held.
  changed.position = position;
  if (!changed.text_hash) changed.text_hash = found->text_hash;
  Commit(InputLogRecord{.op = "entry", .entry = std::move(changed)});
}

void InputLog::Suspend(std::string_view reason) {
  std::lock_guard lock(mutex_);
  CheckWritesLocked();
  SuspendLocked(reason);
}

bool InputLog::Compares(int32_t line) const {
  std::lock_guard lock(mutex_);
  return !suspended_ && !journal_->Broken() && line >= first_line_ && line > acknowledged_through_;
}

std::optional<LineStamp> InputLog::Match(int32_t line, std::string_view row_text,
                                         std::optional<std::string_view> person_text) {
  std::lock_guard lock(mutex_);
  CheckWritesLocked();
  // Lines already placed are answered first, even while suspended, so reading a row again gives
  // the same stamp and uses no further message. A different hash means that the row has changed,
  // and the log suspends.
  for (const InputLogMatch& match : matches_) {
    if (match.line != line) continue;
    if (match.line_hash == Hash(row_text)) return StampOf(line, match.dispatch_id, match.agent_id, match.local);
    SuspendLocked(kChanged);
    return std::nullopt;
  }
  // A row without person text belongs to no message, so it passes without a stamp and without
  // suspending the log.
  if (!person_text || suspended_ || line < first_line_ || line <= acknowledged_through_) return std::nullopt;
  if (entries_.empty()) {
    SuspendLocked(kNoMessage);
    return std::nullopt;
  }
  // Only the oldest message is compared. With "a" and "b" pending, a row "b" suspends the log
  // rather than skipping "a", because a wrong guess would shift the stamps of later rows.
  if (entries_.front().text_hash != TextHash(*person_text)) {
    SuspendLocked(kNotNext);
    return std::nullopt;
  }
  const InputLogEntry& entry = entries_.front();
  // Taken before Commit, which erases the entry that this reference points to.
  std::optional<LineStamp> stamp = StampOf(line, entry.dispatch_id, entry.agent_id, entry.local);
  // The match keeps the hash of the whole row, not of the person's text, for that is what a
  // repeated line is checked against.
  Commit(InputLogRecord{.op = "match",
                        .position = entry.position,
                        .match = InputLogMatch{line, Hash(row_text), entry.dispatch_id, entry.agent_id, entry.local}});
  return stamp;
}

void InputLog::Acknowledge(int32_t line) {
  std::lock_guard lock(mutex_);
  CheckWritesLocked();
  // The acknowledged line only moves forward; an older or repeated one changes nothing.
  if (line <= acknowledged_through_) return;
  const bool drops = std::any_of(matches_.begin(), matches_.end(),
                                 [&](const InputLogMatch& match) { return match.line <= line; });
  if (!drops) {
    // Nothing on disk changes meaning: the acknowledgement itself is kept
    // in memory only, as before.
    acknowledged_through_ = line;
    return;
  }
  Commit(InputLogRecord{.op = "acknowledge", .line = line});
}

// Drops the pending messages and lifts a suspension, so pairing begins afresh at the given line. A
// failed write noticed just before makes this record go out as a whole state.
void InputLog::ResetForNewProcess(int32_t first_line) {
  std::lock_guard lock(mutex_);
  CheckWritesLocked();
  Commit(InputLogRecord{.op = "reset", .line = first_line});
  logger_.Log(kLogRestarted, key_, first_line);
}

void InputLog::Retire() {
  std::lock_guard lock(mutex_);
  // From here on Commit changes memory only, so callers that still hold the log cannot write its
  // file again.
  retired_ = true;
  journal_->Close();
  if (!suspended_) suspended_ = std::string(kFinished);
}

void InputLog::Flush() {
  // Waits before taking the log's lock, so other calls are not held up by the disk, then takes in
  // a failure that the wait may have brought.
  journal_->Flush();
  std::lock_guard lock(mutex_);
  CheckWritesLocked();
}

std::optional<std::string> InputLog::SuspendedReason() const {
  std::lock_guard lock(mutex_);
  // Reports a failed write even before another call has turned it into a suspension.
  if (!suspended_ && journal_->Broken()) return std::string(kUnwritableReason);
  return suspended_;
}

InputLogState InputLog::Snapshot() const {
  std::lock_guard lock(mutex_);
  return SnapshotLocked();
}

InputLogs::InputLogs(const std::string& state_directory, const Clock& clock, Logger logger)
    : directory_((std::filesystem::path(state_directory) / kDirectoryName).string()),
      clock_(clock),
      logger_(std::move(logger)) {}

InputLogs::~InputLogs() {
  // Lets queued changes reach their files before the logs are released.
  for (const auto& [key, log] : open_) log->Flush();
}

std::string InputLogs::FileNameFor(std::string_view key) {
  return (IsPlainKey(key) ? std::string(key) : Sha256Hex(key)) + std::string(kJournalExtension);
}

std::string InputLogs::PathFor(std::string_view key) const {
  return (std::filesystem::path(directory_) / FileNameFor(key)).string();
}

std::string InputLogs::LegacyPathFor(std::string_view key) const {
  std::filesystem::path path = PathFor(key);
  path.replace_extension(kLegacyExtension);
  return path.string();
}

// Gives a log even when no file exists for the key, whereas Find returns null then. Both keep the
// log in the map, so callers with the same key share one state and one writer.
std::shared_ptr<InputLog> InputLogs::Open(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<InputLog>& log = open_[key];
  if (!log) log = std::make_shared<InputLog>(key, PathFor(key), LegacyPathFor(key), clock_, logger_);
  return log;
}

std::shared_ptr<InputLog> InputLogs::Find(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = open_.find(key);
  if (found != open_.end()) return found->second;
  std::string path = PathFor(key);
  std::string legacy_path = LegacyPathFor(key);
  std::error_code error;
  if (!std::filesystem::exists(path, error) && !std::filesystem::exists(legacy_path, error)) return nullptr;
  auto log = std::make_shared<InputLog>(key, path, legacy_path, clock_, logger_);
  open_.emplace(key, log);
  return log;
}

void InputLogs::Delete(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = open_.find(key);
  if (found != open_.end()) {
    // Retiring comes before the removal below; otherwise a write still queued could bring the file
    // back.
    found->second->Retire();
    open_.erase(found);
  }
  std::error_code ignored;
  std::filesystem::remove(PathFor(key), ignored);
  std::filesystem::remove(LegacyPathFor(key), ignored);
}

void InputLogs::Reap(const std::set<std::string>& live_keys) {
  std::lock_guard lock(mutex_);
  std::set<std::string> kept;
  // A file name may be a hash that cannot be turned back into its key, so the names to keep are
  // worked out from the keys, in both the journal's and the former form.
  auto keep = [&](const std::string& key) {
    std::filesystem::path name = FileNameFor(key);
    kept.insert(name.string());
    kept.insert(name.replace_extension(kLegacyExtension).string());
  };
  for (const std::string& key : live_keys) keep(key);
  // Open logs are kept even when their key is not listed as live, since they may still write.
  for (const auto& [key, log] : open_) keep(key);
  const auto cutoff = clock_.UtcNow() - kStaleAfter;
  std::error_code error;
  std::filesystem::directory_iterator it(directory_, error);
  if (error) return;  // no directory yet: nothing was ever written
  for (const auto& item : it) {
    const std::filesystem::path& path = item.path();
    std::string name = path.filename().string();
    if ((path.extension() != kJournalExtension && path.extension() != kLegacyExtension) || kept.count(name) > 0) {
      continue;
    }
    struct stat info {};
    // lstat does not follow links, so a symbolic link is skipped, as is anything else that is not
    // a regular file.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    auto written = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                        std::chrono::nanoseconds(info.st_mtim.tv_nsec));
    // Age is counted from the last modification, and a file exactly at the cutoff stays.
    if (written >= cutoff) continue;
    std::error_code remove_error;
    if (!std::filesystem::remove(path, remove_error) || remove_error) logger_.Log(kLogReapFailed, path.string());
  }
}

}  // namespace drav
