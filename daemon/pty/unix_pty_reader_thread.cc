#include "daemon/pty/unix_pty_reader_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/event.h"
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

struct UnixPtyReaderThread::State {
  std::mutex mutex;
  std::condition_variable_any room_changed;
  std::deque<std::string> chunks;
  size_t queued_bytes = 0;
  // The reader waits for the consumer to bring the queue down to kResumeAt.
  bool waiting_for_room = false;
  bool complete = false;
  bool ended = false;
  std::optional<Error> failure;
  // Consumers waiting on their executors, woken when anything changes.
  uint64_t next_waiter = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> waiters;

  void WakeLocked() {
    for (auto& [id, wake] : waiters) wake();
    waiters.clear();
  }

  // Registers a wake-up of `event` on `executor`; the id removes it again.
  uint64_t AddWaiterLocked(const asio::any_io_executor& executor, const std::shared_ptr<Event>& event) {
    const uint64_t id = ++next_waiter;
    waiters.emplace_back(id, [executor, weak = std::weak_ptr<Event>(event)] {
      asio::post(executor, [weak] {
        if (auto live = weak.lock()) live->Set();
      });
    });
    return id;
  }

  // Queues one read. While it fits, a read joins the chunk at the back, so
  // that a consumer that fell behind takes what piled up in one hand-over
  // instead of one per read, and the joining is done here, not on the
  // consumer's loop. A chunk's buffer grows to at most twice what it holds
  // (and never past kLargestChunk): a chunk kept in a replay buffer pins
  // little beyond its bytes, and a short one exactly its own size.
  void AppendLocked(std::string_view read) {
    queued_bytes += read.size();
    if (!chunks.empty() && chunks.back().size() + read.size() <= UnixPtyReaderThread::kLargestChunk) {
      std::string& back = chunks.back();
      const size_t joined = back.size() + read.size();
      if (joined > back.capacity()) {
        std::string grown;
        grown.reserve(std::min(UnixPtyReaderThread::kLargestChunk, std::max(joined, 2 * back.size())));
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
    queued_bytes -= chunk.size();
    return chunk;
  }

  void RemoveWaiter(uint64_t id) {
    std::lock_guard lock(mutex);
    std::erase_if(waiters, [id](const auto& waiter) { return waiter.first == id; });
  }
};

namespace {

Error ReaderFailure(const char* operation, int err) {
  Error error = Error::Make(ErrorReason::kIo, std::string("PTY ") + operation + " failed: " + std::strerror(err) +
                                             " (errno " + std::to_string(err) + ")");
  error.system = std::error_code(err, std::system_category());
  return error;
}

class ReaderLoop {
 public:
  ReaderLoop(std::shared_ptr<UnixPtyReaderThread::State> state, int fd, pid_t pid, PtyExitWatch watch,
             std::stop_token external, std::stop_token own)
      : state_(std::move(state)), fd_(fd), pid_(pid), watch_(std::move(watch)), external_(std::move(external)),
        own_(std::move(own)) {}

  void Run() {
    std::vector<char> buffer(UnixPtyReaderThread::kReadBuffer);
    std::optional<Error> failure;
    try {
      const int flags = fcntl(fd_, F_GETFL);
      read_first_ = flags >= 0 && (flags & O_NONBLOCK) != 0;
      // Either stop ends a wait for output at once: it is told through an
      // eventfd that each poll also waits on.
      wake_fd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      const auto wake_poll = [fd = wake_fd_.get()] {
        const uint64_t one = 1;
        if (fd >= 0) (void)!write(fd, &one, sizeof one);
      };
      const std::stop_callback wake_on_own_stop(own_, wake_poll);
      // The owner's stop must end a wait for room at once, like our own.
      const std::stop_callback wake_on_stop(external_, [state = state_, wake_poll] {
        wake_poll();
        std::lock_guard lock(state->mutex);
        state->room_changed.notify_all();
      });
      // The leader's exit is told by its pidfd, so that a quiet terminal
      // costs no wake-ups. It is opened before the first look at the
      // leader: a leader that has not exited at that look is the process
      // the pidfd names. Without one, the exit is looked for at each poll
      // time-out.
      exit_fd_ = OpenPidFd(pid_);
      watch_.Check();
      while (WaitForRoom()) {
        watch_.BeginSpan();
        const Result<size_t> n = ReadChunk(buffer.data());
        watch_.Handing();
        if (!n) {
          failure = n.error();
          break;
        }
        if (*n == 0) break;
        std::lock_guard lock(state_->mutex);
        state_->AppendLocked(std::string_view(buffer.data(), *n));
        // While output keeps coming, a waiting consumer is woken once per
        // chunk it can take whole instead of for each read; always before
        // the reader itself waits, so no chunk waits for more output to be
        // announced.
        unannounced_ += *n;
        if (unannounced_ >= UnixPtyReaderThread::kLargestChunk) AnnounceLocked();
      }
    } catch (const std::exception& e) {
      failure = Error::Make(ErrorReason::kIo, e.what());
    }
    std::lock_guard lock(state_->mutex);
    state_->failure = std::move(failure);
    state_->complete = true;
    state_->ended = true;
    state_->WakeLocked();
  }

 private:
  bool Stopped() const { return own_.stop_requested() || external_.stop_requested(); }

  // Wakes a waiting consumer for the chunks queued since the last wake.
  void AnnounceLocked() {
    state_->WakeLocked();
    unannounced_ = 0;
  }

  void Announce() {
    if (unannounced_ == 0) return;
    std::lock_guard lock(state_->mutex);
    AnnounceLocked();
  }

  // Waits until one more read fits in the budget; false once stopped.
  bool WaitForRoom() {
    std::unique_lock lock(state_->mutex);
    while (state_->queued_bytes + UnixPtyReaderThread::kReadBuffer > UnixPtyReaderThread::kQueueBudget) {
      AnnounceLocked();
      if (Stopped()) return false;
      state_->waiting_for_room = true;
      state_->room_changed.wait_for(lock, own_, UnixPtyReaderThread::kRoomWaitSlice, [this] {
        return state_->queued_bytes <= UnixPtyReaderThread::kResumeAt || external_.stop_requested();
      });
      state_->waiting_for_room = false;
    }
    return !Stopped();
  }

  Result<size_t> ReadChunk(char* buffer) {
    // The master first; then the stop's eventfd and the leader's pidfd, the
    // pidfd only until the exit was seen (it stays readable after).
    pollfd fds[3] = {{fd_, POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}, {-1, POLLIN, 0}};
    pollfd& master = fds[0];
    // While output keeps coming, a read without a poll before it saves a
    // system call per chunk; once the terminal is empty, poll waits.
    bool read_first = read_first_;
    for (;;) {
      if (Stopped() || watch_.DrainOver()) return size_t{0};
      if (read_first) {
        const ssize_t n = read(fd_, buffer, UnixPtyReaderThread::kReadBuffer);
        if (n > 0) {
          watch_.CheckIfDue();
          return static_cast<size_t>(n);
        }
        if (n == 0) return size_t{0};
        if (errno == EINTR) continue;
        // Nothing to read yet, or a hang-up or failure that poll tells apart.
        read_first = false;
      }
      Announce();
      for (pollfd& entry : fds) entry.revents = 0;
      fds[2].fd = watch_.Exited() ? -1 : exit_fd_.get();
      // Told of both the exit and a stop, the wait before the exit needs no
      // time-out.
      const bool told = wake_fd_.valid() && fds[2].fd >= 0;
      const int timeout = watch_.Exited() ? static_cast<int>(UnixPtyReaderThread::kPollAfterExit.count())
                          : told          ? -1
                                          : static_cast<int>(UnixPtyReaderThread::kPollBeforeExit.count());
      const int ready = poll(fds, 3, timeout);
      if (ready < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return ReaderFailure("poll", errno);
      }
      if (ready == 0) {
        // Exited and quiet for a whole poll period: the output is over.
        if (watch_.Exited()) return size_t{0};
        watch_.Check();
        continue;
      }
      if ((master.revents & POLLIN) != 0) {
        watch_.CheckIfDue();
        const ssize_t n = read(fd_, buffer, UnixPtyReaderThread::kReadBuffer);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR || errno == EAGAIN) continue;
        // Linux reports the slave side closing as EIO with a hang-up.
        if (errno == EIO && (master.revents & (POLLERR | POLLHUP)) != 0) return size_t{0};
        return ReaderFailure("read", errno);
      }
      if ((master.revents & (POLLERR | POLLHUP)) != 0) return size_t{0};
      if ((master.revents & POLLNVAL) != 0) return ReaderFailure("poll", EBADF);
      if (fds[2].revents != 0) {
        watch_.Check();
        // A pidfd that woke without an exit to show is not trusted again:
        // the time-outs take over.
        if (!watch_.Exited()) exit_fd_.Reset();
      }
    }
  }

  std::shared_ptr<UnixPtyReaderThread::State> state_;
  int fd_;
  pid_t pid_;
  PtyExitWatch watch_;
  UniqueFd wake_fd_;
  UniqueFd exit_fd_;
  std::stop_token external_;
  std::stop_token own_;
  bool read_first_ = false;
  // Bytes queued since a waiting consumer was last woken.
  size_t unannounced_ = 0;
};

}  // namespace

UnixPtyReaderThread::UnixPtyReaderThread(int master_fd, pid_t pid, IPtyExitProbe& exit_probe,
                                         const Clock& clock, std::stop_token stop)
    : state_(std::make_shared<State>()) {
  PtyExitWatch watch(exit_probe, clock);
  thread_ = std::jthread([state = state_, master_fd, pid, watch = std::move(watch),
                          stop = std::move(stop)](std::stop_token own) mutable {
    // The kernel keeps 15 characters of a thread name.
    const std::string name = ("drav-pty-reader-" + std::to_string(pid)).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    ReaderLoop(std::move(state), master_fd, pid, std::move(watch), std::move(stop), std::move(own)).Run();
  });
}

UnixPtyReaderThread::~UnixPtyReaderThread() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool UnixPtyReaderThread::Completed() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

size_t UnixPtyReaderThread::QueuedBytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->queued_bytes;
}

