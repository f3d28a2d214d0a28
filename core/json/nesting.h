#pragma once

// The containers a reader is inside: how deep, and whether each level is an
// object or an array, up to the reader's limit.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drav::json {

class Nesting {
 public:
  explicit Nesting(int max_depth) : max_depth_(max_depth) {}

  int depth() const { return depth_; }
  int max_depth() const { return max_depth_; }
  // Whether another container would nest deeper than the limit.
  bool full() const { return depth_ >= max_depth_; }
  // Whether the innermost container is an object (one is open).
  bool InObject() const {
    const int level = depth_ - 1;
    return level < 64 ? (object_bits_ >> level) & 1 : (deep_object_bits_[(level - 64) / 64] >> ((level - 64) % 64)) & 1;
  }
  // Opens a container (when not full()).
  [[gnu::always_inline]] void Push(bool object) {
    uint64_t* bits = &object_bits_;
    int bit = depth_;
    if (depth_ >= 64) {
      const size_t word = static_cast<size_t>(depth_ - 64) / 64;
      if (deep_object_bits_.size() <= word) deep_object_bits_.resize(word + 1);
      bits = &deep_object_bits_[word];
      bit = (depth_ - 64) % 64;
    }
    if (object) {
      *bits |= uint64_t{1} << bit;
    } else {
      *bits &= ~(uint64_t{1} << bit);
    }
    ++depth_;
  }
  void Pop() { --depth_; }

 private:
  int depth_ = 0;
  uint64_t object_bits_ = 0;                // bit d-1: level d is an object
  std::vector<uint64_t> deep_object_bits_;  // the same for levels past 64
  int max_depth_;
};

}  // namespace drav::json
