/*
 * Turns envelopes handed over on the loop into sealed lines on disk, through one bounded queue and
 * one writer coroutine. Opening writes the first line under the path lock and only then spawns the
 * writer, which takes the lock afresh for each append. The queue, the flags and the loss counter
 * live in a State that the writer co-owns, so it may outlive the journal object. Record moves the
 * loss counter into the next item it queues, the writer turns that into a note, and a count left
 * at the end gets a note of its own.
 */
#include "core/recording/transcript_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/async/bounded_channel.h"
#include "core/async/cancellation.h"
#include "core/async/spawn.h"
#include "core/async/thread_pool.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/fs/unique_fd.h"
#include "core/fs/watcher_heartbeat.h"
#include "core/json/json.h"
#include "core/recording/journal_line_checksum.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kLogJournalLockNotTaken{1201003, LogLevel::kWarning, "LogJournalLockNotTaken",
                                      "Transcript journal {Path}: could not take the path lock to open"};
constexpr LogMessage kLogJournalOpenFailed{1201004, LogLevel::kWarning, "LogJournalOpenFailed",
                                    "Transcript journal {Path}: open failed; the session will not be journaled: "
                                    "{Error}"};
constexpr LogMessage kLogJournalWriteFailed{1201005, LogLevel::kWarning, "LogJournalWriteFailed",
                                     "Transcript journal {Path}: write failed; {Abandoned} queued and {Gap} "
                                     "unrecorded envelopes are lost: {Error}"};
constexpr LogMessage kLogJournalAbandoned{1201006, LogLevel::kWarning, "LogJournalWriterAbandoned",
                                   "Transcript journal {Path}: abandoning the writer — item {Kind} in flight, "
                                   "{Queued} queued, {Gap} unrecorded"};

std::string JournalNowText(const Clock& clock) {
  return WatcherHeartbeat::Format(json::DateTimeOffset::FromSystemTime(clock.UtcNow()));
}

// Appends the envelope's JSON, sealed with its checksum, and a line feed;
// false when it cannot be written as JSON.
bool AppendEnvelopeLine(std::string& out, const AcpEventEnvelope& envelope) {
  Result<std::string> text = json::Write(envelope);
  if (!text) return false;
  out += SealJournalLine(*text);
  out += '\n';
  return true;
}

AcpEventEnvelope JournalGapNote(uint32_t count, std::string now) {
  AcpEventEnvelope note;
  note.contract_version = 1;
  note.kind = "system_note";
  note.text = std::to_string(count) + " envelopes were not recorded to this journal";
  note.timestamp_iso = std::move(now);
  return note;
}

// Whether the file ends inside a line; false for a missing or empty file.
Result<bool> JournalEndsInsideLine(const std::string& path) {
  Result<UniqueFd> opened = OpenRegularFileForRead(path, false);
  if (!opened) {
    if (opened.error().system == std::errc::no_such_file_or_directory) return false;
    return opened.error();
  }
  const UniqueFd fd = std::move(*opened);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Error::FromErrno(errno, "Could not examine", path);
  if (info.st_size == 0) return false;
  char last = 0;
  // Reads only the last byte: a file of 10 bytes is read at offset 9. The check for an empty file
  // above keeps the offset from becoming -1.
  if (::pread(fd.get(), &last, 1, info.st_size - 1) != 1) return Error::FromErrno(errno, "Could not read", path);
  return last != '\n';
}

struct OpenedJournal {
  bool created_file = false;
};

// Steps of an opening that touch the disk; on the worker pool. The opening
// line goes out through the journal's append operation like every other.
Result<OpenedJournal> OpenJournalOnDisk(const std::string& path, std::string_view opening_line,
                                        const IJournalAppender& appender) {
  const std::string directory = ParentPath(path);
  if (Result<void> made = OwnerOnlyDirectory::Ensure(directory); !made) return made.error();
  struct stat info {};
  OpenedJournal opened;
  // Has to come before the append that creates the file, since afterwards the path exists either
  // way and created_file could no longer be told.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return Error::FromErrno(errno, "Cannot examine", path);
    opened.created_file = true;
  }
  Result<bool> torn = JournalEndsInsideLine(path);
  if (!torn) return torn.error();
  // Appending nothing serves to create a missing file with the owner-only mode; the appender used
  // below expects the file to exist.
  if (Result<void> created = AppendToFile(path, "", AppendOptions{.create_mode = kOwnerOnlyFileMode}); !created) {
    return created.error();
  }
  std::string bytes;
  if (*torn) bytes += '\n';
  bytes += opening_line;
  if (Result<void> appended = appender.Append(path, bytes); !appended) return appended.error();
  (void)::chmod(path.c_str(), kOwnerOnlyFileMode);
  return opened;
}

}  // namespace

std::string JournalItem::ToString() const {
  return "JournalItem { Envelope = " + envelope.kind + " #" + std::to_string(envelope.seq) +
         ", GapBefore = " + std::to_string(gap_before) + " }";
}

