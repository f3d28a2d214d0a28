#pragma once

// The bytes a writer has put out so far, in a string of its own or in a
// caller's: the output is the string's bytes up to the cursor, and its bytes
// past it are room for the next writes, grown ahead of the output and never
// shrunk while writing. A hot path asks Room for the most it could write,
// stores through the pointer (eight bytes at a time where it can, with no
// zero-filling or size checks per byte) and then Commits what it wrote;
// TrimToText cuts the string down to the output. The cursor and the end of
// the room are kept as pointers, so that a step costs one comparison of two
// of them and no look into the string.

#include <cstddef>
#include <string>
#include <string_view>

namespace drav::json {

class OutputBuffer {
 public:
  OutputBuffer() : out_(own_), at_(own_.data()), room_end_(own_.data() + own_.size()) {}
  // Writes into `buffer`, reusing its bytes.
  explicit OutputBuffer(std::string& buffer)
      : out_(buffer), at_(buffer.data()), room_end_(buffer.data() + buffer.size()) {}
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  std::string_view text() const { return {out_.data(), size()}; }
  size_t size() const { return static_cast<size_t>(at_ - out_.data()); }
  void TrimToText() {
    const size_t length = size();
    out_.resize(length);
    at_ = out_.data() + length;
    room_end_ = at_;
  }

  // Room for `count` more bytes at the end of the output.
  [[gnu::always_inline]] char* Room(size_t count) {
    if (static_cast<size_t>(room_end_ - at_) < count) Grow(count);
    return at_;
  }
  // The next `count` bytes of the room are output.
  void Commit(size_t count) { at_ += count; }
  // The output ends at `end`, a pointer into the room.
  void CommitTo(char* end) { at_ = end; }
  [[gnu::always_inline]] void Put(char c) {
    *Room(1) = c;
    ++at_;
  }
  void Put(std::string_view text);

 private:
  void Grow(size_t count);

  std::string own_;
  std::string& out_;
  char* at_;
  char* room_end_;
};

}  // namespace drav::json
