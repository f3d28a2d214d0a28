/*
 * Moves descriptors between owners and repeats read and write calls until a transfer is complete
 * or fails.
 */
#include "core/fs/unique_fd.h"

#include <unistd.h>

#include <utility>

namespace drav {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Release empties `other` before Reset closes the old descriptor, so the new one has a single
  // owner.
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() { return std::exchange(fd_, -1); }

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool ReadExact(int fd, char* out, size_t count) {
  while (count > 0) {
    const ssize_t n = ::read(fd, out, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

int WriteAll(int fd, std::string_view data) {
  return WriteAllWith([](int to, const void* bytes, size_t size) { return ::write(to, bytes, size); }, fd, data);
}

}  // namespace drav
