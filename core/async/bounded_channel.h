#pragma once

// A bounded queue between a producer that must not block and one
// asynchronous reader. When full it either drops its oldest element (and
// counts the drop) or refuses the newest, as the queue's owner decides:
// output that may be lost drops the oldest; input that must not be lost
// refuses the newest so the caller can report it. Loop-only.
//
//   BoundedChannel<Envelope> envelopes(executor, 2000, ChannelFull::kDropOldest);
//   envelopes.TryWrite(envelope);
//   while (auto next = co_await envelopes.ReadAsync(cancel)) ...

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/event.h"

namespace drav {

enum class ChannelFull { kDropOldest, kRefuseNewest };

template <typename T>
class BoundedChannel {
 public:
  BoundedChannel(boost::asio::any_io_executor executor, size_t capacity, ChannelFull when_full)
      : capacity_(capacity > 0 ? capacity : 1), when_full_(when_full), available_(std::move(executor)) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // False when the channel is completed, or full and refusing the newest.
  bool TryWrite(T item) {
    if (completed_) return false;
    if (items_.size() >= capacity_) {
      if (when_full_ == ChannelFull::kRefuseNewest) return false;
      items_.pop_front();
      ++dropped_;
    }
    items_.push_back(std::move(item));
    available_.Set();
    return true;
  }

  // Nothing more is written; what is queued can still be read.
  void Complete() {
    completed_ = true;
    available_.Set();
  }

  // The oldest element, waiting for one; none once completed and empty, or
  // when `cancel` (or the coroutine's Asio cancellation) came first.
  boost::asio::awaitable<std::optional<T>> ReadAsync(CancelToken cancel = {}) {
    while (items_.empty()) {
      if (completed_) co_return std::nullopt;
      available_.Reset();
      if (!co_await available_.Wait(cancel)) co_return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

  std::optional<T> TryRead() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  size_t Count() const { return items_.size(); }
  size_t Capacity() const { return capacity_; }
  bool IsCompleted() const { return completed_; }
  // Elements dropped to make room (kDropOldest only).
  int64_t Dropped() const { return dropped_; }

 private:
  const size_t capacity_;
  const ChannelFull when_full_;
  std::deque<T> items_;
  bool completed_ = false;
  int64_t dropped_ = 0;
  Event available_;
};

}  // namespace drav
