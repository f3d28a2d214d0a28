#include "core/logging/std_err_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/logging/log_output.h"
#include "core/base/ascii_text.h"

namespace drav {

std::optional<std::string> StdErrCapture::ResolveTarget(std::optional<std::string_view> value) {
  if (!value || TrimAscii(*value).empty()) return std::nullopt;
  return std::string(*value);
}

bool StdErrCapture::Apply(const std::string& path) {
  // Kept open for good: the duplicated descriptors stay valid either way, and
  // the original must not leak into children (close-on-exec).
  static int capture_fd = -1;
  if (!CreateParentDirectories(path)) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (capture_fd >= 0) ::close(capture_fd);
  capture_fd = fd;
  return ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
}

}  // namespace drav
