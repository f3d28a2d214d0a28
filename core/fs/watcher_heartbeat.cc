/*
 * Writes a time as fixed-width text that replaces the heartbeat file, and reads it back with a
 * size cap.
 */
#include "core/fs/watcher_heartbeat.h"

#include <sys/stat.h>

#include "core/base/ascii_text.h"
#include "core/fs/atomic_write.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"

namespace drav {

namespace {

constexpr size_t kFractionDigits = 7;
constexpr size_t kHeartbeatMaxBytes = 4096;

}  // namespace

std::string WatcherHeartbeat::Format(json::DateTimeOffset time) {
  // ToString drops trailing zeros of the fraction; the file keeps all seven.
  std::string text = time.ToString();
  // With "T" at index 10 this is 19: the dot of the fraction, or the start of the offset when
  // there is no fraction.
  const size_t seconds_end = text.find('T') + 9;  // past "Thh:mm:ss"
  if (seconds_end >= text.size() || text[seconds_end] != '.') {
    text.insert(seconds_end, "." + std::string(kFractionDigits, '0'));
    return text;
  }
  size_t digits = 0;
  while (seconds_end + 1 + digits < text.size() && IsAsciiDigit(text[seconds_end + 1 + digits])) ++digits;
  // For ".12+00:00" two digits are counted, so five zeros go in before the offset:
  // ".1200000+00:00".
  text.insert(seconds_end + 1 + digits, kFractionDigits - digits, '0');
  return text;
}

Result<void> WatcherHeartbeat::Touch(const std::string& path, json::DateTimeOffset now) {
  const size_t slash = path.rfind('/');
  // A bare file name, or a file directly under "/", has no directory to create.
  if (slash != std::string::npos && slash > 0) {
    // An existing directory is left as it is: it may not be ours to tighten.
    const std::string directory = path.substr(0, slash);
    struct stat info {};
    if (stat(directory.c_str(), &info) != 0) {
      if (auto made = OwnerOnlyDirectory::Ensure(directory); !made) return made.error();
    }
  }
  AtomicWriteOptions options;
  options.sync = false;
  return WriteFileAtomic(path, Format(now), options);
}

std::optional<json::DateTimeOffset> WatcherHeartbeat::Read(const std::string& path) {
  auto text = SharedFileText::ReadAllTextShared(path, kHeartbeatMaxBytes);
  // A failed read is not told apart from a missing file; both mean no recorded time.
  if (!text) return std::nullopt;
  return json::DateTimeOffset::Parse(TrimAscii(*text));
}

}  // namespace drav
