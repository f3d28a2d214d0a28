#pragma once

// One thread reads every pseudo-terminal master and hands each terminal's
// output to one asynchronous consumer a chunk at a time. It reads a
// terminal ahead of its consumer up to a byte budget, so that the terminal
// is drained while the loop works on earlier chunks (the kernel's terminal
// buffer is small: a reader that waited for every hand-off would keep the
// child asleep half the time). A consumer that stops asking still stops the
// reading once the budget is used: the terminal's buffer fills and the
// child blocks in its writes. It also decides when output has ended
// although the terminal may never report end of file (a descendant that
// inherited it keeps it open). An idle terminal costs the thread nothing:
// it waits on one epoll set for output, the leaders' exits (their pidfds)
// and its own commands, and holds one read buffer for all terminals.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/base/shared.h"

namespace drav {

// The terminal's leader's exit, as the reading of its output needs it.
class IPtyExitProbe {
 public:
  virtual ~IPtyExitProbe() = default;
  // Refreshes and answers whether the leader has exited. Called on the
  // reader thread.
  virtual bool ProbeExited() = 0;
  // Once the output ended, on the consumer's loop before it is told: lets
  // the exit become visible to whoever reacts to the end (bounded).
  virtual boost::asio::awaitable<void> SettleExitAsync() = 0;
};

// When the output of an exited child is over. Only time spent polling and
// reading after the exit was seen counts as drain time; time spent waiting
// for the consumer to make room never does. Used by the reader's thread only.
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

// The one reader. Made once by the host; every terminal's output is read
// through it. Its thread ends when the last holder lets go.
class UnixPtyReader {
 public:
  static constexpr size_t kReadBuffer = 4096;
  // A consumer is handed what was read since it last took a chunk, joined
  // up to this: each hand-over (and everything a chunk costs behind it)
  // then carries several reads once the consumer falls behind. While output
  // keeps coming, a waiting consumer is woken once this much was read (and
  // always before the reader turns from the terminal to wait). Each wake-up of
  // the loop and each chunk through the fan-out (the replay buffer, every
  // attached client, the mirror) costs a share of its own beyond its bytes,
  // so a flood is handed over in pieces as large as those the ring replay
  // puts in the replay buffer. It is also the most read from one terminal
  // before the others get their turn.
  static constexpr size_t kLargestChunk = 64 * 1024;
  // Output read but not yet taken by the consumer never exceeds this.
  static constexpr size_t kQueueBudget = 128 * 1024;
  // A terminal held by the budget is read again once the consumer has
  // brought the queue down to this, so that a slow consumer wakes the
  // reader once per several chunks rather than once per chunk.
  static constexpr size_t kResumeAt = kQueueBudget / 2;
  // Before the exit, a terminal whose leader has no pidfd is probed after
  // this long without output; one with a pidfd only when it is told.
  static constexpr std::chrono::milliseconds kPollBeforeExit{200};
  // After the exit, output is over once the terminal was quiet this long.
  static constexpr std::chrono::milliseconds kPollAfterExit{50};

  // Starts the thread. Throws when its epoll set cannot be made.
  UnixPtyReader();
  // Ends the thread; every terminal's output has been let go by then.
  ~UnixPtyReader();
  UnixPtyReader(const UnixPtyReader&) = delete;
  UnixPtyReader& operator=(const UnixPtyReader&) = delete;

  struct Terminal;  // internal
  struct Commands;  // internal

 private:
  friend class UnixPtyOutput;
  std::unique_ptr<Commands> commands_;
  std::jthread thread_;
};

// One terminal's output as the reader reads it.
class UnixPtyOutput {
 public:
  // Starts reading `master_fd` (which the caller keeps open until the output
  // ended) right away. A non-blocking descriptor is read until it is empty
  // at each turn; a blocking one once per turn. `exit_probe` (kept by the
  // caller until the output ended) tells the leader's exit; `stop` ends the
  // reading at once.
  UnixPtyOutput(Shared<UnixPtyReader> reader, int master_fd, pid_t pid, IPtyExitProbe& exit_probe, const Clock& clock,
                std::stop_token stop);
  // Stops the reading and waits until the reader let go of the terminal.
  ~UnixPtyOutput();
  UnixPtyOutput(const UnixPtyOutput&) = delete;
  UnixPtyOutput& operator=(const UnixPtyOutput&) = delete;

  // The next chunk (what was read since the last one, up to kLargestChunk),
  // or none when the output ended (answered once the exit probe settled the
  // exit) or was interrupted. One consumer at a time;
  // resumes on the awaiting coroutine's executor, through its queue even
  // when a chunk is already there, so that other tasks run between chunks.
  // "cancelled" when `cancel` fires first; the reading's "io" failure after
  // the chunks still queued. Once interrupted, a read that would wait
  // answers none at once, or "cancelled" when `cancel` fired as well.
  boost::asio::awaitable<Result<std::optional<std::string>>> ReadAsync(CancelToken cancel = {});
  // Resumes once the reader let go of the terminal (never inline on the
  // reader's thread).
  boost::asio::awaitable<void> WaitCompletedAsync();
  bool Completed() const;
  // Bytes read and not yet taken by the consumer.
  size_t QueuedBytes() const;
  // From now on a read that would wait ends at once (see ReadAsync), and one
  // waiting now does so; chunks already queued are still handed over to a
  // read that finds them. For an owner that is going.
  void Interrupt();

  struct State;  // internal

 private:
  // Asks the reader to let go of the terminal.
  void Stop();

  struct OnStop {
    UnixPtyOutput* output;
    void operator()() const { output->Stop(); }
  };

  const Shared<UnixPtyReader> reader_;
  const std::shared_ptr<State> state_;
  IPtyExitProbe& exit_probe_;
  std::stop_callback<OnStop> on_stop_;
};

}  // namespace drav
