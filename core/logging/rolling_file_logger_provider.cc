/*
 * Appends formatted log entries to one file and swaps in a fresh file once the size limit is
 * passed. Open prepares the directory, the descriptor and the starting size; Write then formats,
 * writes and counts under mutex_, which also guards rotation and disposal. The size is tracked in
 * memory, so the file is queried only at opening and after a failed write.
 */
#include "core/logging/rolling_file_logger_provider.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/unique_fd.h"
#include "core/logging/log_output.h"
#include "core/logging/log_rotation.h"

namespace drav {
namespace {

constexpr int kLogFileMode = 0600;

int OpenLogFile(const std::string& path, int extra_flags) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | extra_flags, kLogFileMode);
}

}  // namespace

Result<std::shared_ptr<RollingFileLoggerProvider>> RollingFileLoggerProvider::Open(
    std::string path, const Clock& clock, int64_t max_bytes, LogLevel minimum_level) {
  if (!CreateParentDirectories(path)) return Error::FromErrno(errno, "Cannot create the log directory of", path);
  int fd = OpenLogFile(path, 0);
  if (fd < 0) return Error::FromErrno(errno, "Cannot open the log file", path);
  struct stat st {};
  // Bytes already in the file count towards the limit, since O_APPEND continues after them.
  int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return std::make_shared<RollingFileLoggerProvider>(std::move(path), clock, max_bytes, minimum_level,
                                                     OpenedFile{fd, size});
}

// Takes over file.fd, which Dispose closes. The clock is held by reference and must outlive the
// provider.
RollingFileLoggerProvider::RollingFileLoggerProvider(std::string path, const Clock& clock, int64_t max_bytes,
                                                     LogLevel minimum_level, OpenedFile file)
    : path_(std::move(path)),
      clock_(clock),
      max_bytes_(max_bytes),
      minimum_level_(minimum_level),
      fd_(file.fd),
      size_(file.size) {}

RollingFileLoggerProvider::~RollingFileLoggerProvider() { Dispose(); }

bool RollingFileLoggerProvider::IsEnabled(LogLevel level) const {
  return level != LogLevel::kNone && level >= minimum_level_;
}

void RollingFileLoggerProvider::Write(LogLevel level, std::string_view category, int, std::string_view text) {
  if (!IsEnabled(level)) return;
  std::string line;
  line.reserve(32 + category.size() + text.size());
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  // Read under the lock, so time stamps follow the order of the lines unless the clock steps back.
  AppendLocalTimestamp(line, clock_.UtcNow());
  line.push_back(' ');
  line.append(LogLevelTag(level));
  line.append(": ");
  line.append(category);
  line.append("  ");
  line.append(text);
  line.push_back('\n');
  // A short write (full disk) still counts what reached the file.
  struct stat st {};
  if (WriteAll(fd_, line) == 0) {
    size_ += static_cast<int64_t>(line.size());
  } else if (::fstat(fd_, &st) == 0) {
    size_ = st.st_size;
  }
  // With a limit of 100 and 90 bytes present, a 20-byte line still goes in whole, and the 110-byte
  // file is then rolled.
  if (size_ > max_bytes_) RotateLocked();
}

// The caller must hold mutex_, which is not recursive.
void RollingFileLoggerProvider::RotateLocked() {
  // The current file stays open until the new one is in place, so a failed
  // step leaves logging going on in the same file.
  if (!RotateLog(path_)) return;
  int fd = OpenLogFile(path_, O_TRUNC);
  // fd_ still refers to the renamed file, so the name is moved back to match it. size_ stays over
  // the limit, so the next entry written tries again.
  if (fd < 0) {
    ::rename(OlderLogGeneration(path_).c_str(), path_.c_str());
    return;
  }
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
}

void RollingFileLoggerProvider::Dispose() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  // Makes later writes return early and a second call, such as the destructor's, close nothing.
  fd_ = -1;
}

}  // namespace drav
