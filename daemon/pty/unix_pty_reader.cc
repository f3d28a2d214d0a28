#include "daemon/pty/unix_pty_reader.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/event.h"
#include "core/base/slim_queue.h"
#include "core/fs/unique_fd.h"
#include "core/process/child_exit_watch.h"

namespace drav {

namespace asio = boost::asio;

PtyExitWatch::PtyExitWatch(IPtyExitProbe& exit_probe, const Clock& clock)
    : probe_(exit_probe), clock_(clock), last_probe_(clock.SteadyNow()), span_start_(last_probe_) {}

void PtyExitWatch::Check() {
  if (exited_) return;
  last_probe_ = clock_.SteadyNow();
  if (probe_.ProbeExited()) {
    exited_ = true;
    // Drain time counts from the moment the exit was seen.
    span_start_ = last_probe_;
  }
}

void PtyExitWatch::CheckIfDue() {
  if (exited_) return;
  if (clock_.SteadyNow() - last_probe_ >= kProbeMinAge) Check();
}

void PtyExitWatch::BeginSpan() {
  if (reading_) return;
  span_start_ = clock_.SteadyNow();
  reading_ = true;
}

bool PtyExitWatch::Handing() {
  if (!reading_) return false;
  if (exited_) drained_ += clock_.SteadyNow() - span_start_;
  reading_ = false;
  return exited_;
}

std::chrono::nanoseconds PtyExitWatch::Drained() const {
  return drained_ + (reading_ ? clock_.SteadyNow() - span_start_ : std::chrono::nanoseconds(0));
}

struct UnixPtyOutput::State {
  explicit State(uint64_t id) : id(id) {}

  const uint64_t id;
  std::mutex mutex;
  // Told when the reader let go of the terminal.
  std::condition_variable let_go;
  // Oldest first. An idle terminal holds none, and no storage for them
  // either: it is taken with the next output and given back once taken.
  SlimQueue<std::string> chunks;
  // Changed under the lock; read without it where a stale figure is safe:
  // by the reader, the only thread that adds to it, and by QueuedBytes().
  std::atomic<size_t> queued_bytes = 0;
  // The reader stopped reading until the consumer brings the queue down to
  // kResumeAt.
  bool waiting_for_room = false;
  // The reader let go of the terminal: it reads no more and touches neither
  // the descriptor nor the exit probe.
  bool ended = false;
  // The owner is going: a read that would wait ends at once instead.
  bool interrupted = false;
  // The reading's failure, if it ended with one (rare, so kept out of line).
  std::unique_ptr<Error> failure;
  // Consumers waiting on their executors, woken when anything changes.
  uint64_t next_waiter = 0;
  // A waiter is removed by the wake-up that takes it, so a woken consumer
  // need not come back for the lock to remove itself. Its event was made on
  // the consumer's executor, and is set there.
  struct Waiter {
    uint64_t id;
    std::weak_ptr<Event> event;
  };
  using Waiters = std::vector<Waiter>;
  Waiters waiters;

  bool EmptyLocked() const { return chunks.empty(); }

  // Takes the waiters out, to be woken once the lock is let go: a wake-up
  // posts to the consumer's loop, which is no work to hold the lock over
  // while the consumer may want it.
  Waiters TakeWaitersLocked() {
    Waiters taken;
    taken.swap(waiters);
    return taken;
  }

  static void Wake(Waiters& taken) {
    for (Waiter& waiter : taken) {
      if (std::shared_ptr<Event> live = waiter.event.lock()) Event::SetFromAnyThread(live);
    }
  }

  // Registers a wake-up of `event`; the id removes it again.
  uint64_t AddWaiterLocked(const std::shared_ptr<Event>& event) {
    const uint64_t waiter = ++next_waiter;
    waiters.push_back(Waiter{waiter, event});
    return waiter;
  }

