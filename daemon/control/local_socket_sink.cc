#include "daemon/control/local_socket_sink.h"

#include <algorithm>
#include <iterator>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/async_gate.h"
#include "daemon/control/control_connection.h"

namespace drav {

LocalSocketSink::LocalSocketSink(Shared<ILocalClientWriter> writer, size_t capacity, size_t capacity_bytes)
    : writer_(std::move(writer)), capacity_(capacity), capacity_bytes_(capacity_bytes) {}

void LocalSocketSink::TryEnqueue(Chunk chunk) {
  {
    std::lock_guard lock(mutex_);
    if (completed_) return;
    if (queue_.size() >= capacity_ || queued_bytes_ + chunk->size() > capacity_bytes_) {
      completed_ = true;
      detached_.store(true, std::memory_order_release);
    } else {
      queued_bytes_ += chunk->size();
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
    if (discard_queued) {
      queue_.clear();
      queued_bytes_ = 0;
    }
    detached_.store(true, std::memory_order_release);
  }
  arrived_.Pulse();
}

bool LocalSocketSink::TakeLocked(std::vector<Chunk>& batch) {
  const size_t take = std::min(queue_.size(), kMaxBatch - batch.size());
  for (size_t i = 0; i < take; ++i) queued_bytes_ -= queue_[i]->size();
  std::move(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take), std::back_inserter(batch));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
  return completed_;
}

boost::asio::awaitable<void> LocalSocketSink::RunAsync(CancelToken cancel) {
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Kept across writes, so that a warm writer allocates nothing.
  std::vector<Chunk> batch;
  batch.reserve(kMaxBatch);
  // Output flows faster than single writes drain it: more than one chunk
  // waited for the writer, or chunks arrived while a write ran.
  bool flowing = false;
  for (;;) {
    const uint64_t seen = arrived_.Version();
    bool completed = false;
    {
      std::lock_guard lock(mutex_);
      completed = TakeLocked(batch);
    }
    if (batch.empty()) {
      if (completed) co_return;
      // A chunk after a pause goes out at once: typed keys echo promptly.
      flowing = false;
      if (!co_await arrived_.WaitBeyond(seen, cancel)) co_return;
      continue;
    }
    if (batch.size() > 1) flowing = true;
    // While output flows, the writer lets the loop run once more for as long
    // as each turn brings more chunks, and sends them in one write: a
    // gathered write per chunk would cost a system call and a wake-up of
    // the client each.
    while (flowing && !completed && batch.size() < kMaxBatch) {
      co_await asio::post(executor, asio::use_awaitable);
      const size_t before = batch.size();
      std::lock_guard lock(mutex_);
      completed = TakeLocked(batch);
      if (batch.size() == before) break;
    }
    if (cancel.IsCancelled()) co_return;
    Result<void> written = co_await writer_->WriteAsync(Chunks(batch), cancel);
    batch.clear();
    if (!written) {
      if (written.error().IsCancelled() || cancel.IsCancelled()) co_return;
      Detach(/*discard_queued=*/true);
      co_return;
    }
    std::lock_guard lock(mutex_);
    flowing = !queue_.empty();
  }
}

StdoutFrameWriter::StdoutFrameWriter(std::shared_ptr<AsyncGate> gate, std::shared_ptr<ControlConnection> connection)
    : gate_(std::move(gate)), connection_(std::move(connection)) {}

boost::asio::awaitable<Result<void>> StdoutFrameWriter::WriteAsync(Chunks chunks, CancelToken cancel) {
  std::optional<AsyncGate::Permit> permit = co_await gate_->EnterAsync(cancel);
  if (!permit) co_return Error::Cancelled();
  co_return co_await FrameIo::WriteRawFrames(connection_->socket, FrameType::kStdout, chunks, scratch_);
}

}  // namespace drav
