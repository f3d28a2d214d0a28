/*
 * Turns a stat result into a comparable value, with both times as one nanosecond count, and tells
 * from the age of the last change whether that value can be relied on.
 */
#include "core/fs/file_facts.h"

namespace drav {

namespace {
// Widened before multiplying: 1 s and 5 ns give 1'000'000'005.
int64_t StatNanos(const struct timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }
}  // namespace

bool FileFacts::SettledAt(std::chrono::system_clock::time_point looked) const {
  const int64_t looked_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(looked.time_since_epoch()).count();
  // Facts looked at 10 s are settled for a file modified at 8 s, not for one modified a nanosecond
  // later.
  return modified_ns <= looked_ns - kSettledNs;
}

FileFacts FileFactsOf(const struct stat& info) {
  return FileFacts{.device = static_cast<uint64_t>(info.st_dev),
                   .inode = static_cast<uint64_t>(info.st_ino),
                   .size = static_cast<int64_t>(info.st_size),
                   .modified_ns = StatNanos(info.st_mtim),
                   .changed_ns = StatNanos(info.st_ctim),
                   .mode = static_cast<uint32_t>(info.st_mode)};
}

std::optional<FileFacts> FileFactsAt(const std::string& path, bool follow_links) {
  struct stat info {};
  if ((follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) return std::nullopt;
  return FileFactsOf(info);
}

}  // namespace drav
