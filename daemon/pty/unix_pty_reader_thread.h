#pragma once

// One thread per pseudo-terminal that reads the master and hands output to
// one asynchronous consumer a chunk at a time. It reads ahead of the
// consumer up to a byte budget, so that the terminal is drained while the
// loop works on earlier chunks (the kernel's terminal buffer is small: a
// reader that waited for every hand-off would keep the child asleep half
// the time). A consumer that stops asking still stops the reading once the
// budget is used: the terminal's buffer fills and the child blocks in its
// writes. It also decides when output has ended although the terminal may
// never report end of file (a descendant that inherited it keeps it open).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"

namespace drav {

// Refreshes and answers whether the terminal's leader has exited. Called on
// the reader thread.
class IPtyExitProbe {
 public:
  virtual ~IPtyExitProbe() = default;
  virtual bool ProbeExited() = 0;
};

// When the output of an exited child is over. Only time spent polling and
// reading after the exit was seen counts as drain time; time spent waiting
// for the consumer to make room never does. Used by the reader thread only.
class PtyExitWatch {
 public:
  // A probe on incoming output only when the last one is at least this old.
  static constexpr std::chrono::milliseconds kProbeMinAge{200};
  // Reading after the exit ends after this much reading time.
  static constexpr std::chrono::seconds kDrainLimit{1};

  // `exit_probe` and `clock` must outlive it.
  PtyExitWatch(IPtyExitProbe& exit_probe, const Clock& clock);

  bool Exited() const { return exited_; }
  // Runs the probe unless the exit was already seen.
  void Check();
  // Check(), when the last probe is old enough.
  void CheckIfDue();
  // Opens a read span (if none is open).
  void BeginSpan();
  // Closes the read span at hand-over; answers whether the exit was seen.
  bool Handing();
  std::chrono::nanoseconds Drained() const;
  bool DrainOver() const { return exited_ && Drained() >= kDrainLimit; }

 private:
  IPtyExitProbe& probe_;
  const Clock& clock_;
  Clock::SteadyTime last_probe_;
  Clock::SteadyTime span_start_;
  bool reading_ = true;
  bool exited_ = false;
  std::chrono::nanoseconds drained_{0};
};

class UnixPtyReaderThread {
 public:
  static constexpr size_t kReadBuffer = 4096;
  // A consumer is handed what was read since it last took a chunk, joined
  // up to this: each hand-over (and everything a chunk costs behind it)
  // then carries several reads once the consumer falls behind. While output
  // keeps coming, a waiting consumer is woken once this much was read (and
  // always before the reader waits for output or room). Each wake-up of
  // the loop and each chunk through the fan-out (the replay buffer, every
  // attached client, the mirror) costs a share of its own beyond its bytes,
  // so a flood is handed over in pieces as large as those the ring replay
  // puts in the replay buffer.
  static constexpr size_t kLargestChunk = 64 * 1024;
  // Output read but not yet taken by the consumer never exceeds this.
  static constexpr size_t kQueueBudget = 128 * 1024;
  // A reader held by the budget resumes once the consumer has brought the
  // queue down to this, so that a slow consumer wakes it once per several
  // chunks rather than once per chunk.
  static constexpr size_t kResumeAt = kQueueBudget / 2;
  // Before the exit, a poll waits this long only where the leader has no
  // pidfd (or the stop cannot be told); otherwise it waits for output, the
  // exit or the stop.
  static constexpr std::chrono::milliseconds kPollBeforeExit{200};
  static constexpr std::chrono::milliseconds kPollAfterExit{50};
  static constexpr std::chrono::milliseconds kRoomWaitSlice{200};

  // Starts reading `master_fd` (which the caller keeps open until the thread
  // ended) right away. A non-blocking descriptor lets the thread read
  // without polling first while output keeps coming. `exit_probe` (kept by the
  // caller until the thread ended) tells the leader's exit; `stop` ends the
  // thread at once.
  UnixPtyReaderThread(int master_fd, pid_t pid, IPtyExitProbe& exit_probe, const Clock& clock,
                      std::stop_token stop);
  // Stops the thread and joins it.
  ~UnixPtyReaderThread();
  UnixPtyReaderThread(const UnixPtyReaderThread&) = delete;
  UnixPtyReaderThread& operator=(const UnixPtyReaderThread&) = delete;

  // The next chunk (what was read since the last one, up to kLargestChunk),
  // or none when the output ended. One consumer at a time;
  // resumes on the awaiting coroutine's executor, through its queue even
  // when a chunk is already there, so that other tasks run between chunks.
  // "cancelled" when `cancel` fires first; the thread's "io" failure after
  // the chunks still queued.
  boost::asio::awaitable<Result<std::optional<std::string>>> ReadAsync(CancelToken cancel = {});
  // Resumes once the thread has ended (never inline on the reader thread).
  boost::asio::awaitable<void> WaitCompletedAsync();
  bool Completed() const;
  // Bytes read and not yet taken by the consumer.
  size_t QueuedBytes() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace drav