  // Queues one read. While it fits, a read joins the chunk at the back, so
  // that a consumer that fell behind takes what piled up in one hand-over
  // instead of one per read, and the joining is done here, not on the
  // consumer's loop. A chunk's buffer grows to at most twice what it holds
  // (and never past kLargestChunk): a chunk kept in a replay buffer pins
  // little beyond its bytes, and a short one exactly its own size.
  void AppendLocked(std::string_view read) {
    queued_bytes.store(queued_bytes.load(std::memory_order_relaxed) + read.size(), std::memory_order_relaxed);
    if (!EmptyLocked() && chunks.back().size() + read.size() <= UnixPtyReader::kLargestChunk) {
      std::string& back = chunks.back();
      const size_t joined = back.size() + read.size();
      if (joined > back.capacity()) {
        std::string grown;
        grown.reserve(std::min(UnixPtyReader::kLargestChunk, std::max(joined, 2 * back.size())));
        grown += back;
        back.swap(grown);
      }
      back += read;
      return;
    }
    chunks.emplace_back(read);
  }

  // The chunk at the front: reads join a chunk while they fit, so the one
  // behind it would not have fitted.
  std::string TakeLocked() {
    std::string chunk = std::move(chunks.front());
    chunks.pop_front();
    queued_bytes.store(queued_bytes.load(std::memory_order_relaxed) - chunk.size(), std::memory_order_relaxed);
    return chunk;
  }

  // Answers whether the output was interrupted meanwhile.
  bool RemoveWaiter(uint64_t waiter) {
    std::lock_guard lock(mutex);
    std::erase_if(waiters, [waiter](const Waiter& entry) { return entry.id == waiter; });
    return interrupted;
  }

  // The reader's last word on the terminal.
  // The consumers are woken before the lock is let go: once it is, the
  // output's owner may go, and its loop with it.
  void LetGo(std::optional<Error> error) {
    std::lock_guard lock(mutex);
    if (ended) return;
    if (error) failure = std::make_unique<Error>(std::move(*error));
    ended = true;
    Waiters taken = TakeWaitersLocked();
    Wake(taken);
    let_go.notify_all();
  }
};

// One terminal as the reader's thread keeps it.
struct UnixPtyReader::Terminal {
  Terminal(std::shared_ptr<UnixPtyOutput::State> state, int fd, pid_t pid, IPtyExitProbe& exit_probe,
           const Clock& clock, std::stop_token stop)
      : state(std::move(state)), fd(fd), pid(pid), watch(exit_probe, clock), clock(clock), stop(std::move(stop)) {}

  std::shared_ptr<UnixPtyOutput::State> state;
  int fd;
  pid_t pid;
  PtyExitWatch watch;
  const Clock& clock;
  std::stop_token stop;
  UniqueFd exit_fd;
  // A non-blocking master is read until it is empty at each turn.
  bool read_first = false;
  // Held by the budget: the master is out of the epoll set.
  bool paused = false;
  // Bytes queued since a waiting consumer was last woken.
  size_t unannounced = 0;
  // When the terminal is looked at without being told: the exit probe of a
  // leader without a pidfd, or the end of a quiet terminal after the exit.
  std::optional<Clock::SteadyTime> deadline;
};

// What the other threads ask of the reader's thread, told through an
// eventfd in its epoll set.
struct UnixPtyReader::Commands {
  std::mutex mutex;
  UniqueFd epoll_fd;
  UniqueFd wake_fd;
  uint64_t next_id = 0;
  std::vector<std::unique_ptr<Terminal>> added;
  std::vector<uint64_t> resumed;
  std::vector<uint64_t> stopped;
  bool quit = false;
  // The thread ended (its epoll set failed, or the reader is going): every
  // terminal is let go at once, with this failure if there was one.
  bool ended = false;
  std::optional<Error> failure;

  void WakeLocked() const {
    const uint64_t one = 1;
    (void)!write(wake_fd.get(), &one, sizeof one);
  }
};

namespace {

Error ReaderFailure(const char* operation, int err) {
  Error error = Error::Make(ErrorReason::kIo, std::string("PTY ") + operation + " failed: " + std::strerror(err) +
                                                  " (errno " + std::to_string(err) + ")");
  error.system = std::error_code(err, std::system_category());
  return error;
}

// The epoll key of a terminal's master or its leader's pidfd; key 0 is the
// wake-up eventfd.
uint64_t MasterKey(uint64_t id) { return id << 1; }
uint64_t ExitKey(uint64_t id) { return (id << 1) | 1; }

class ReaderLoop {
 public:
  explicit ReaderLoop(UnixPtyReader::Commands& commands)
      : commands_(commands), epoll_fd_(commands.epoll_fd.get()), buffer_(UnixPtyReader::kReadBuffer) {}

