#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/async/clock.h"
#include "core/logging/log.h"

namespace drav {

// The console destination used when no log file is given. Each entry is
//
//   2024-05-01 09:05:03.042 info: Category[event id]
//         message
//
// (local time stamp and a space, the level tag, the category with the event id,
// then the message indented by six spaces, every line of it), written with one
// call so that entries of different threads never interleave.
//
// Write only queues the entry: a writer thread of the sink writes it, so a
// console that reads slowly (or a stopped terminal) never holds up the event
// loop. The queue is bounded; when it is full, entries are dropped and
// counted, and once the writer catches up it writes one entry saying how many
// were lost.
class ConsoleSink final : public LogSink {
 public:
  static constexpr size_t kDefaultMaxQueuedBytes = 1 << 20;
  // How long Flush and the destructor wait for a console that does not read.
  static constexpr std::chrono::seconds kFlushLimit{2};

  // `fd` is the descriptor written to (standard error by default).
  explicit ConsoleSink(const Clock& clock, int fd = 2, size_t max_queued_bytes = kDefaultMaxQueuedBytes);
  // Writes what is queued (waiting at most kFlushLimit), then stops the writer.
  ~ConsoleSink() override;
  ConsoleSink(const ConsoleSink&) = delete;
  ConsoleSink& operator=(const ConsoleSink&) = delete;

  void Write(LogLevel level, std::string_view category, int event_id, std::string_view text) override;
  // Waits until every entry queued so far has been written, at most kFlushLimit.
  void Flush() override;

  // Entries dropped because the queue was full, since the sink was made.
  uint64_t Dropped() const;

 private:
  struct Shared;
  static void RunWriter(std::shared_ptr<Shared> shared);

  const Clock& clock_;
  // Shared with the writer thread, which may outlive the sink when the
  // console never reads.
  std::shared_ptr<Shared> shared_;
  std::thread writer_;
};

}  // namespace drav