// Gives no create mode, so a file removed while its journal is open is not made anew: the append
// fails, and that ends the writer.
Result<void> FileJournalAppender::Append(const std::string& path, std::string_view bytes) const {
  return AppendToFile(path, bytes, AppendOptions{.sync = true});
}

// Held by both the journal and its writer coroutine, so the queue, the path and the events stay
// valid for an append that is still running when the journal is destroyed. The plain flags rely on
// being touched on the loop only.
struct TranscriptJournal::State {
  State(JournalServices s, std::string p, Options o)
      : services(std::move(s)),
        path(std::move(p)),
        options(std::move(o)),
        queue(services.executor, kQueueCapacity, ChannelFull::kRefuseNewest),
        writer_done(services.executor) {}

  JournalServices services;
  const std::string path;
  const Options options;
  BoundedChannel<JournalItem> queue;
  // Envelopes lost since an item last took the count along. It is changed only by exchange and
  // add, so a loss counted by the writer is not overwritten by Record, or the other way round.
  std::atomic<uint32_t> pending_gap{0};
  bool open = false;
  // Set when the writer failed or was abandoned; from then on Record drops envelopes without
  // counting them.
  bool completing = false;
  bool disposed = false;
  bool completed_cleanly = false;
  bool created_file = false;
  bool writer_started = false;
  std::optional<std::string> in_flight;
  Event writer_done;
  CancelSource writer_cancel;
};

namespace {

using JournalState = TranscriptJournal::State;

// Holds the path lock for this one append and gives it back on return, which lets other users of
// the path in between appends. A lock not granted in time becomes an error, which the writer
// treats like a failed write.
asio::awaitable<Result<void>> WriteJournalBytesAsync(JournalState& state, std::string bytes, CancelToken cancel) {
  Result<std::optional<JournalPathLocks::Lease>> lease =
      co_await state.services.locks.AcquireAsync(state.path, TranscriptJournal::kLockWait, cancel);
  if (!lease) co_return lease.error();
  if (!*lease) co_return Error::Make(ErrorReason::kIo, "could not take the journal path lock");
  const IJournalAppender& appender = state.services.appender;
  const std::string& path = state.path;
  // The lambda borrows the bytes and the path by reference. That holds because this frame, with
  // its lease, stays suspended until the work on the pool has ended.
  co_return co_await RunOnPool([&appender, &path, &bytes] { return appender.Append(path, bytes); });
}

// Runs until the queue is completed and drained, the token is cancelled or a write fails. The
// first failed write ends the journal; there is no retry.
asio::awaitable<void> JournalWriterLoop(std::shared_ptr<JournalState> state) {
  const CancelToken cancel = state->writer_cancel.Token();
  std::optional<Error> failure;
  if (!state->options.start_gate || co_await state->options.start_gate->Wait(cancel)) {
    while (std::optional<JournalItem> item = co_await state->queue.ReadAsync(cancel)) {
      std::string bytes;
      // The note goes ahead of the envelope in the same buffer, so an item with gap_before 3
      // yields two lines: a note about 3 envelopes, then the envelope.
      if (item->gap_before > 0) AppendEnvelopeLine(bytes, JournalGapNote(item->gap_before, JournalNowText(state->services.clock)));
      if (!AppendEnvelopeLine(bytes, item->envelope)) {
        // An envelope that cannot be written is lost like a refused one.
        state->pending_gap.fetch_add(1);
        // With a gap note already in the buffer the write goes ahead without the envelope. Record
        // has taken those losses out of the counter, so skipping here would lose the count as
        // well.
        if (bytes.empty()) continue;
      }
      state->in_flight = item->envelope.kind;
      Result<void> written = co_await WriteJournalBytesAsync(*state, std::move(bytes), cancel);
      state->in_flight.reset();
      if (!written) {
        failure = written.error();
        break;
      }
    }
    if (!failure && !cancel.IsCancelled()) {
      // Losses still counted here had no later envelope to carry them. If the last 5 envelopes
      // were refused by a full queue, this writes one closing note for 5.
      if (const uint32_t gap = state->pending_gap.exchange(0); gap > 0) {
        std::string bytes;
        AppendEnvelopeLine(bytes, JournalGapNote(gap, JournalNowText(state->services.clock)));
        Result<void> written = co_await WriteJournalBytesAsync(*state, std::move(bytes), cancel);
        if (!written) {
          // Puts the count back so that the failure message below includes it.
          state->pending_gap.fetch_add(gap);
          failure = written.error();
        }
      }
    }
  }
  // After a cancellation the error is not logged: CompleteAsync reports an abandoned writer
  // itself, and Dispose ends it silently.
  if (failure && !cancel.IsCancelled()) {
    // Closes the way in before emptying the queue, so that nothing more is queued for a writer
    // that has ended; the loop then counts what is discarded.
    state->completing = true;
    state->queue.Complete();
    int64_t abandoned = 0;
    while (state->queue.TryRead()) ++abandoned;
    state->services.logger.Log(kLogJournalWriteFailed, state->path, abandoned, state->pending_gap.load(),
                               failure->message);
  }
  // Set after a failure or a cancelled start gate too; otherwise CompleteAsync would wait out its
  // whole limit for a writer that is gone.
  state->writer_done.Set();
}

}  // namespace

