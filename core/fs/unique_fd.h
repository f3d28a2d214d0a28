#pragma once

// An owned file descriptor, writing all of a buffer to one and reading an
// exact count from one. Every
// descriptor the file helpers open carries O_CLOEXEC.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace drav {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying short writes and EINTR; 0 or errno.
int WriteAll(int fd, std::string_view data);

// Reads exactly `count` bytes from `fd` into `out`, retrying short reads and
// EINTR; false at the end of the stream or on a failure (a receive time-out
// included).
bool ReadExact(int fd, char* out, size_t count);

// The same through `write`, a callable with the signature of write(2).
template <typename WriteFn>
int WriteAllWith(WriteFn&& write, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace drav
