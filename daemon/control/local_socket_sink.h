#pragma once

// Terminal output on its way to one attached local client. The output pump
// offers each chunk with TryEnqueue, which never waits, from any thread; a
// writer task drains the queue into the client's connection, taking every
// chunk that waits (up to kMaxBatch) in one write; while output flows it
// gathers the chunks of a few loop turns into one write. A client that falls
// kCapacity chunks or kCapacityBytes behind, or whose connection fails, is
// given up on for good (Detached); what it already queued is still written
// after an overflow, nothing more after a write failure.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/change_signal.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/control/frame_io.h"

namespace drav {

class AsyncGate;
struct ControlConnection;

// Writes a batch of terminal output to one attached client, in order; the
// write completes once all of it is written. A failure whose reason is
// "cancelled" stops the sink without detaching it.
class ILocalClientWriter {
 public:
  // Shared with the agent's replay buffer and its other clients, never
  // copied.
  using Chunk = std::shared_ptr<const std::string>;
  using Chunks = std::span<const Chunk>;

  virtual ~ILocalClientWriter() = default;
  virtual boost::asio::awaitable<Result<void>> WriteAsync(Chunks chunks, CancelToken cancel) = 0;
};

class LocalSocketSink {
 public:
  // Chunks waiting to be written, not counting those a write is taking.
  static constexpr size_t kCapacity = 4096;
  // And their bytes: as many as kCapacity reads of a terminal's 4096-byte
  // buffer. The reader joins the reads of a flood into chunks of up to
  // 64 KiB, so a count alone would let a stalled client hold sixteen times
  // that.
  static constexpr size_t kCapacityBytes = kCapacity * 4096;
  // Chunks one write takes at most: with a frame header before each, they
  // fill the 64 buffers that one gathered socket write sends.
  static constexpr size_t kMaxBatch = 32;

  using Chunk = ILocalClientWriter::Chunk;
  using Chunks = ILocalClientWriter::Chunks;

  explicit LocalSocketSink(Shared<ILocalClientWriter> writer, size_t capacity = kCapacity,
                           size_t capacity_bytes = kCapacityBytes);
  LocalSocketSink(const LocalSocketSink&) = delete;
  LocalSocketSink& operator=(const LocalSocketSink&) = delete;

  // Never waits, never fails: a chunk offered after detachment, or to a full
  // queue (which detaches the sink), is dropped.
  void TryEnqueue(Chunk chunk);
  // No more chunks: the writer writes what is queued, then ends.
  void Complete();

  // The writer task: runs until the queue is completed and empty, a write
  // fails, or `cancel` is cancelled.
  boost::asio::awaitable<void> RunAsync(CancelToken cancel);

  bool Detached() const { return detached_.load(std::memory_order_acquire); }
  size_t Queued() const;

 private:
  void Detach(bool discard_queued);
  // Moves queued chunks into `batch` up to kMaxBatch; answers whether the
  // queue is completed.
  bool TakeLocked(std::vector<Chunk>& batch);

  const Shared<ILocalClientWriter> writer_;
  const size_t capacity_;
  const size_t capacity_bytes_;
  mutable std::mutex mutex_;
  std::deque<Chunk> queue_;
  // The bytes of the chunks in queue_.
  size_t queued_bytes_ = 0;
  bool completed_ = false;
  std::atomic<bool> detached_{false};
  ChangeSignal arrived_;
};

// An attached client's writer: each batch goes out as Stdout frames, one per
// chunk, in one gathered write under the client's frame gate, which every
// other frame to that client passes too.
class StdoutFrameWriter final : public ILocalClientWriter {
 public:
  StdoutFrameWriter(std::shared_ptr<AsyncGate> gate, std::shared_ptr<ControlConnection> connection);

  boost::asio::awaitable<Result<void>> WriteAsync(Chunks chunks, CancelToken cancel) override;

 private:
  const std::shared_ptr<AsyncGate> gate_;
  const std::shared_ptr<ControlConnection> connection_;
  // The frame headers and the buffer list of the last write, reused.
  FrameIo::Scratch scratch_;
};

}  // namespace drav
