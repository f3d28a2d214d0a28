#pragma once

// Reads of files that other processes write, replace or delete meanwhile,
// and of files whose type the daemon does not control. Every descriptor
// opened here carries O_CLOEXEC; failures are values whose subject is the
// path concerned.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/fs/unique_fd.h"

namespace drav {

// The most a shared read takes into memory unless the caller gives its own cap.
inline constexpr size_t kMaxSharedReadBytes = size_t{32} << 20;

// Opens `path` for reading a file the daemon does not control the type of: a
// FIFO or device put there (by mistake or not) must neither block the open nor
// feed an endless read. The open is non-blocking and close-on-exec, and the
// result must be a regular file ("invalid", "'<path>' is not a regular
// file.") With `follow_links` false a symbolic link is refused (ELOOP).
Result<UniqueFd> OpenRegularFileForRead(const std::string& path, bool follow_links = true);

// The SHA-256 digest (lower-case hexadecimal) of the regular file `path`,
// opened by OpenRegularFileForRead without following a link and read as a
// stream; none when it cannot be read.
std::optional<std::string> Sha256HexOfFile(const std::string& path);

// Whether `path` names a directory (links followed); false when it cannot
// be examined.
bool IsExistingDirectory(const std::string& path);
// Whether `path` names a regular file (links followed).
bool IsExistingFile(const std::string& path);
// Whether anything exists at `path` (links followed).
bool IsExistingPath(const std::string& path);
// The last modification time of what `path` names (links followed), to the
// file system's precision; none when it cannot be examined.
std::optional<std::chrono::system_clock::time_point> LastWriteTimeOf(const std::string& path);
// The length and last modification time of the regular file `path` names
// (links followed), read in one look; none when it is no such file.
struct FileStamp {
  int64_t length = 0;
  std::chrono::system_clock::time_point written;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> FileStampOf(const std::string& path);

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
  // The same read, bytes as they are (no decoding, no mark removed).
  static Result<std::string> ReadAllBytesShared(const std::string& path,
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
  // Reads from byte `offset` on (a tail of a growing file): no byte-order
  // mark is looked for, and the first line may be the end of a longer one.
  // An offset at or past the end gives no lines.
  static Result<SharedLineReader> OpenAt(const std::string& path, uint64_t offset, bool follow_links = true);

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

}  // namespace drav
