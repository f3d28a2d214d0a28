#include "core/async/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drav {

namespace asio = boost::asio;

namespace {

// A pool thread's whole life: it names itself before it runs any work, so
// that the pool needs no work of its own to name its threads (work that
// would sit in the queue, or half-run, when the process exits during
// start-up).
void* RunPoolThread(void* pool) {
  pthread_setname_np(pthread_self(), "drav-pool");
  static_cast<asio::thread_pool*>(pool)->attach();
  return nullptr;
}

}  // namespace

asio::thread_pool& SharedThreadPool() {
  // Never destroyed: pool threads may still be finishing work while static
  // destructors run at exit. Its threads, one per core (at least two), are
  // started here rather than by Asio, each named "drav-pool" so that a look
  // at the process's threads tells the pool from the event loops. Started
  // through pthread_create with the pool as their argument, they allocate
  // nothing a process that exits before they ran could leave behind.
  static asio::thread_pool* pool = [] {
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    auto* made = new asio::thread_pool(0);
    for (unsigned i = 0; i < threads; ++i) {
      pthread_t thread;
      if (const int error = pthread_create(&thread, nullptr, RunPoolThread, made); error != 0) {
        throw std::system_error(error, std::generic_category(), "starting a pool thread");
      }
      pthread_detach(thread);
    }
    return made;
  }();
  return *pool;
}

namespace {

// Pool work that has not yet handed its result back to its loop.
struct InFlight {
  std::mutex mutex;
  std::condition_variable idle;
  int count = 0;

  void Begin() {
    std::lock_guard lock(mutex);
    ++count;
  }
  void End() {
    std::lock_guard lock(mutex);
    if (--count == 0) idle.notify_all();
  }
};

InFlight& PoolInFlight() {
  static auto* in_flight = new InFlight();
  return *in_flight;
}

}  // namespace

bool RunningOnSharedPool() { return SharedThreadPool().get_executor().running_in_this_thread(); }

bool WaitForPoolIdle(std::chrono::milliseconds limit) {
  InFlight& in_flight = PoolInFlight();
  std::unique_lock lock(in_flight.mutex);
  return in_flight.idle.wait_for(lock, limit, [&] { return in_flight.count == 0; });
}

namespace async_detail {

struct PoolTaskDone::Waiting {
  std::mutex mutex;
  std::condition_variable changed;
};

PoolTaskDone::PoolTaskDone() : waiting_(std::make_shared<Waiting>()) {}
PoolTaskDone::~PoolTaskDone() = default;

void PoolTaskDone::Set() {
  std::lock_guard lock(waiting_->mutex);
  set_.store(true, std::memory_order_release);
  waiting_->changed.notify_all();
}

bool PoolTaskDone::Wait(const CancelToken& cancel) {
  std::shared_ptr<Waiting> waiting = waiting_;
  auto cancelled = std::make_shared<bool>(false);
  CancelRegistration registration = cancel.OnCancel([waiting, cancelled] {
    std::lock_guard lock(waiting->mutex);
    *cancelled = true;
    waiting->changed.notify_all();
  });
  std::unique_lock lock(waiting->mutex);
  waiting->changed.wait(lock, [&] { return set_.load(std::memory_order_acquire) || *cancelled; });
  return set_.load(std::memory_order_acquire);
}

void StartPoolTask(std::shared_ptr<PoolTaskDone> done, std::function<void()> work) {
  PoolInFlight().Begin();
  asio::post(SharedThreadPool(), [done = std::move(done), work = std::move(work)] {
    work();
    done->Set();
    PoolInFlight().End();
  });
}

asio::awaitable<void> RunOnPoolErased(std::function<void()> work) {
  auto initiate = [&work](auto handler) {
    // The guard keeps the caller's io_context running while the only pending
    // thing is this work.
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    PoolInFlight().Begin();
    asio::post(SharedThreadPool(),
               [work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
                 std::exception_ptr failure;
                 try {
                   work();
                 } catch (...) {
                   failure = std::current_exception();
                 }
                 auto executor = guard.get_executor();
                 asio::post(executor, [handler = std::move(handler), failure, guard = std::move(guard)]() mutable {
                   std::move(handler)(failure);
                 });
                 PoolInFlight().End();
               });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(initiate, asio::use_awaitable);
}

}  // namespace async_detail
}  // namespace drav
