#pragma once

// The one shared worker pool for CPU-heavy or blocking work (redaction,
// hashing, large reads, git reading), and the way back to the event loop.
//
//   auto digest = co_await RunOnPool([bytes = std::move(bytes)] { return Sha256(bytes); });
//
// Work on the pool touches only its inputs; the awaiting coroutine resumes on
// its own executor, so loop code needs no locks. An exception thrown by the
// work is rethrown at the co_await.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace drav {

// The process-wide pool, created on first use with one thread per core (at
// least two), each named "drav-pool". It lives until the process exits.
boost::asio::thread_pool& SharedThreadPool();

// True on a thread of the shared pool.
bool RunningOnSharedPool();

// True once no pool work is running or waiting to hand its result back to
// its loop, false when `limit` passed first. A loop must not be destroyed
// while work it awaits is in flight: the work's last step posts to it.
bool WaitForPoolIdle(std::chrono::milliseconds limit);

namespace async_detail {
// Runs `work` on the shared pool and resumes the caller on its executor once
// it returned or threw. The caller keeps `work`'s captures alive meanwhile.
boost::asio::awaitable<void> RunOnPoolErased(std::function<void()> work);
}  // namespace async_detail

namespace async_detail {
// The completion of one PoolTask: set once by the pool thread, with release
// order, after the result is in place.
class PoolTaskDone {
 public:
  PoolTaskDone();
  ~PoolTaskDone();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  void Set();
  // Blocks until set (true) or until `cancel` fires first (false).
  bool Wait(const CancelToken& cancel);

 private:
  std::atomic<bool> set_ = false;
  struct Waiting;
  std::shared_ptr<Waiting> waiting_;
};

void StartPoolTask(std::shared_ptr<PoolTaskDone> done, std::function<void()> work);
}  // namespace async_detail

// Work started on the shared pool that nobody awaits: its owner polls
// IsDone() and reads the result only once it is done, so a loop never waits
// for it. The work owns its inputs; dropping the PoolTask abandons the
// result, and the work still runs to its own end. Counts as pool work for
// WaitForPoolIdle.
template <typename T>
class PoolTask {
 public:
  static PoolTask Start(std::function<T()> work) {
    PoolTask task;
    async_detail::StartPoolTask(task.done_, [result = task.result_, work = std::move(work)] {
      try {
        result->value.emplace(work());
      } catch (...) {
        result->failure = std::current_exception();
      }
    });
    return task;
  }

  bool IsDone() const { return done_->IsSet(); }
  // Blocks the calling thread (never the loop) until the work ended (true)
  // or `cancel` fired first (false).
  bool WaitDone(const CancelToken& cancel) const { return done_->Wait(cancel); }
  // Once done: the work's value, none when it threw.
  const std::optional<T>& Value() const { return result_->value; }
  // Once done: what the work threw, or null.
  std::exception_ptr Failure() const { return result_->failure; }

 private:
  struct ResultSlot {
    std::optional<T> value;
    std::exception_ptr failure;
  };
  PoolTask() = default;
  std::shared_ptr<async_detail::PoolTaskDone> done_ = std::make_shared<async_detail::PoolTaskDone>();
  std::shared_ptr<ResultSlot> result_ = std::make_shared<ResultSlot>();
};

template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> RunOnPool(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    std::function<void()> work = [&fn] { fn(); };
    co_await async_detail::RunOnPoolErased(std::move(work));
  } else {
    std::optional<R> out;
    std::function<void()> work = [&fn, &out] { out.emplace(fn()); };
    co_await async_detail::RunOnPoolErased(std::move(work));
    co_return std::move(*out);
  }
}

}  // namespace drav
