#include "core/recording/watcher_liveness.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "core/base/ascii_text.h"
#include "core/fs/file_lock.h"
#include "core/fs/move_aside.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"
#include "core/process/process_start_token.h"

namespace drav {

namespace {

constexpr size_t kMaxPidFileBytes = 4096;

}  // namespace

bool WatcherLiveness::PidAlive(const WatcherPaths& paths, std::string_view session_id) {
  const std::optional<std::string> path = paths.PidFile(session_id);
  if (!path) return false;
  Result<std::string> text = SharedFileText::ReadAllTextShared(*path, kMaxPidFileBytes, /*follow_links=*/false);
  if (!text) {
    const int err = text.error().system.value();
    return !(err == ENOENT || err == ENOTDIR);
  }
  if (text->empty()) return false;
  const size_t line_end = text->find('\n');
  const std::string_view first = TrimAscii(std::string_view(*text).substr(0, line_end));
  std::string_view token;
  if (line_end != std::string::npos) {
    std::string_view rest = std::string_view(*text).substr(line_end + 1);
    token = TrimAscii(rest.substr(0, rest.find('\n')));
  }
  int64_t pid = 0;
  const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), pid);
  if (first.empty() || error != std::errc() || end != first.data() + first.size()) return false;
  if (pid <= 0 || pid > INT32_MAX) return false;
  return !IsGone(static_cast<int>(pid), token);
}

bool WatcherLiveness::IsGone(int pid, std::string_view start_token) {
  if (pid <= 0) return true;
  return ProcessIncarnation{pid, std::string(start_token)}.HasExited();
}

std::optional<UniqueFd> WatcherLiveness::TrySpawnLock(const WatcherPaths& paths, std::string_view session_id) {
  const std::optional<std::string> path = paths.SpawnLockFile(session_id);
  if (!path) return std::nullopt;
  if (!OwnerOnlyDirectory::Ensure(paths.directory)) return std::nullopt;
  Result<std::optional<UniqueFd>> lock = FileLock::TryAcquire(*path);
  if (!lock || !*lock) return std::nullopt;
  return std::move(**lock);
}

std::optional<Result<std::string>> WatcherLiveness::SetAsideDamagedSpawnLock(
    const WatcherPaths& paths, std::string_view session_id, std::chrono::system_clock::time_point now) {
  const std::optional<std::string> path = paths.SpawnLockFile(session_id);
  if (!path) return std::nullopt;
  struct stat info {};
  if (::lstat(path->c_str(), &info) != 0) return std::nullopt;
  if (S_ISREG(info.st_mode)) {
    // Opened as the lock opens it: a file that opens holds a lock, whatever
    // its bytes.
    const UniqueFd fd(::open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.valid()) return std::nullopt;
  }
  return MoveAside(*path, now);
}

}  // namespace drav
