#pragma once

// The bytes a writer has put out so far, in a string of its own or in a
// caller's: the output is the first size() bytes, and the string's bytes past
// it are room for the next writes, grown ahead of the output and never shrunk
// while writing. A hot path asks Room for the most it could write, stores
// through the pointer (eight bytes at a time where it can, with no
// zero-filling or size checks per byte) and then Commits what it wrote;
// TrimToText cuts the string down to the output.

#include <cstddef>
#include <string>
#include <string_view>

namespace drav::json {

class OutputBuffer {
 public:
  OutputBuffer() : out_(own_) {}
  // Writes into `buffer`, reusing its bytes.
  explicit OutputBuffer(std::string& buffer) : out_(buffer) {}
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  std::string_view text() const { return {out_.data(), length_}; }
  void TrimToText() { out_.resize(length_); }

  // Room for `count` more bytes at the end of the output.
  [[gnu::always_inline]] char* Room(size_t count) {
    if (out_.size() - length_ < count) Grow(count);
    return out_.data() + length_;
  }
  // The next `count` bytes of the room are output.
  void Commit(size_t count) { length_ += count; }
  [[gnu::always_inline]] void Put(char c) {
    *Room(1) = c;
    ++length_;
  }
  void Put(std::string_view text);

 private:
  void Grow(size_t count);

  std::string own_;
  std::string& out_;
  size_t length_ = 0;
};

}  // namespace drav::json
