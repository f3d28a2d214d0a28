#pragma once

// File-level building blocks every store of the daemon rests on: the one
// atomic-write helper, publication that never replaces, reads of files other
// processes are replacing, and deletion that never follows links.
//
// Every descriptor opened here carries O_CLOEXEC. Failures are values: an
// Error whose subject is the path concerned and whose system error is the
// errno behind it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/error.h"

namespace drav {

inline constexpr mode_t kOwnerOnlyFileMode = 0600;
inline constexpr mode_t kOwnerOnlyDirectoryMode = 0700;

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// `count` lower-case hexadecimal digits from the system's secure random source.
std::string RandomHex(size_t count);

namespace json {
struct Guid;
}
// A version 4 GUID from the same source.
json::Guid RandomGuid();

// Writes all of `data` to `fd`, retrying short writes and EINTR; 0 or errno.
int WriteAll(int fd, std::string_view data);

struct AtomicWriteOptions {
  // Exact permission bits of the result (applied after creation, so the
  // umask cannot narrow them). When absent, an existing target keeps its
  // bits and a new file gets kOwnerOnlyFileMode.
  std::optional<mode_t> mode;
  // When the target is a symbolic link, replace the file at the end of the
  // link chain and keep the link; otherwise the link itself is replaced.
  bool follow_links = false;
  // fsync the temporary before the rename and the directory after it.
  bool sync = true;
  // Name of the temporary in the target's directory, given the target's
  // file name. Default: "<name>.<16 hex digits>.tmp". A name is created
  // exclusively, so it must be fresh (include random digits).
  std::function<std::string(std::string_view file_name)> temporary_name;
};

// Replaces `path` as a whole: writes a temporary beside the destination,
// syncs it, renames it over the destination and syncs the directory. Readers
// see the old or the new content, never a mix. On a failure before the
// rename the temporary is removed and the target is untouched; the directory
// is not created. A failure to sync the directory after the rename is
// reported, though the new content is then already in place.
Result<void> WriteFileAtomic(const std::string& path, std::string_view content,
                             const AtomicWriteOptions& options = {});

// The default temporary name of WriteFileAtomic for a target's file name.
std::string DefaultTemporaryName(std::string_view file_name);

// Publishes a finished temporary at `target` without ever replacing it:
// a hard link, or renameat2(RENAME_NOREPLACE) where links are unsupported.
// True when the file now stands at `target` (the temporary is gone); false
// when the target already existed (the temporary is left for the caller).
// Of several concurrent publishers of one target exactly one gets true.
struct ExclusivePublish {
  static Result<bool> TryMove(const std::string& temporary, const std::string& target);
};

// Moves an unreadable file aside to "<path>.corrupt-<UTC yyyyMMddHHmmss>-<32
// hex>" (never replacing anything) so that its store can start afresh and
// the bytes stay for a person to look at. Answers the new path.
Result<std::string> MoveAside(const std::string& path, std::chrono::system_clock::time_point now);

// The most a shared read takes into memory unless the caller gives its own cap.
inline constexpr size_t kMaxSharedReadBytes = size_t{32} << 20;

// Opens `path` for reading a file the daemon does not control the type of: a
// FIFO or device put there (by mistake or not) must neither block the open nor
// feed an endless read. The open is non-blocking and close-on-exec, and the
// result must be a regular file ("invalid", "'<path>' is not a regular
// file.") With `follow_links` false a symbolic link is refused (ELOOP).
Result<UniqueFd> OpenRegularFileForRead(const std::string& path, bool follow_links = true);

// Whether `path` names a directory (links followed); false when it cannot
// be examined.
bool IsExistingDirectory(const std::string& path);

// Reads of files that other processes write, replace or delete meanwhile.
// The file is opened once and read to its end, so a file replaced by rename
// during the read still yields one whole version. A file being written in
// place may be seen partly written.
struct SharedFileText {
  // The whole text as UTF-8. A UTF-8 byte-order mark is skipped; a UTF-16 or
  // UTF-32 mark switches decoding to that form. The file is opened by
  // OpenRegularFileForRead. A file larger than `max_bytes` (by default
  // kMaxSharedReadBytes) is refused (reason "too_large", EFBIG) rather than
  // read into memory. With `follow_links` false a symbolic link is refused
  // (ELOOP), for files in directories shared with other processes.
  static Result<std::string> ReadAllTextShared(const std::string& path,
                                               std::optional<size_t> max_bytes = std::nullopt,
                                               bool follow_links = true);
};

// The text of bytes read from a file's start: a UTF-8 byte-order mark is
// removed, a UTF-16 or UTF-32 mark selects that decoding (malformed units
// become U+FFFD). UTF-8 bytes are otherwise kept as they are.
std::string DecodeFileText(std::string bytes);
// Whether `bytes`, a file's first (up to four) bytes, begin with a UTF-16 or
// UTF-32 byte-order mark.
bool StartsWithWideByteOrderMark(std::string_view bytes);

// The lines of a shared file (opened by OpenRegularFileForRead), read as they
// are asked for. A line ends at
// "\n", "\r" or "\r\n", which are removed. The file is closed when the reader
// is destroyed.
class SharedLineReader {
 public:
  static Result<SharedLineReader> Open(const std::string& path, bool follow_links = true);

  // The next line, or none at the end of the file (or on a read failure,
  // which is then kept in error()).
  std::optional<std::string> Next();
  const std::optional<Error>& error() const { return error_; }

 private:
  SharedLineReader() = default;
  bool Fill();

  UniqueFd fd_;
  std::string path_;
  std::string buffer_;
  size_t position_ = 0;
  bool at_end_ = false;
  std::optional<Error> error_;
};

// Deletes a file, a link or a directory tree without ever following a link:
// a link to a directory is removed as a link, the directory it points to is
// left alone. Failures (permission refused, entries appearing meanwhile) are
// reported.
struct NoFollowTree {
  static Result<void> Delete(const std::string& path);
};

}  // namespace drav
