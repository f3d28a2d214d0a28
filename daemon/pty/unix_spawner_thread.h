#pragma once

// The one thread every pseudo-terminal child is forked from. The
// parent-death signal a contained child arms follows the thread that forked
// it, not the process: a child forked from a pool thread would be killed
// whenever that thread happened to end. So all spawns go through this one
// long-lived thread, in arrival order.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "daemon/pty/unix_pty_interop.h"

namespace drav {

struct PtySpawnRequest {
  // Borrowed; the caller keeps it alive until the spawn answered.
  const PtySpawnPlan& plan;
  // "NAME=value" entries.
  std::vector<std::string> envp;
  std::string cwd;
  uint16_t rows = 24;
  uint16_t cols = 80;
  int32_t expected_parent = 0;
  int32_t cancel_fd = -1;
};

class UnixSpawnerThread {
 public:
  static constexpr std::chrono::seconds kJoinLimit{45};

  UnixSpawnerThread();
  // Disposes.
  ~UnixSpawnerThread();
  UnixSpawnerThread(const UnixSpawnerThread&) = delete;
  UnixSpawnerThread& operator=(const UnixSpawnerThread&) = delete;

  // Runs the spawn on the spawner thread; the awaiting coroutine resumes on
  // its own executor with the answer (the loop is never blocked). Fails
  // once the spawner was disposed.
  boost::asio::awaitable<Result<PtySpawnResult>> SpawnAsync(PtySpawnRequest request);
  // The blocking form, for threads that may block. Never on the event loop.
  Result<PtySpawnResult> SpawnOn(PtySpawnRequest request);

  // Serves what is queued, then ends the thread, waiting at most kJoinLimit
  // (a warning on standard error when it did not end). Once.
  void Dispose();

 private:
  using Completion = std::function<void(Result<PtySpawnResult>)>;
  struct Queued {
    PtySpawnRequest request;
    Completion complete;
  };

  // False when the queue no longer accepts requests.
  bool Enqueue(PtySpawnRequest request, Completion complete);
  void RunLoop();

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Queued> queue_;
  bool adding_complete_ = false;
  std::atomic<bool> disposed_{false};
  std::atomic<bool> stopping_{false};
  std::promise<void> ended_;
  std::thread thread_;
};

}  // namespace drav