asio::awaitable<Result<std::optional<std::string>>> UnixPtyReaderThread::ReadAsync(CancelToken cancel) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Every chunk is handed over through the loop's queue, as if it had just
  // arrived: with chunks read ahead, a consumer that never had to wait would
  // otherwise keep the loop to itself for as long as the child writes.
  bool suspended = false;
  for (;;) {
    std::shared_ptr<Event> event;
    uint64_t waiter = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->chunks.empty() && suspended) {
        std::string chunk = state_->TakeLocked();
        if (state_->waiting_for_room && state_->queued_bytes <= kResumeAt) state_->room_changed.notify_all();
        co_return std::optional<std::string>(std::move(chunk));
      }
      if (state_->chunks.empty()) {
        if (state_->complete) {
          if (state_->failure) co_return *state_->failure;
          co_return std::optional<std::string>();
        }
        event = std::make_shared<Event>(executor);
        waiter = state_->AddWaiterLocked(executor, event);
      }
    }
    suspended = true;
    if (!event) {
      co_await asio::post(executor, asio::use_awaitable);
      continue;
    }
    const bool woken = co_await event->Wait(cancel);
    state_->RemoveWaiter(waiter);
    if (!woken) co_return Error::Cancelled();
  }
}

asio::awaitable<void> UnixPtyReaderThread::WaitCompletedAsync() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    auto event = std::make_shared<Event>(executor);
    uint64_t waiter = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->ended) co_return;
      waiter = state_->AddWaiterLocked(executor, event);
    }
    co_await event->Wait();
    state_->RemoveWaiter(waiter);
  }
}

}  // namespace drav
