#pragma once

// Terminal output on its way to one attached local client. The output pump
// offers each chunk with TryEnqueue, which never waits, from any thread; a
// writer task drains the queue into the client's connection. A client that
// falls kCapacity chunks behind, or whose connection fails, is given up on
// for good (Detached); what it already queued is still written after an
// overflow, nothing more after a write failure.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/change_signal.h"
#include "core/base/error.h"

namespace drav {

class LocalSocketSink {
 public:
  static constexpr size_t kCapacity = 4096;

  // Writes one chunk to the client; completes once it is written. A failure
  // whose reason is "cancelled" stops the sink without detaching it.
  using Writer = std::function<boost::asio::awaitable<Result<void>>(const std::string& chunk, CancelToken)>;

  explicit LocalSocketSink(Writer writer, size_t capacity = kCapacity);
  LocalSocketSink(const LocalSocketSink&) = delete;
  LocalSocketSink& operator=(const LocalSocketSink&) = delete;

  // Never waits, never fails: a chunk offered after detachment, or to a full
  // queue (which detaches the sink), is dropped.
  void TryEnqueue(std::string chunk);
  // No more chunks: the writer writes what is queued, then ends.
  void Complete();

  // The writer task: runs until the queue is completed and empty, a write
  // fails, or `cancel` is cancelled.
  boost::asio::awaitable<void> RunAsync(CancelToken cancel);

  bool Detached() const { return detached_.load(std::memory_order_acquire); }
  size_t Queued() const;

 private:
  void Detach(bool discard_queued);

  const Writer writer_;
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<std::string> queue_;
  bool completed_ = false;
  std::atomic<bool> detached_{false};
  ChangeSignal arrived_;
};

}  // namespace drav
