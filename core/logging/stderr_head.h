#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

// The first few kilobytes of a child's standard error, kept for error
// reports. Lines are appended with a line feed while they fit; a line that
// does not fit is cut, and once the buffer is full later lines are dropped.
// The buffer never exceeds the capacity. Thread-safe.
class StderrHead {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  // `capacity` counts bytes of UTF-8; a cut never splits a character, and a
  // cut line ends with a line feed like every other line.
  explicit StderrHead(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  void Capture(std::string_view line);

  // The captured text, or none when nothing was captured.
  std::optional<std::string> Text() const;

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace drav
