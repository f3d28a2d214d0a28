/*
 * Runs spawn requests one at a time, in queue order, on a single thread that the constructor
 * starts. Both entry points put a request and a completion on the mutex-guarded queue; the loop
 * takes each one, forks outside the lock and calls its completion on the spawner thread. The
 * coroutine form posts that answer back to its own executor, while the blocking form waits on a
 * future. Disposal closes the queue first, so requests already accepted are still served before
 * the loop ends.
 */
#include "daemon/pty/unix_spawner_thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <optional>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/logging/stderr_lines.h"

namespace drav {

namespace asio = boost::asio;

namespace {

Error SpawnerGone() {
  return Error::Make(ErrorReason::kInvalidOperation, "The pseudo-terminal spawner thread has been disposed.");
}

}  // namespace

UnixSpawnerThread::UnixSpawnerThread() {
  thread_ = std::thread([this] {
    // The kernel keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), "drav-unix-spawn");
    RunLoop();
  });
}

UnixSpawnerThread::~UnixSpawnerThread() { Dispose(); }

bool UnixSpawnerThread::Enqueue(PtySpawnRequest request, Completion complete) {
  {
    std::lock_guard lock(mutex_);
    // A refused request is dropped without its completion being called, so the caller has to
    // produce the error itself.
    if (adding_complete_) return false;
    queue_.push_back(Queued{std::move(request), std::move(complete)});
  }
  queued_.notify_one();
  return true;
}

asio::awaitable<Result<PtySpawnResult>> UnixSpawnerThread::SpawnAsync(PtySpawnRequest request) {
  auto initiate = [this, &request](auto handler) {
    // The guard keeps the caller's io_context running while the only pending
    // thing is this spawn.
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    // std::function needs a copyable callable and the coroutine handler can only be moved, so
    // handler and guard live behind a shared pointer that the completion copies.
    auto shared = std::make_shared<std::pair<decltype(handler), decltype(guard)>>(std::move(handler), std::move(guard));
    const bool accepted = Enqueue(std::move(request), [shared](Result<PtySpawnResult> result) {
      auto executor = shared->second.get_executor();
      // The completion runs on the spawner thread; posting moves the resumption to the caller's
      // executor, and the guard is released only after the handler ran.
      asio::post(executor, [shared, result = std::move(result)]() mutable {
        std::move(shared->first)(std::move(result));
        shared->second.reset();
      });
    });
    if (!accepted) {
      auto executor = shared->second.get_executor();
      asio::post(executor, [shared]() mutable {
        std::move(shared->first)(Result<PtySpawnResult>(SpawnerGone()));
        shared->second.reset();
      });
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<PtySpawnResult>)>(
      initiate, asio::use_awaitable);
}

Result<PtySpawnResult> UnixSpawnerThread::SpawnOn(PtySpawnRequest request) {
  std::promise<Result<PtySpawnResult>> answer;
  auto future = answer.get_future();
  if (!Enqueue(std::move(request),
               [&answer](Result<PtySpawnResult> result) { answer.set_value(std::move(result)); })) {
    return SpawnerGone();
  }
  // The completion refers to the promise on this stack frame, which this wait keeps alive until
  // the answer is set. Called on the spawner thread itself, it would wait forever.
  return future.get();
}

void UnixSpawnerThread::RunLoop() {
  try {
    for (;;) {
      std::optional<Queued> taken;
      {
        std::unique_lock lock(mutex_);
        queued_.wait(lock, [this] { return !queue_.empty() || adding_complete_; });
        // Woken with an empty queue means it was closed; with entries left, the loop goes on
        // serving them.
        if (queue_.empty()) break;
        taken.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
      Queued& next = *taken;
      Result<PtySpawnResult> answer = PtySpawnResult{};
      try {
        std::vector<const char*> envp;
        envp.reserve(next.request.envp.size() + 1);
        // These pointers borrow from the strings in the taken request, which must stay unchanged
        // until the spawn returns.
        for (const std::string& entry : next.request.envp) envp.push_back(entry.c_str());
        envp.push_back(nullptr);
        PtySpawnResult result;
        // The result is judged by the caller from FailedStep and Errno.
        PtySpawn(&next.request.plan, envp.data(), next.request.cwd.c_str(), next.request.rows, next.request.cols,
                 next.request.expected_parent, next.request.cancel_fd, &result);
        answer = result;
      } catch (const std::exception& e) {
        answer = Error::Make(ErrorReason::kIo, e.what());
      }
      // Outside the inner try: an exception thrown by a completion ends the loop.
      next.complete(std::move(answer));
    }
  } catch (const std::exception& e) {
    if (!stopping_.load(std::memory_order_acquire)) {
      WriteStderrLine(std::string("UnixSpawnerThread terminated unexpectedly: ") + e.what());
      std::abort();
    }
  }
  ended_.set_value();
}

void UnixSpawnerThread::Dispose() {
  if (disposed_.exchange(true)) return;
  stopping_.store(true, std::memory_order_release);
  {
    // Setting the flag under the mutex keeps the loop from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    adding_complete_ = true;
  }
  queued_.notify_all();
  if (ended_.get_future().wait_for(kJoinLimit) == std::future_status::ready) {
    thread_.join();
    return;
  }
  WriteStderrLine(
      "[drav] warning: UnixSpawnerThread did not exit within 45s at dispose; leaving its queue undisposed (process "
      "is exiting).");
  thread_.detach();
}

}  // namespace drav
