#pragma once

// A first-in first-out line kept in one vector, for the many queues that
// sit empty most of their life (one or more per hosted agent). A std::deque
// takes a block of slots and its map as soon as it is made, even for no
// item; this holds nothing until the first push, and gives its storage back
// whenever it runs empty. Taking from the front moves an index; the slots
// taken are dropped once they are half the vector, so every operation stays
// amortised constant. Not thread-safe.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace drav {

template <class T>
class SlimQueue {
 public:
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  bool empty() const { return first_ == items_.size(); }
  size_t size() const { return items_.size() - first_; }
  // The storage held, in items: 0 while the queue is empty.
  size_t capacity() const { return items_.capacity(); }

  T& front() { return items_[first_]; }
  const T& front() const { return items_[first_]; }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }

  void push_back(T item) { items_.push_back(std::move(item)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return items_.emplace_back(std::forward<Args>(args)...);
  }

  // Drops the front item.
  void pop_front() {
    Drop(items_[first_++]);
    Compact();
  }
  // Drops the `count` oldest items (at most all of them).
  void pop_front(size_t count) {
    const size_t end = first_ + std::min(count, size());
    while (first_ < end) Drop(items_[first_++]);
    Compact();
  }
  // Removes every item equal to `item`; answers how many went.
  size_t erase(const T& item) {
    const auto from = items_.begin() + static_cast<std::ptrdiff_t>(first_);
    const auto kept_end = std::remove(from, items_.end(), item);
    const size_t removed = static_cast<size_t>(items_.end() - kept_end);
    items_.erase(kept_end, items_.end());
    Compact();
    return removed;
  }
  void clear() {
    std::vector<T>().swap(items_);
    first_ = 0;
  }

  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(first_); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(first_); }
  const_iterator end() const { return items_.end(); }

 private:
  // Lets go of what a taken slot holds now rather than at the next
  // compaction.
  static void Drop(T& slot) { [[maybe_unused]] T dropped = std::move(slot); }

  void Compact() {
    if (first_ == items_.size()) {
      clear();
    } else if (2 * first_ >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(first_));
      first_ = 0;
    }
  }

  // The items from `first_` on are queued; those before it were taken.
  std::vector<T> items_;
  size_t first_ = 0;
};

}  // namespace drav