  void Run() {
    std::optional<Error> failure;
    std::vector<epoll_event> events(kEventBatch);
    for (;;) {
      if (!TakeCommands()) break;
      const int ready = epoll_wait(epoll_fd_, events.data(), kEventBatch, NextTimeout());
      if (ready < 0) {
        if (errno == EINTR) continue;
        failure = ReaderFailure("poll", errno);
        break;
      }
      for (int i = 0; i < ready; ++i) {
        const uint64_t key = events[i].data.u64;
        if (key == 0) {
          uint64_t count = 0;
          (void)!read(commands_.wake_fd.get(), &count, sizeof count);
          continue;
        }
        if ((key & 1) == 0) {
          Guarded(key >> 1, [this](Terminal& terminal) { Turn(terminal); });
        } else {
          Guarded(key >> 1, [this](Terminal& terminal) { ExitTold(terminal); });
        }
      }
      ExpireDeadlines();
    }
    std::vector<std::shared_ptr<UnixPtyOutput::State>> left;
    {
      std::lock_guard lock(commands_.mutex);
      commands_.ended = true;
      commands_.failure = failure;
      for (auto& terminal : commands_.added) left.push_back(terminal->state);
      commands_.added.clear();
    }
    for (auto& [id, terminal] : terminals_) left.push_back(terminal->state);
    terminals_.clear();
    for (auto& state : left) state->LetGo(failure);
  }

 private:
  using Terminal = UnixPtyReader::Terminal;
  using Waiters = UnixPtyOutput::State::Waiters;
  static constexpr int kEventBatch = 64;

  // Runs `step` on the terminal `id` if the reader still has it; a step
  // that throws ends the terminal's output with its failure.
  template <typename Step>
  void Guarded(uint64_t id, Step step) {
    const auto found = terminals_.find(id);
    if (found == terminals_.end()) return;
    try {
      step(*found->second);
    } catch (const std::exception& e) {
      End(id, Error::Make(ErrorReason::kIo, e.what()));
    }
  }

  // Takes what the other threads asked for; false once the reader goes.
  bool TakeCommands() {
    std::vector<std::unique_ptr<Terminal>> added;
    std::vector<uint64_t> resumed;
    std::vector<uint64_t> stopped;
    {
      std::lock_guard lock(commands_.mutex);
      if (commands_.quit) return false;
      added.swap(commands_.added);
      resumed.swap(commands_.resumed);
      stopped.swap(commands_.stopped);
    }
    for (auto& terminal : added) {
      const uint64_t id = terminal->state->id;
      terminals_.emplace(id, std::move(terminal));
      Guarded(id, [this](Terminal& added_terminal) { Start(added_terminal); });
    }
    for (const uint64_t id : resumed) Guarded(id, [this](Terminal& terminal) { Resume(terminal); });
    for (const uint64_t id : stopped) End(id, std::nullopt);
    return true;
  }

  void Start(Terminal& terminal) {
    const int flags = fcntl(terminal.fd, F_GETFL);
    terminal.read_first = flags >= 0 && (flags & O_NONBLOCK) != 0;
    // The leader's exit is told by its pidfd, so that a quiet terminal
    // costs no wake-ups. It is opened before the first look at the
    // leader: a leader that has not exited at that look is the process
    // the pidfd names. Without one, the exit is looked for after each
    // quiet kPollBeforeExit.
    terminal.exit_fd = OpenPidFd(terminal.pid);
    terminal.watch.Check();
    if (terminal.watch.Exited()) terminal.exit_fd.Reset();
    if (terminal.exit_fd.valid() && !Watch(terminal.exit_fd.get(), ExitKey(terminal.state->id))) {
      terminal.exit_fd.Reset();
    }
    if (!Watch(terminal.fd, MasterKey(terminal.state->id))) {
      End(terminal.state->id, ReaderFailure("poll", errno));
      return;
    }
    ArmDeadline(terminal);
  }

  bool Watch(int fd, uint64_t key) const {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0;
  }

