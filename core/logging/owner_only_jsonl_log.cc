/*
 * Serialises appends under one mutex, readying the directory once and rolling the file before a
 * line that would overfill it; a failure at any step comes back to Append, which turns it into a
 * warning.
 */
#include "core/logging/owner_only_jsonl_log.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/logging/log_rotation.h"

namespace drav {
namespace {

constexpr LogMessage kLogAppendFailed{2701001, LogLevel::kWarning, "LogAuditAppendFailed",
                                      "Failed to append audit record for {Subject}: {Failure}"};

}  // namespace

OwnerOnlyJsonlLog::OwnerOnlyJsonlLog(std::string path, Logger logger, uint64_t limit)
    : path_(std::move(path)), logger_(std::move(logger)), limit_(limit) {}

void OwnerOnlyJsonlLog::Append(std::string_view line, std::string_view subject) {
  std::lock_guard lock(mutex_);
  if (auto appended = TryAppend(line); !appended) logger_.Log(kLogAppendFailed, subject, appended.error().message);
}

// Append holds mutex_ here, which guards directory_ready_ and keeps the size check, the roll and
// the write together.
Result<void> OwnerOnlyJsonlLog::TryAppend(std::string_view line) {
  if (!directory_ready_) {
    const std::string directory = std::filesystem::path(path_).parent_path().string();
    if (auto made = OwnerOnlyDirectory::Ensure(directory); !made) return made.error();
    // Set only on success, so after a failed Ensure the next line tries again.
    directory_ready_ = true;
  }
  // With a limit of 100 and 90 bytes present, a 9-byte line plus its line feed makes 100 and fits;
  // a 10-byte line makes 101 and rolls first.
  struct stat st {};
  // An empty file is never rolled: a single line over the limit then stays
  // alone in it, and the older generation is kept.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + line.size() + 1 > limit_) {
    if (auto rolled = RotateLog(path_); !rolled) return rolled.error();
  }
  std::string text(line);
  text += '\n';
  return AppendToFile(path_, text, {.create_mode = kOwnerOnlyFileMode});
}

}  // namespace drav
