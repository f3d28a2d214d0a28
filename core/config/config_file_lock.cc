/*
 * Serialises updates of a shared file between processes through a lock file in an owner-only
 * directory. Acquiring checks the directory, derives the lock file's name from the target's path,
 * waits, and moves the open descriptor into a lease. From then on the descriptor is the lock, and
 * closing it lets the next process in.
 */
#include "core/config/config_file_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/async/spawn.h"
#include "core/fs/file_lock.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/base/sha256_hex.h"

namespace drav {
namespace {

// Makes sure `directory` is a real directory of ours that nobody else can
// enter. Its failures are this lock's I/O failures.
Result<void> EnsureLockDirectory(const std::string& directory) {
  Result<void> ensured = OwnerOnlyDirectory::EnsureExclusive(directory);
  if (!ensured) return Error::Make(ErrorReason::kIo, "lock directory: " + ensured.error().message);
  return {};
}

}  // namespace

ConfigFileLease::ConfigFileLease(ConfigFileLease&& other) noexcept : fd_(other.fd_.exchange(-1)) {}

ConfigFileLease& ConfigFileLease::operator=(ConfigFileLease&& other) noexcept {
  // Without this check a self-move would release the lock it is meant to keep.
  if (this != &other) {
    Release();
    fd_.store(other.fd_.exchange(-1));
  }
  return *this;
}

void ConfigFileLease::Release() {
  // The exchange hands the descriptor to one caller, so concurrent releases cannot close it twice,
  // when the number might already belong to another file.
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);  // closing the only descriptor drops the flock
}

std::string ConfigFileLock::LockName(std::string_view path) { return "drav-cfg-" + Sha256Hex(FullPath(path)); }

Result<ConfigFileLock::Lease> ConfigFileLock::Acquire(std::string_view path,
                                                      std::string_view lock_directory,
                                                      std::chrono::milliseconds wait, const Clock& clock) {
  const std::string directory = FullPath(lock_directory);
  if (auto ensured = EnsureLockDirectory(directory); !ensured) return ensured.error();
  const std::string lock_path = directory + "/" + LockName(path);
  auto taken = RunToCompletion("config file lock", FileLock::AcquireAsync(lock_path, wait, clock));
  // Three layers are unwrapped in turn: the run itself, the attempt's error, and an empty result
  // when the wait ran out.
  if (!taken) return Error::Make(ErrorReason::kIo, "cannot lock " + lock_path);
  if (!*taken) return taken->error();
  if (!**taken) {
    return Error::Make(ErrorReason::kTimeout, "Timed out waiting for another drav update of " + std::string(path) + ".");
  }
  return Lease((**taken)->Release());
}

}  // namespace drav
