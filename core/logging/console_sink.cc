/*
 * Formats each entry on the calling thread and queues it in memory for one writer thread, which
 * takes the whole queue as a batch and writes it with the lock released. One mutex guards the
 * shared state, and one condition variable serves both directions: it tells the writer of new
 * entries or of stopping, and tells Flush and the destructor of finished batches.
 */
#include "core/logging/console_sink.h"

#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/fs/unique_fd.h"
#include "core/logging/log_output.h"

namespace drav {
namespace {

std::string FormatEntry(std::chrono::system_clock::time_point when, LogLevel level, std::string_view category,
                        int event_id, std::string_view text) {
  static constexpr std::string_view kIndent = "      ";
  std::string line;
  line.reserve(48 + category.size() + text.size());
  AppendLocalTimestamp(line, when);
  fmt::format_to(std::back_inserter(line), " {}: {}[{}]\n{}", LogLevelTag(level), category, event_id, kIndent);
  for (char c : text) {
    line.push_back(c);
    if (c == '\n') line.append(kIndent);
  }
  line.push_back('\n');
  return line;
}

}  // namespace

struct ConsoleSink::Shared {
  Shared(int fd, size_t max_queued_bytes) : fd(fd), max_queued_bytes(max_queued_bytes) {}

  const int fd;
  const size_t max_queued_bytes;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  size_t queued_bytes = 0;
  // The writer holds entries it took from the queue and has not written yet.
  bool writing = false;
  uint64_t dropped_total = 0;
  uint64_t dropped_unreported = 0;
  std::chrono::system_clock::time_point last_drop;
  bool stopping = false;

  // Needs the mutex. The queue is emptied before its bytes are written, so the writing flag keeps
  // a flush waiting meanwhile; unreported drops keep it waiting for their notice.
  bool Idle() const { return queue.empty() && !writing && dropped_unreported == 0; }
};

ConsoleSink::ConsoleSink(const Clock& clock, int fd, size_t max_queued_bytes)
    : clock_(clock), shared_(std::make_shared<Shared>(fd, max_queued_bytes)), writer_(RunWriter, shared_) {}

ConsoleSink::~ConsoleSink() {
  bool idle;
  {
    std::unique_lock lock(shared_->mutex);
    idle = shared_->changed.wait_for(lock, kFlushLimit, [&] { return shared_->Idle(); });
    // Set under the same lock as the wait's result, so no entry can slip in between and the join
    // below meets a writer with nothing left to do.
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  // A writer stuck on a console that never reads is left behind rather than
  // holding up the process; it keeps the shared state alive by itself.
  if (idle) {
    writer_.join();
  } else {
    // Destroying a std::thread that is still joinable would terminate the process.
    writer_.detach();
  }
}

void ConsoleSink::Write(LogLevel level, std::string_view category, int event_id, std::string_view text) {
  const auto now = clock_.UtcNow();
  std::string entry = FormatEntry(now, level, category, event_id, text);
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    // An empty queue takes an entry of any size, or one above the bound could never be written.
    // With a bound of 100, 20 bytes on top of 90 are dropped, while 150 into an empty queue are
    // kept.
    if (shared_->queued_bytes + entry.size() > shared_->max_queued_bytes && !shared_->queue.empty()) {
      ++shared_->dropped_total;
      ++shared_->dropped_unreported;
      shared_->last_drop = now;
      return;
    }
    shared_->queued_bytes += entry.size();
    shared_->queue.push_back(std::move(entry));
  }
  // Flush waits on the same variable, so notify_one could wake it instead of the writer.
  shared_->changed.notify_all();
}

void ConsoleSink::Flush() {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_for(lock, kFlushLimit, [&] { return shared_->Idle(); });
}

uint64_t ConsoleSink::Dropped() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->dropped_total;
}

void ConsoleSink::RunWriter(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mutex);
  while (true) {
    shared->changed.wait(lock, [&] { return shared->stopping || !shared->Idle(); });
    if (shared->Idle()) return;  // stopping, and nothing is left to write
    std::string batch;
    while (!shared->queue.empty()) {
      batch += shared->queue.front();
      shared->queued_bytes -= shared->queue.front().size();
      shared->queue.pop_front();
    }
    // Drops that happen during the write below count towards the next batch's notice.
    const uint64_t dropped = std::exchange(shared->dropped_unreported, 0);
    if (dropped != 0) {
      batch += FormatEntry(shared->last_drop, LogLevel::kWarning, "drav.Logging", 1,
                           fmt::format("{} log entries were dropped: the console did not keep up.", dropped));
    }
    shared->writing = true;
    lock.unlock();
    (void)WriteAll(shared->fd, batch);
    lock.lock();
    shared->writing = false;
    shared->changed.notify_all();
  }
}

}  // namespace drav
