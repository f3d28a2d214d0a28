#pragma once

// Lines of a child's output stream.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/utf8.h"

namespace drav {

// One line, without its end ("\n", "\r\n" or a lone "\r"). Bytes that are
// not UTF-8 become U+FFFD; a byte-order mark at the very start of the stream
// is dropped.
struct ChildLine {
  std::string text;
  // True when the line exceeded the limit: `text` is empty and `length`
  // holds how many bytes it had.
  bool dropped = false;
  size_t length = 0;
};

// Splits a byte stream into lines ended by "\n", "\r\n" or a lone "\r", with
// a cap on the length of one line.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line) : max_line_(max_line) {}

  static constexpr size_t kReadChunk = 64 * 1024;
  // The buffer's storage kept between lines. A line longer than this grows
  // the buffer for itself; the storage goes once the line is taken and what
  // follows it fits, so one large line is not held for the stream's life.
  static constexpr size_t kKeptCapacity = 4 * kReadChunk;

  // The storage the buffer holds now, in bytes.
  size_t BufferCapacity() const { return buffer_.capacity(); }

  // Room for the next read.
  std::span<char> Prepare() {
    if (!chunk_) chunk_ = std::make_unique<char[]>(kReadChunk);
    return std::span<char>(chunk_.get(), kReadChunk);
  }
  // Takes in `n` bytes read into the room.
  void Commit(size_t n) {
    if (n == 0) return;
    DropTaken();
    buffer_.append(chunk_.get(), n);
  }

  // Takes in bytes that arrived elsewhere (an output sink's).
  void Append(std::string_view bytes) {
    if (bytes.empty()) return;
    DropTaken();
    buffer_.append(bytes);
  }

  // The next complete line, if the bytes so far hold one; at the end of the
  // stream also an unterminated last line.
  std::optional<ChildLine> Next(bool at_end) {
    if (skip_lf_ && begin_ < buffer_.size()) {
      if (buffer_[begin_] == '\n') ++begin_;
      skip_lf_ = false;
      scan_ = std::max(scan_, begin_);
    }
    if (at_start_) {
      static constexpr std::string_view kBom = "\xEF\xBB\xBF";
      const std::string_view head = std::string_view(buffer_).substr(begin_, 3);
      if (!at_end && head.size() < 3 && kBom.starts_with(head)) return std::nullopt;
      if (head == kBom) begin_ += 3;
      at_start_ = false;
      scan_ = std::max(scan_, begin_);
    }
    const size_t end = FindLineEnd();
    if (end == std::string::npos) {
      scan_ = buffer_.size();
      if (buffer_.size() - begin_ > max_line_) {
        // Keep counting, not keeping, the rest of the line.
        dropped_bytes_ += buffer_.size() - begin_;
        std::string().swap(buffer_);
        begin_ = scan_ = 0;
      }
      if (!at_end || (begin_ == buffer_.size() && dropped_bytes_ == 0)) return std::nullopt;
      return TakeLine(buffer_.size(), buffer_.size());
    }
    size_t next = end + 1;
    if (buffer_[end] == '\r') {
      if (next < buffer_.size()) {
        if (buffer_[next] == '\n') ++next;
      } else {
        skip_lf_ = true;
      }
    }
    return TakeLine(end, next);
  }

 private:
  // The first "\r" or "\n" from scan_ on, or npos: the line feed found
  // first, then a carriage return before it, each by memchr (a search for
  // either byte at once takes a byte at a time).
  size_t FindLineEnd() const {
    if (scan_ >= buffer_.size()) return std::string::npos;
    const char* const from = buffer_.data() + scan_;
    const char* const end = buffer_.data() + buffer_.size();
    const char* const line_feed = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
    const char* const limit = line_feed != nullptr ? line_feed : end;
    const char* const carriage_return =
        static_cast<const char*>(std::memchr(from, '\r', static_cast<size_t>(limit - from)));
    const char* const found = carriage_return != nullptr ? carriage_return : line_feed;
    return found != nullptr ? static_cast<size_t>(found - buffer_.data()) : std::string::npos;
  }

  // Drops the lines taken from the buffer's front; storage grown past
  // kKeptCapacity goes back once what is left fits in it.
  void DropTaken() {
    if (begin_ == 0) return;
    buffer_.erase(0, begin_);
    scan_ -= begin_;
    begin_ = 0;
    if (buffer_.capacity() > kKeptCapacity && buffer_.size() <= kKeptCapacity / 2) {
      std::string kept(buffer_);
      buffer_.swap(kept);
    }
  }

  ChildLine TakeLine(size_t end, size_t next) {
    ChildLine line;
    const size_t length = dropped_bytes_ + (end - begin_);
    if (length > max_line_) {
      line.dropped = true;
    } else {
      line.text = json::ToValidUtf8(std::string_view(buffer_).substr(begin_, end - begin_));
    }
    line.length = length;
    dropped_bytes_ = 0;
    begin_ = scan_ = next;
    // A stream that pauses after a long line would otherwise hold its
    // storage until the next read.
    if (buffer_.capacity() > kKeptCapacity && buffer_.size() - begin_ <= kKeptCapacity / 2) DropTaken();
    return line;
  }

  const size_t max_line_;
  std::unique_ptr<char[]> chunk_;
  std::string buffer_;
  size_t begin_ = 0;  // start of the current line in buffer_
  size_t scan_ = 0;   // bytes before it hold no line end
  size_t dropped_bytes_ = 0;
  bool skip_lf_ = false;
  bool at_start_ = true;
};

}  // namespace drav
