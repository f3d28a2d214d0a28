#pragma once

// A bounded queue between a producer that must not block and one
// asynchronous reader. When full it either drops its oldest element (and
// counts the drop) or refuses the newest, as the queue's owner decides:
// output that may be lost drops the oldest; input that must not be lost
// refuses the newest so the caller can report it. A channel may also be
// bounded in bytes, as its owner measures an element: past that bound it
// drops or refuses the same way (an element larger than the bound alone is
// still taken into an empty channel, unless a dropping channel is told to
// drop such an element as it is written). Loop-only.
//
//   BoundedChannel<Envelope> envelopes(executor, 2000, ChannelFull::kDropOldest);
//   envelopes.TryWrite(envelope);
//   while (auto next = co_await envelopes.ReadAsync(cancel)) ...

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/event.h"

namespace drav {

enum class ChannelFull { kDropOldest, kRefuseNewest };

// How a waiting write ended.
enum class ChannelWrite { kWritten, kCompleted, kCancelled };

// The bytes an element takes, as its owner counts them, and the most the
// queued elements may take together. A kDropOldest channel that nobody may
// read for long drops an element larger than that bound as it is written
// (counted as dropped) instead of holding it alone: else one large element
// would keep its memory until the next write.
template <typename T>
struct ChannelBytes {
  std::function<size_t(const T&)> measure;
  size_t capacity = std::numeric_limits<size_t>::max();
  bool drops_oversized = false;
};

template <typename T>
class BoundedChannel {
 public:
  BoundedChannel(boost::asio::any_io_executor executor, size_t capacity, ChannelFull when_full,
                 ChannelBytes<T> bytes = {})
      : capacity_(capacity > 0 ? capacity : 1),
        when_full_(when_full),
        bytes_(std::move(bytes)),
        available_(executor),
        room_(std::move(executor)) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // False when the channel is completed, or full and refusing the newest.
  bool TryWrite(T item) {
    if (completed_) return false;
    const size_t size = bytes_.measure ? bytes_.measure(item) : 0;
    auto full = [&] {
      return items_.size() >= capacity_ || (!items_.empty() && queued_bytes_ + size > bytes_.capacity);
    };
    if (full() && when_full_ == ChannelFull::kRefuseNewest) return false;
    if (bytes_.drops_oversized && when_full_ == ChannelFull::kDropOldest && size > bytes_.capacity) {
      ++dropped_;
      return true;
    }
    while (full()) {
      PopFront();
      ++dropped_;
    }
    items_.push_back(std::move(item));
    sizes_.push_back(size);
    queued_bytes_ += size;
    available_.Set();
    return true;
  }

  // Writes `item` once the channel has room for it, waiting for the reader
  // to take elements: kCompleted when the channel is (or gets) completed
  // first, kCancelled when `cancel` (or the coroutine's Asio cancellation)
  // came first. Meant for a refusing channel with one writer.
  boost::asio::awaitable<ChannelWrite> WriteAsync(T item, CancelToken cancel = {}) {
    while (true) {
      if (completed_) co_return ChannelWrite::kCompleted;
      if (cancel.IsCancelled()) co_return ChannelWrite::kCancelled;
      if (HasRoomFor(item)) {
        TryWrite(std::move(item));
        co_return ChannelWrite::kWritten;
      }
      room_.Reset();
      if (!co_await room_.Wait(cancel)) co_return ChannelWrite::kCancelled;
    }
  }

  // Nothing more is written; what is queued can still be read.
  void Complete() {
    completed_ = true;
    available_.Set();
    room_.Set();
  }

  // The oldest element, waiting for one; none once completed and empty, or
  // when `cancel` (or the coroutine's Asio cancellation) came first.
  boost::asio::awaitable<std::optional<T>> ReadAsync(CancelToken cancel = {}) {
    while (items_.empty()) {
      if (completed_) co_return std::nullopt;
      available_.Reset();
      if (!co_await available_.Wait(cancel)) co_return std::nullopt;
    }
    co_return PopFront();
  }

  std::optional<T> TryRead() {
    if (items_.empty()) return std::nullopt;
    return PopFront();
  }

  size_t Count() const { return items_.size(); }
  // What the queued elements take, as measured when written (0 unmeasured).
  size_t Bytes() const { return queued_bytes_; }
  size_t Capacity() const { return capacity_; }
  bool IsCompleted() const { return completed_; }
  // Elements dropped to make room (kDropOldest only).
  int64_t Dropped() const { return dropped_; }

 private:
  bool HasRoomFor(const T& item) const {
    const size_t size = bytes_.measure ? bytes_.measure(item) : 0;
    return items_.size() < capacity_ && (items_.empty() || queued_bytes_ + size <= bytes_.capacity);
  }

  T PopFront() {
    T item = std::move(items_.front());
    items_.pop_front();
    queued_bytes_ -= sizes_.front();
    sizes_.pop_front();
    room_.Set();
    return item;
  }

  const size_t capacity_;
  const ChannelFull when_full_;
  const ChannelBytes<T> bytes_;
  std::deque<T> items_;
  std::deque<size_t> sizes_;
  size_t queued_bytes_ = 0;
  bool completed_ = false;
  int64_t dropped_ = 0;
  Event available_;
  Event room_;
};

}  // namespace drav
