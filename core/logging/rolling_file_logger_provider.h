#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "core/logging/log.h"
#include "core/async/clock.h"
#include "core/base/error.h"

namespace drav {

// The log file destination. Each entry is one line
//
//   2024-05-01 09:05:03.042 warn: Example.Category  hello world
//
// (local time to the millisecond, level tag and colon, category, two spaces,
// message), written with one write call and so visible at once. When a line
// leaves the file larger than the size limit the file is renamed to
// `<path>.1` (replacing the previous one) and a new, empty file is started;
// if that rename fails, logging continues in the same file.
//
// Thread-safe: entries of all categories are serialised by one lock, so lines
// never interleave and a rotation never splits a line.
class RollingFileLoggerProvider final : public LogSink {
 public:
  static constexpr int64_t kDefaultMaxBytes = 10 * 1024 * 1024;

  // Opens `path` for appending (mode 0600 when created), creating the missing
  // directories above it owner-only.
  static Result<std::shared_ptr<RollingFileLoggerProvider>> Open(
      std::string path, const Clock& clock, int64_t max_bytes = kDefaultMaxBytes,
      LogLevel minimum_level = LogLevel::kInformation);

  ~RollingFileLoggerProvider() override;

  // True when `level` is at least the minimum and is not none.
  bool IsEnabled(LogLevel level) const;

  void Write(LogLevel level, std::string_view category, int event_id, std::string_view text) override;

  // Closes the file; later entries are dropped.
  void Dispose();

  const std::string& path() const { return path_; }

 private:
  struct OpenedFile {
    int fd;
    int64_t size;
  };

 public:
  // Reached only through Open (OpenedFile is private).
  RollingFileLoggerProvider(std::string path, const Clock& clock, int64_t max_bytes, LogLevel minimum_level,
                            OpenedFile file);

 private:
  void RotateLocked();

  const std::string path_;
  const Clock& clock_;
  const int64_t max_bytes_;
  const LogLevel minimum_level_;

  std::mutex mutex_;
  int fd_;         // -1 once disposed
  int64_t size_;   // bytes in the current file
};

}  // namespace drav
