#pragma once

// An append-only log of JSON lines that only the daemon's user may read
// (directory 0700, file 0600), for decision audit trails. When a line would
// take the file past its limit, the file is first moved to "<name>.1"
// (replacing an older one), so at most two files exist. A line that cannot
// be written is dropped after a warning: the caller never sees a failure.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/logging/log.h"

namespace drav {

class OwnerOnlyJsonlLog {
 public:
  static constexpr uint64_t kDefaultLimit = 1024 * 1024;

  OwnerOnlyJsonlLog(std::string path, Logger logger, uint64_t limit = kDefaultLimit);

  // Any thread. `subject` names the record in a failure warning.
  void Append(std::string_view line, std::string_view subject);

  const std::string& Path() const { return path_; }

 private:
  Result<void> TryAppend(std::string_view line);

  const std::string path_;
  const Logger logger_;
  const uint64_t limit_;
  std::mutex mutex_;
  bool directory_ready_ = false;
};

}  // namespace drav