TranscriptJournal::TranscriptJournal(JournalServices services, std::string path, Options options)
    : state_(std::make_shared<State>(std::move(services), std::move(path), std::move(options))) {}

TranscriptJournal::~TranscriptJournal() { Dispose(); }

std::shared_ptr<TranscriptJournal> TranscriptJournal::ForAgent(JournalServices services,
                                                               std::string_view state_directory,
                                                               std::string_view agent_file_stem,
                                                               std::chrono::nanoseconds completion_wait) {
  std::string path = JoinPath(JoinPath(state_directory, kDirectoryName), std::string(agent_file_stem) + ".jsonl");
  return std::make_shared<TranscriptJournal>(std::move(services), std::move(path),
                                             Options{.completion_wait = completion_wait});
}

std::string TranscriptJournal::Path() const { return state_->path; }
bool TranscriptJournal::IsOpen() const { return state_->open; }
bool TranscriptJournal::CreatedFile() const { return state_->created_file; }
uint32_t TranscriptJournal::PendingGap() const { return state_->pending_gap.load(); }

asio::awaitable<bool> TranscriptJournal::OpenAsync(std::optional<std::string> cwd, std::optional<std::string> model) {
  // A reference of its own keeps the state alive across the waits below, even when the journal is
  // destroyed meanwhile.
  std::shared_ptr<State> state = state_;
  if (state->open || state->disposed) co_return false;
  const Logger& logger = state->services.logger;

  AcpEventEnvelope started;
  started.contract_version = 1;
  started.kind = "session_started";
  started.timestamp_iso = JournalNowText(state->services.clock);
  started.cwd = std::move(cwd);
  started.model = std::move(model);
  std::string line;
  // Serialized before the lock is taken, so a failure here leaves the disk untouched. The line
  // bypasses the queue and therefore precedes every recorded envelope.
  if (!AppendEnvelopeLine(line, started)) {
    logger.Log(kLogJournalOpenFailed, state->path, "the opening line cannot be written as JSON");
    co_return false;
  }

  Result<std::optional<JournalPathLocks::Lease>> lease =
      co_await state->services.locks.AcquireAsync(state->path, kLockWait);
  if (!lease || !*lease) {
    logger.Log(kLogJournalLockNotTaken, state->path);
    co_return false;
  }
  const std::string& path = state->path;
  const IJournalAppender& appender = state->services.appender;
  Result<OpenedJournal> opened =
      co_await RunOnPool([&path, &line, &appender] { return OpenJournalOnDisk(path, line, appender); });
  if (!opened) {
    logger.Log(kLogJournalOpenFailed, state->path, opened.error().message);
    co_return false;
  }
  // Disposed while the file was opened: nothing is started.
  if (state->disposed) co_return false;
  // Nothing suspends between the check of disposed and the spawn, so on the loop no Dispose can
  // slip in between.
  state->created_file = opened->created_file;
  state->open = true;
  state->writer_started = true;
  Spawn(state->services.executor, "transcript journal writer", JournalWriterLoop(state));
  co_return true;
}

void TranscriptJournal::Record(AcpEventEnvelope envelope) {
  State& state = *state_;
  if (!state.open || state.completing || envelope.ephemeral) return;
  // Takes the whole count along with this envelope; a refusal returns it plus one. With 2 pending,
  // a refused envelope makes it 3, and the next accepted one carries gap_before 3 and leaves 0.
  const uint32_t gap = state.pending_gap.exchange(0);
  if (!state.queue.TryWrite(JournalItem{std::move(envelope), gap})) state.pending_gap.fetch_add(gap + 1);
}

asio::awaitable<bool> TranscriptJournal::CompleteAsync() {
  std::shared_ptr<State> state = state_;
  if (state->disposed) co_return state->completed_cleanly;
  state->disposed = true;
  // Completing the queue, rather than cancelling, lets the writer finish what is queued;
  // cancellation is kept for when the limit runs out.
  state->queue.Complete();
  // Without a writer nobody would set writer_done, so there is nothing to wait for.
  if (!state->writer_started) {
    state->completed_cleanly = true;
    co_return true;
  }
  TimeLimit limit = co_await TimeLimit::Start(state->services.clock, state->options.completion_wait, {});
  if (co_await state->writer_done.Wait(limit.Token())) {
    state->completed_cleanly = true;
    co_return true;
  }
  // The writer is not awaited after this. An append already on the pool is not interrupted, and
  // the writer's own reference keeps the state valid until it ends.
  state->writer_cancel.Cancel();
  state->completing = true;
  state->services.logger.Log(kLogJournalAbandoned, state->path, state->in_flight.value_or("(none)"),
                             static_cast<int64_t>(state->queue.Count()), state->pending_gap.load());
  co_return false;
}

void TranscriptJournal::Dispose() {
  State& state = *state_;
  if (state.disposed) return;
  state.disposed = true;
  state.queue.Complete();
  // Cancels without waiting, so envelopes still queued may go unwritten, and without a log line.
  state.writer_cancel.Cancel();
}

}  // namespace drav
