#pragma once

// Waiting for a turn and waiting for one shared answer, between coroutines
// that may run on different executors.
//
// AsyncGate is the one async lock: a semaphore with a single permit by
// default (or a fixed number of them), one holder per permit, the others
// wait in order of arrival. SharedResult<T> runs one task and gives
// its outcome to every coroutine that awaits it, so that a burst of callers
// costs one piece of work.
//
// Waiters are woken by posting to their own executor, which must run its
// handlers one at a time (an io_context run by one thread, or a strand).

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/cancellation.h"
#include "core/base/slim_queue.h"

namespace drav {

namespace async_detail {

// One suspended coroutine and the flag that says why it may go on.
struct Sleeper;

// Suspends the calling coroutine until `sleeper` is woken, `cancel` is
// cancelled or the coroutine's own Asio cancellation arrives. Answers true
// when woken. `mutex` is the owner's, which guards the sleeper's flag.
boost::asio::awaitable<bool> Sleep(std::shared_ptr<Sleeper> sleeper, std::mutex& mutex, CancelToken cancel);
std::shared_ptr<Sleeper> MakeSleeper(const boost::asio::any_io_executor& executor);
// Both under the owner's mutex.
void Wake(const std::shared_ptr<Sleeper>& sleeper);
bool Woken(const Sleeper& sleeper);

}  // namespace async_detail

class AsyncGate {
 public:
  // Holding the gate; released when destroyed.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncGate* gate) : gate_(gate) {}
    Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { Release(); }
    void Release();

   private:
    AsyncGate* gate_ = nullptr;  // none once released or moved from
  };

  AsyncGate() = default;
  // A gate of `permits` holders at once (at least one).
  explicit AsyncGate(size_t permits) : permits_(permits < 1 ? 1 : permits) {}
  AsyncGate(const AsyncGate&) = delete;
  AsyncGate& operator=(const AsyncGate&) = delete;

  // Waits without a time limit for the permit; none when `cancel` (or the
  // coroutine's Asio cancellation) came first. The gate must outlive every
  // permit and every wait.
  boost::asio::awaitable<std::optional<Permit>> EnterAsync(CancelToken cancel = {});

  // The same turn without a Permit, for a holder whose release happens on
  // another path than its entry:
  //
  //   if (!co_await gate.Acquire(cancel)) co_return;  // cancelled, nothing held
  //   ... exclusive work ...
  //   gate.Release();
  //
  // True once the caller holds the gate; false when `cancel` or the awaiting
  // coroutine's Asio cancellation came first (then nothing is held). A turn
  // handed over at the moment of the cancellation is kept: the answer is true.
  boost::asio::awaitable<bool> Acquire(CancelToken cancel = {});
  // Takes the gate when a permit is free and nobody waits.
  bool TryAcquire();
  // Hands the permit to the oldest waiter, or frees it. Releasing a free
  // gate changes nothing.
  void Release();

  // A permit is free.
  bool IsFree() const;
  // Waiting coroutines.
  size_t Waiting() const;

 private:
  mutable std::mutex mutex_;
  size_t permits_ = 1;
  size_t held_ = 0;
  // Slim: most gates are never waited on (one per agent sits idle for its
  // whole run), and a line that is empty holds no memory.
  SlimQueue<std::shared_ptr<async_detail::Sleeper>> waiters_;
};

// The outcome of one task, shared by everyone who awaits it.
template <class T>
class SharedResult : public std::enable_shared_from_this<SharedResult<T>> {
 public:
  // Starts `task` on `executor`, never inside this call (the caller may hold
  // a lock the task needs).
  static std::shared_ptr<SharedResult> Start(const boost::asio::any_io_executor& executor,
                                             boost::asio::awaitable<T> task) {
    auto shared = std::shared_ptr<SharedResult>(new SharedResult());
    auto pending = std::make_shared<boost::asio::awaitable<T>>(std::move(task));
    boost::asio::post(executor, [executor, shared, pending] {
      boost::asio::co_spawn(executor, std::move(*pending), [shared](std::exception_ptr failure, T value) {
        std::lock_guard lock(shared->mutex_);
        if (failure) {
          shared->failure_ = failure;
        } else {
          shared->value_.emplace(std::move(value));
        }
        shared->done_ = true;
        for (auto& waiter : shared->waiters_) async_detail::Wake(waiter);
        shared->waiters_.clear();
      });
    });
    return shared;
  }

  // The task's value, or its failure rethrown; none when `cancel` (or the
  // awaiting coroutine's Asio cancellation) ends the wait first. Ending a
  // wait leaves the task running for the others.
  boost::asio::awaitable<std::optional<T>> Await(CancelToken cancel = {}) {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<async_detail::Sleeper> sleeper;
    {
      std::lock_guard lock(mutex_);
      if (!done_) {
        sleeper = async_detail::MakeSleeper(executor);
        waiters_.push_back(sleeper);
      }
    }
    if (sleeper && !co_await async_detail::Sleep(sleeper, mutex_, std::move(cancel))) {
      std::lock_guard lock(mutex_);
      std::erase(waiters_, sleeper);
      co_return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    // Copied from a const value: some types (Result<bool>) have a
    // converting constructor that a non-const source would pick over the
    // copy, turning "has a value" into the value.
    co_return std::optional<T>(std::in_place, std::as_const(*value_));
  }

  bool Done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  SharedResult() = default;

  mutable std::mutex mutex_;
  bool done_ = false;
  std::optional<T> value_;
  std::exception_ptr failure_;
  std::vector<std::shared_ptr<async_detail::Sleeper>> waiters_;
};

}  // namespace drav
