#include "daemon/control/local_socket_sink.h"

namespace drav {

LocalSocketSink::LocalSocketSink(Writer writer, size_t capacity) : writer_(std::move(writer)), capacity_(capacity) {}

void LocalSocketSink::TryEnqueue(std::string chunk) {
  {
    std::lock_guard lock(mutex_);
    if (completed_) return;
    if (queue_.size() >= capacity_) {
      completed_ = true;
      detached_.store(true, std::memory_order_release);
    } else {
      queue_.push_back(std::move(chunk));
    }
  }
  arrived_.Pulse();
}

void LocalSocketSink::Complete() {
  {
    std::lock_guard lock(mutex_);
    completed_ = true;
  }
  arrived_.Pulse();
}

size_t LocalSocketSink::Queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void LocalSocketSink::Detach(bool discard_queued) {
  {
    std::lock_guard lock(mutex_);
    completed_ = true;
    if (discard_queued) queue_.clear();
    detached_.store(true, std::memory_order_release);
  }
  arrived_.Pulse();
}

boost::asio::awaitable<void> LocalSocketSink::RunAsync(CancelToken cancel) {
  for (;;) {
    const uint64_t seen = arrived_.Version();
    std::string chunk;
    bool have = false;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        chunk = std::move(queue_.front());
        queue_.pop_front();
        have = true;
      } else if (completed_) {
        co_return;
      }
    }
    if (!have) {
      if (!co_await arrived_.WaitBeyond(seen, cancel)) co_return;
      continue;
    }
    if (cancel.IsCancelled()) co_return;
    Result<void> written = co_await writer_(chunk, cancel);
    if (!written) {
      if (written.error().IsCancelled() || cancel.IsCancelled()) co_return;
      Detach(/*discard_queued=*/true);
      co_return;
    }
  }
}

}  // namespace drav
