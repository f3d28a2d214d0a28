/*
 * Puts new content in place of a file by building a complete temporary beside it and then moving
 * that over the target, and appends data to an existing or new file. The replacing path runs as a
 * fixed sequence: create, set mode, write, set times, sync, close, publish, sync the directory.
 * Each step relies on the one before it, and a failure up to the publishing removes the temporary.
 * The caller chooses the shape of the temporary's name through the options, while the append path
 * works on the file itself and needs no temporary.
 */
#include "core/fs/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fs/exclusive_publish.h"
#include "core/fs/file_modes.h"
#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"
#include "core/fs/secure_random.h"
#include "core/fs/unique_fd.h"

namespace drav {
namespace {

Result<void> Fail(int err, std::string_view what, std::string path) {
  return Error::FromErrno(err, what, std::move(path));
}

// Keeps the slash, so a file name can be added directly: "/etc/a" gives "/etc/", while "a" gives
// an empty prefix.
std::string_view DirectoryPrefixOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// Returns 0 or an errno value. The error is copied before the close, which may overwrite errno.
int SyncDirectory(AtomicWriteCalls& calls, const std::string& directory) {
  const int fd = calls.Open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  int err = 0;
  // Some file systems cannot sync a directory; nothing more can be done there.
  if (calls.Fsync(fd) != 0 && errno != EINVAL && errno != EROFS) err = errno;
  // Nothing was written through this descriptor, so its close cannot lose data.
  calls.Close(fd);
  return err;
}

class SystemCalls final : public AtomicWriteCalls {
 public:
  int Open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int Fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  ssize_t Write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  int Fsync(int fd) override { return ::fsync(fd); }
  int Close(int fd) override { return ::close(fd); }
  int Rename(const char* from, const char* to) override { return ::rename(from, to); }
  int Unlink(const char* path) override { return ::unlink(path); }
};

}  // namespace

std::string DashedTemporaryName(std::string_view file_name) {
  return std::string(file_name) + ".tmp-" + RandomHex(8);
}

std::string VendorTemporaryName(std::string_view file_name) {
  return std::string(file_name) + ".tmp-" + std::to_string(::getpid()) + "-" + RandomHex(32);
}

std::string DefaultTemporaryName(std::string_view file_name) {
  return std::string(file_name) + "." + RandomHex(16) + ".tmp";
}

// The star also spans dots, so the names from ProcessTemporaryName and WideTemporaryName match
// this pattern too; those starting with a dot or ending in hex digits do not.
std::string DefaultTemporaryPattern(std::string_view file_name) { return std::string(file_name) + ".*.tmp"; }

std::string ProcessTemporaryName(std::string_view file_name) {
  return std::string(file_name) + "." + std::to_string(::getpid()) + "." + RandomHex(32) + ".tmp";
}

std::string HiddenTemporaryName(std::string_view file_name) {
  return "." + std::string(file_name) + "." + RandomHex(32) + ".tmp";
}

std::string WideTemporaryName(std::string_view file_name) {
  return std::string(file_name) + "." + RandomHex(32) + ".tmp";
}

// One instance serves all callers; it holds no state, so sharing it needs no lock.
AtomicWriteCalls& SystemAtomicWriteCalls() {
  static SystemCalls calls;
  return calls;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view content,
                             const AtomicWriteOptions& options) {
  return WriteFileAtomicWith(SystemAtomicWriteCalls(), path, content, options);
}

Result<void> WriteFileAtomicWith(AtomicWriteCalls& calls, const std::string& path, std::string_view content,
                                 const AtomicWriteOptions& options) {
  std::string destination = path;
  if (options.follow_links) {
    if (auto target = FinalLinkTarget(path)) destination = *target;
  }
  mode_t mode = kOwnerOnlyFileMode;
  if (options.mode) {
    mode = *options.mode;
  } else if (struct stat existing; ::stat(destination.c_str(), &existing) == 0) {
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100640
    // becomes 0640.
    mode = existing.st_mode & 07777;
  }

  const std::string_view file_name = FileNamePart(destination);
  const std::string directory_prefix(DirectoryPrefixOf(destination));
  // The temporary must share the target's directory, because a rename cannot cross file systems.
  const std::string temporary =
      directory_prefix + (options.temporary_name ? options.temporary_name(file_name) : DefaultTemporaryName(file_name));

  // O_EXCL makes a name already in use fail here. Nothing is unlinked in that case, since the file
  // belongs to someone else.
  UniqueFd fd(calls.Open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(errno, "Cannot create temporary", temporary);

  // Callers pass errno as an argument, so its value is taken before the close and unlink below can
  // change it.
  auto fail_and_remove = [&](int err, std::string_view what) {
    if (fd.valid()) calls.Close(fd.Release());
    calls.Unlink(temporary.c_str());
    return Fail(err, what, temporary);
  };
  auto write = [&](int to, const void* bytes, size_t size) { return calls.Write(to, bytes, size); };
  // The umask narrows the mode given to open: 0666 under umask 022 creates 0644. Setting it again
  // on the descriptor gives the exact bits.
  if (calls.Fchmod(fd.get(), mode) != 0) return fail_and_remove(errno, "Cannot set mode of");
  if (int err = WriteAllWith(write, fd.get(), content); err != 0) return fail_and_remove(err, "Cannot write");
  if (options.times) {
    const auto since_epoch = options.times->time_since_epoch();
    // Rounds down, not toward zero, because the nanosecond part must lie in 0 to 999999999. A time
    // 1.5 s before the epoch becomes -2 s plus 500000000 ns.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    const timespec at{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
    const timespec times[2] = {at, at};
    // Must follow the write, which would itself move the modification time.
    if (::futimens(fd.get(), times) != 0) return fail_and_remove(errno, "Cannot set times of");
  }
  // Syncing before the rename keeps a crash from leaving the target's name on content that never
  // reached the disk.
  if (options.sync && calls.Fsync(fd.get()) != 0) return fail_and_remove(errno, "Cannot sync");
  // Ownership is released first, so the descriptor is not closed a second time on failure. The
  // result matters because some file systems report a failed write only at close.
  if (calls.Close(fd.Release()) != 0) return fail_and_remove(errno, "Cannot close");
  if (options.still_wanted && !options.still_wanted()) {
    calls.Unlink(temporary.c_str());
    Error aborted = Error::Make(AtomicWriteReason::kWriteAborted, "The write of '" + destination + "' was given up.");
    aborted.subject = destination;
    return aborted;
  }
  if (!options.replace) {
    Result<bool> published = ExclusivePublish::TryMove(temporary, destination);
    // The temporary is left over both when the move failed and when the destination was already
    // taken; only a successful move uses it up.
    if (!published || !*published) calls.Unlink(temporary.c_str());
    if (!published) return published.error();
    if (!*published) {
      Error exists = Error::Make(AtomicWriteReason::kTargetExists, "'" + destination + "' exists already.");
      exists.subject = destination;
      return exists;
    }
  } else if (calls.Rename(temporary.c_str(), destination.c_str()) != 0) {
    int err = errno;
    calls.Unlink(temporary.c_str());
    return Fail(err, "Cannot replace", destination);
  }
  if (options.sync) {
    // An empty prefix means the target was named relative to the current directory.
    std::string directory = directory_prefix.empty() ? "." : directory_prefix;
    if (int err = SyncDirectory(calls, directory); err != 0) return Fail(err, "Cannot sync directory", directory);
  }
  return {};
}

Result<void> AppendToFile(const std::string& path, std::string_view data, const AppendOptions& options) {
  // Non-blocking, so that a FIFO in the file's place (with nobody reading it)
  // fails the open instead of holding the caller; anything but a regular file
  // is then refused. For a regular file the flag changes nothing.
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (options.create_mode ? O_CREAT : 0);
  // The creation mode is used only for a file made here, and the umask applies to it, unlike in
  // WriteFileAtomicWith.
  UniqueFd fd(::open(path.c_str(), flags, options.create_mode.value_or(0)));
  if (!fd.valid()) return Error::FromErrno(errno, "Could not open the file", path);
  struct stat facts {};
  if (::fstat(fd.get(), &facts) != 0) return Error::FromErrno(errno, "Could not inspect", path);
  // No system call failed at this point, so EINVAL is supplied by hand.
  if (!S_ISREG(facts.st_mode)) return Error::FromErrno(EINVAL, "Not a regular file:", path);
  if (const int err = WriteAll(fd.get(), data); err != 0) return Error::FromErrno(err, "Could not append to", path);
  // Flushes the data and the size needed to read it back, but not necessarily metadata such as the
  // times.
  if (options.sync && ::fdatasync(fd.get()) != 0) return Error::FromErrno(errno, "Could not sync", path);
  return {};
}

}  // namespace drav