  void Unwatch(int fd) const { (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

  // Reads the terminal while it has output and room, up to kLargestChunk:
  // the epoll set brings a terminal that still has output back at once,
  // after the others had their turn.
  void Turn(Terminal& terminal) {
    if (terminal.paused) return;
    const uint64_t id = terminal.state->id;
    size_t turn = 0;
    for (;;) {
      if (terminal.stop.stop_requested() || terminal.watch.DrainOver()) {
        End(id, std::nullopt);
        return;
      }
      if (!HasRoom(terminal)) {
        Pause(terminal);
        return;
      }
      const ssize_t n = read(terminal.fd, buffer_.data(), UnixPtyReader::kReadBuffer);
      if (n > 0) {
        terminal.watch.CheckIfDue();
        Waiters woken;
        {
          std::lock_guard lock(terminal.state->mutex);
          terminal.state->AppendLocked(std::string_view(buffer_.data(), static_cast<size_t>(n)));
          // While output keeps coming, a waiting consumer is woken once per
          // chunk it can take whole instead of for each read; always before
          // the reader turns away, so no chunk waits for more output to be
          // announced.
          terminal.unannounced += static_cast<size_t>(n);
          if (terminal.unannounced >= UnixPtyReader::kLargestChunk) woken = TakeAnnouncedLocked(terminal);
        }
        UnixPtyOutput::State::Wake(woken);
        turn += static_cast<size_t>(n);
        if (!terminal.read_first || turn >= UnixPtyReader::kLargestChunk) break;
        continue;
      }
      if (n == 0) {
        End(id, std::nullopt);
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      // Linux reports the slave side closing as EIO.
      End(id, errno == EIO ? std::nullopt : std::optional<Error>(ReaderFailure("read", errno)));
      return;
    }
    Announce(terminal);
    ArmDeadline(terminal);
  }

  // Whether one more read fits in the budget. When it does not, the
  // consumer is told of what waits and asked to resume the reading.
  static bool HasRoom(Terminal& terminal) {
    UnixPtyOutput::State& state = *terminal.state;
    const auto fits = [&state] {
      return state.queued_bytes.load(std::memory_order_relaxed) + UnixPtyReader::kReadBuffer <=
             UnixPtyReader::kQueueBudget;
    };
    // Only this thread adds to the queue, so the figure read without the
    // lock is never below the true one: room it shows is there.
    if (fits()) return true;
    Waiters woken;
    {
      std::lock_guard lock(state.mutex);
      if (fits()) return true;
      woken = TakeAnnouncedLocked(terminal);
      state.waiting_for_room = true;
    }
    UnixPtyOutput::State::Wake(woken);
    return false;
  }

  // Waiting for room is no reading time, and no probe is due meanwhile.
  void Pause(Terminal& terminal) {
    terminal.paused = true;
    terminal.watch.Handing();
    terminal.deadline.reset();
    Unwatch(terminal.fd);
  }

  void Resume(Terminal& terminal) {
    if (!terminal.paused) return;
    terminal.paused = false;
    terminal.watch.BeginSpan();
    if (!Watch(terminal.fd, MasterKey(terminal.state->id))) {
      End(terminal.state->id, ReaderFailure("poll", errno));
      return;
    }
    ArmDeadline(terminal);
  }

  // The pidfd woke. It stays readable after the exit, and one that woke
  // without an exit to show is not trusted again: either way it leaves
  // the set, and the time-outs take over.
  void ExitTold(Terminal& terminal) {
    terminal.watch.Check();
    Unwatch(terminal.exit_fd.get());
    terminal.exit_fd.Reset();
    if (!terminal.paused) ArmDeadline(terminal);
  }

  // After the exit, the terminal ends once quiet for kPollAfterExit; before
  // it, a leader without a pidfd is probed after kPollBeforeExit.
  static void ArmDeadline(Terminal& terminal) {
    if (terminal.watch.Exited()) {
      terminal.deadline = terminal.clock.SteadyNow() + UnixPtyReader::kPollAfterExit;
    } else if (!terminal.exit_fd.valid()) {
      terminal.deadline = terminal.clock.SteadyNow() + UnixPtyReader::kPollBeforeExit;
    } else {
      terminal.deadline.reset();
    }
  }

  void ExpireDeadlines() {
    std::vector<uint64_t> due;
    for (auto& [id, terminal] : terminals_) {
      if (terminal->deadline && terminal->clock.SteadyNow() >= *terminal->deadline) due.push_back(id);
    }
    for (const uint64_t id : due) {
      Guarded(id, [this](Terminal& terminal) {
        // Exited and quiet for a whole period: the output is over.
        if (terminal.watch.Exited()) {
          End(terminal.state->id, std::nullopt);
          return;
        }
        terminal.watch.Check();
        ArmDeadline(terminal);
      });
    }
  }

  int NextTimeout() const {
    std::optional<std::chrono::nanoseconds> soonest;
    for (const auto& [id, terminal] : terminals_) {
      if (!terminal->deadline) continue;
      const auto left = std::max(std::chrono::nanoseconds(0), *terminal->deadline - terminal->clock.SteadyNow());
      if (!soonest || left < *soonest) soonest = left;
    }
    if (!soonest) return -1;
    // Rounded up, so that the wait does not end just before the deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*soonest).count());
  }

  // The waiting consumer, to be woken for the chunks queued since the last
  // wake once the lock is let go.
  static Waiters TakeAnnouncedLocked(Terminal& terminal) {
    terminal.unannounced = 0;
    return terminal.state->TakeWaitersLocked();
  }

  static void Announce(Terminal& terminal) {
    if (terminal.unannounced == 0) return;
    Waiters woken;
    {
      std::lock_guard lock(terminal.state->mutex);
      woken = TakeAnnouncedLocked(terminal);
    }
    UnixPtyOutput::State::Wake(woken);
  }

  // Lets go of the terminal: out of the epoll set and forgotten before its
  // consumer hears of the end, so that the caller may close the master and
  // drop the probe then.
  void End(uint64_t id, std::optional<Error> failure) {
    const auto found = terminals_.find(id);
    if (found == terminals_.end()) return;
    Terminal& terminal = *found->second;
    if (!terminal.paused) Unwatch(terminal.fd);
    if (terminal.exit_fd.valid()) Unwatch(terminal.exit_fd.get());
    const std::shared_ptr<UnixPtyOutput::State> state = terminal.state;
    terminals_.erase(found);
    state->LetGo(std::move(failure));
  }

  UnixPtyReader::Commands& commands_;
  const int epoll_fd_;
  // The one read buffer of every terminal.
  std::vector<char> buffer_;
  std::unordered_map<uint64_t, std::unique_ptr<Terminal>> terminals_;
};

}  // namespace

UnixPtyReader::UnixPtyReader() : commands_(std::make_unique<Commands>()) {
  commands_->epoll_fd.Reset(epoll_create1(EPOLL_CLOEXEC));
  if (!commands_->epoll_fd.valid()) throw std::system_error(errno, std::system_category(), "epoll_create1");
  commands_->wake_fd.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!commands_->wake_fd.valid()) throw std::system_error(errno, std::system_category(), "eventfd");
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = 0;
  if (epoll_ctl(commands_->epoll_fd.get(), EPOLL_CTL_ADD, commands_->wake_fd.get(), &wake) != 0) {
    throw std::system_error(errno, std::system_category(), "epoll_ctl");
  }
  thread_ = std::jthread([commands = commands_.get()] {
    pthread_setname_np(pthread_self(), "drav-pty-reader");
    ReaderLoop(*commands).Run();
  });
}

UnixPtyReader::~UnixPtyReader() {
  {
    std::lock_guard lock(commands_->mutex);
    commands_->quit = true;
    commands_->WakeLocked();
  }
  if (thread_.joinable()) thread_.join();
}

namespace {

// Hands a new terminal to the reader's thread, or lets it go at once when
// that thread has ended.
std::shared_ptr<UnixPtyOutput::State> StartReading(UnixPtyReader::Commands& commands, int master_fd, pid_t pid,
                                                   IPtyExitProbe& exit_probe, const Clock& clock,
                                                   std::stop_token stop) {
  std::unique_lock lock(commands.mutex);
  auto state = std::make_shared<UnixPtyOutput::State>(++commands.next_id);
  if (commands.ended) {
    std::optional<Error> failure = commands.failure;
    lock.unlock();
    state->LetGo(std::move(failure));
    return state;
  }
  commands.added.push_back(
      std::make_unique<UnixPtyReader::Terminal>(state, master_fd, pid, exit_probe, clock, std::move(stop)));
  commands.WakeLocked();
  return state;
}

}  // namespace

UnixPtyOutput::UnixPtyOutput(Shared<UnixPtyReader> reader, int master_fd, pid_t pid, IPtyExitProbe& exit_probe,
                             const Clock& clock, std::stop_token stop)
    : reader_(std::move(reader)),
      state_(StartReading(*reader_->commands_, master_fd, pid, exit_probe, clock, stop)),
      exit_probe_(exit_probe),
      on_stop_(stop, OnStop{this}) {}

UnixPtyOutput::~UnixPtyOutput() {
  Stop();
  std::unique_lock lock(state_->mutex);
  state_->let_go.wait(lock, [this] { return state_->ended; });
}

void UnixPtyOutput::Stop() {
  UnixPtyReader::Commands& commands = *reader_->commands_;
  std::lock_guard lock(commands.mutex);
  if (commands.ended) return;
  commands.stopped.push_back(state_->id);
  commands.WakeLocked();
}

bool UnixPtyOutput::Completed() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

void UnixPtyOutput::Interrupt() {
  State::Waiters taken;
  {
    std::lock_guard lock(state_->mutex);
    state_->interrupted = true;
    taken = state_->TakeWaitersLocked();
  }
  State::Wake(taken);
}

size_t UnixPtyOutput::QueuedBytes() const { return state_->queued_bytes.load(std::memory_order_relaxed); }

asio::awaitable<Result<std::optional<std::string>>> UnixPtyOutput::ReadAsync(CancelToken cancel) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Every chunk is handed over through the loop's queue, as if it had just
  // arrived: with chunks read ahead, a consumer that never had to wait would
  // otherwise keep the loop to itself for as long as the child writes.
  bool suspended = false;
  for (;;) {
    std::shared_ptr<Event> event;
    uint64_t waiter = 0;
    bool ended = false;
    {
      std::unique_lock lock(state_->mutex);
      if (!state_->EmptyLocked() && suspended) {
        std::string chunk = state_->TakeLocked();
        const bool resume = state_->waiting_for_room &&
                            state_->queued_bytes.load(std::memory_order_relaxed) <= UnixPtyReader::kResumeAt;
        if (resume) state_->waiting_for_room = false;
        lock.unlock();
        if (resume) {
          UnixPtyReader::Commands& commands = *reader_->commands_;
          std::lock_guard commands_lock(commands.mutex);
          commands.resumed.push_back(state_->id);
          commands.WakeLocked();
        }
        co_return std::optional<std::string>(std::move(chunk));
      }
      if (state_->EmptyLocked()) {
        // An interrupted read ends as the output would, unless the reader's
        // own cancellation came too.
        if (state_->interrupted) {
          if (cancel.IsCancelled()) co_return Error::Cancelled();
          co_return std::optional<std::string>();
        }
        if (state_->ended) {
          if (state_->failure) co_return *state_->failure;
          ended = true;
        } else {
          event = std::make_shared<Event>(executor);
          waiter = state_->AddWaiterLocked(event);
        }
      }
    }
    if (ended) {
      co_await exit_probe_.SettleExitAsync();
      co_return std::optional<std::string>();
    }
    suspended = true;
    if (!event) {
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    // A wake-up took the waiter out already; only a cancelled wait leaves it.
    if (!co_await event->Wait(cancel)) {
      if (state_->RemoveWaiter(waiter) && !cancel.IsCancelled()) co_return std::optional<std::string>();
      co_return Error::Cancelled();
    }
  }
}

asio::awaitable<void> UnixPtyOutput::WaitCompletedAsync() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    auto event = std::make_shared<Event>(executor);
    uint64_t waiter = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->ended) co_return;
      waiter = state_->AddWaiterLocked(event);
    }
    co_await event->Wait();
    state_->RemoveWaiter(waiter);
  }
}

}  // namespace drav
