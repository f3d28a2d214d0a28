/*
 * Opens and reads regular files, whole, as a hash, or line by line, and turns text with a
 * byte-order mark into UTF-8. The readers go through OpenRegularFileForRead, which rejects
 * devices, pipes and directories before a byte is read. Whole-file reads then use ReadToEnd under
 * a size cap, and DecodeText picks the conversion from the mark. SharedLineReader keeps a buffer
 * and a position in it: Next takes lines out and calls Fill when it needs more bytes. The stat
 * helpers at the same level work on paths and follow links.
 */
#include "core/fs/shared_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/base/sha256_hex.h"
#include "core/base/utf8.h"

namespace drav {
namespace {

// The size of one Fill, and the least room ReadToEnd starts with.
constexpr size_t kReadChunk = 4096;

// Malformed units (lone surrogates, values past U+10FFFF) become U+FFFD.
void AppendCodePoint(std::string& out, uint32_t code_point) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) code_point = 0xFFFD;
  json::AppendUtf8(out, code_point);
}

enum class TextEncoding { kUtf8, kUtf16Le, kUtf16Be, kUtf32Le, kUtf32Be };

struct ByteOrderMark {
  TextEncoding encoding;
  size_t length;
};

// Needs the first four bytes when the file has them: FF FE 00 00 is UTF-32,
// not UTF-16 followed by a NUL.
ByteOrderMark DetectByteOrderMark(std::string_view bytes) {
  // substr stops at the end of the input, so a file shorter than the mark compares unequal instead
  // of reading out of range.
  auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  using namespace std::string_view_literals;
  if (starts("\xFF\xFE\x00\x00"sv)) return {TextEncoding::kUtf32Le, 4};
  if (starts("\x00\x00\xFE\xFF"sv)) return {TextEncoding::kUtf32Be, 4};
  if (starts("\xEF\xBB\xBF"sv)) return {TextEncoding::kUtf8, 3};
  if (starts("\xFF\xFE"sv)) return {TextEncoding::kUtf16Le, 2};
  if (starts("\xFE\xFF"sv)) return {TextEncoding::kUtf16Be, 2};
  // Without a mark the bytes count as UTF-8; nothing checks that they are.
  return {TextEncoding::kUtf8, 0};
}

uint32_t ReadUnit(std::string_view bytes, size_t at, size_t width, bool little_endian) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    // The most significant byte is taken first in either order: the little-endian bytes 41 00 are
    // read as 00, then 41, giving 0x0041.
    uint32_t byte = static_cast<unsigned char>(bytes[at + (little_endian ? width - 1 - i : i)]);
    value = (value << 8) | byte;
  }
  return value;
}

// Converts UTF-16 or UTF-32 (without the mark) to UTF-8; malformed units and
// a truncated last unit become U+FFFD.
std::string DecodeWide(std::string_view bytes, TextEncoding encoding) {
  const bool little = encoding == TextEncoding::kUtf16Le || encoding == TextEncoding::kUtf32Le;
  const size_t width = (encoding == TextEncoding::kUtf16Le || encoding == TextEncoding::kUtf16Be) ? 2 : 4;
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  while (at + width <= bytes.size()) {
    uint32_t unit = ReadUnit(bytes, at, width, little);
    at += width;
    if (width == 2 && unit >= 0xD800 && unit <= 0xDBFF && at + 2 <= bytes.size()) {
      uint32_t low = ReadUnit(bytes, at, 2, little);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. When
        // the second unit is no low surrogate, `at` stays before it, so the first becomes U+FFFD
        // and the second is decoded by itself.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        at += 2;
      }
    }
    AppendCodePoint(out, unit);
  }
  // One to three bytes too few for a unit are left over here and yield a single replacement
  // character.
  if (at < bytes.size()) AppendCodePoint(out, 0xFFFD);
  return out;
}

std::string DecodeText(std::string bytes) {
  ByteOrderMark mark = DetectByteOrderMark(bytes);
  if (mark.encoding == TextEncoding::kUtf8) {
    // Removes just the mark; malformed UTF-8 passes through unchanged.
    bytes.erase(0, mark.length);
    return bytes;
  }
  return DecodeWide(std::string_view(bytes).substr(mark.length), mark.encoding);
}

// Reads from `fd` to the end of the file, appending to `out`; 0 or errno.
// The bytes go straight into `out`, with room for `expected` of them (what
// the file held when it was examined) and one more, so that a whole file
// takes one read and the one that finds its end; a file that grows meanwhile
// gets more room as it goes.
int ReadToEnd(int fd, std::string& out, std::optional<size_t> max_bytes, size_t expected = 0) {
  // `length` counts the bytes that are real, while out.size() is the room including unread filler.
  // Each way out shrinks `out` back to `length`, so the filler never reaches the caller.
  size_t length = out.size();
  out.resize(length + std::max(expected + 1, kReadChunk));
  while (true) {
    // A read into zero bytes of room would return 0 and look like the end of the file, so the room
    // must grow first.
    if (length == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + length, out.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.resize(length);
      return errno;
    }
    if (n == 0) {
      out.resize(length);
      return 0;
    }
    length += static_cast<size_t>(n);
    // The limit covers what `out` held on entry too. Exactly `max_bytes` is accepted; one byte
    // more fails.
    if (max_bytes && length > *max_bytes) {
      out.resize(length);
      return EFBIG;
    }
  }
}

Error TooLarge(const std::string& path, size_t max_bytes) {
  Error error = Error::FromErrno(EFBIG, "Too large to read", path);
  // Replaces the code derived from errno, so that callers can recognize this case by the kTooLarge
  // reason.
  error.code = std::string(ReasonText(ErrorReason::kTooLarge));
  error.message += " (more than " + std::to_string(max_bytes) + " bytes)";
  return error;
}

}  // namespace

Result<UniqueFd> OpenRegularFileForRead(const std::string& path, bool follow_links) {
  // O_NONBLOCK keeps the open of a pipe without a writer from waiting, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; both matter because the file type is known only
  // after opening. O_NOFOLLOW refuses a link as the last component, while links in the directories
  // before it are still followed.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return Error::FromErrno(errno, "Cannot open", path);
  struct stat st;
  // Examines the open descriptor, not the path, so the type checked belongs to the very file that
  // is read later, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "Cannot examine", path);
  if (!S_ISREG(st.st_mode)) {
    Error error = Error::Make(ErrorReason::kInvalid, "'" + path + "' is not a regular file.");
    error.system = std::make_error_code(std::errc::invalid_argument);
    error.subject = path;
    return error;
  }
  return fd;
}

// Refuses a link as the last component and gives none on any failure, so a partial hash is never
// returned.
std::optional<std::string> Sha256HexOfFile(const std::string& path) {
  Result<UniqueFd> fd = OpenRegularFileForRead(path, false);
  if (!fd) return std::nullopt;
  Sha256Stream stream;
  // Left unfilled: only what each read wrote is used, and a zeroed buffer
  // would keep 64 KB of every pool thread's stack resident.
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t count = ::read(fd->get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    stream.Update(std::string_view(buffer.data(), static_cast<size_t>(count)));
  }
  return stream.FinishHex();
}

bool IsExistingDirectory(const std::string& path) {
  struct stat info {};
  // Follows links, and is false for any failure, so a directory behind an unsearchable parent
  // looks the same as a missing one.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsExistingFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsExistingPath(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::chrono::system_clock::time_point> LastWriteTimeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

std::optional<FileStamp> FileStampOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // Length and time come from one stat call and so describe the same moment.
  return FileStamp{
      .length = static_cast<int64_t>(info.st_size),
      .written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)))};
}

Result<std::string> SharedFileText::ReadAllBytesShared(const std::string& path, std::optional<size_t> max_bytes,
                                                       bool follow_links) {
  const size_t cap = max_bytes.value_or(kMaxSharedReadBytes);
  auto fd = OpenRegularFileForRead(path, follow_links);
  if (!fd) return fd.error();
  // Zeroed, so that a failing fstat leaves the size at 0 and the read goes on with the minimum
  // room.
  struct stat st {};
  // Refuses a file known to be too large before memory is set aside for it. The cap is passed to
  // ReadToEnd as well, since the file can grow after this check and some, such as those under
  // /proc, report size 0.
  if (::fstat(fd->get(), &st) == 0 && static_cast<uint64_t>(st.st_size) > cap) return TooLarge(path, cap);
  std::string bytes;
  // Room for one byte past the cap at most: more fails the read anyway.
  const size_t expected = st.st_size > 0 ? std::min(static_cast<size_t>(st.st_size), cap) : 0;
  if (int err = ReadToEnd(fd->get(), bytes, cap, expected); err != 0) {
    if (err == EFBIG) return TooLarge(path, cap);
    return Error::FromErrno(err, "Cannot read", path);
  }
  return bytes;
}

Result<std::string> SharedFileText::ReadAllTextShared(const std::string& path, std::optional<size_t> max_bytes,
                                                      bool follow_links) {
  Result<std::string> bytes = ReadAllBytesShared(path, max_bytes, follow_links);
  if (!bytes) return bytes.error();
  return DecodeText(std::move(*bytes));
}

std::string DecodeFileText(std::string bytes) { return DecodeText(std::move(bytes)); }

bool StartsWithWideByteOrderMark(std::string_view bytes) {
  // False for a UTF-8 mark as well as for no mark, since neither needs conversion.
  return DetectByteOrderMark(bytes).encoding != TextEncoding::kUtf8;
}

Result<SharedLineReader> SharedLineReader::Open(const std::string& path, bool follow_links) {
  SharedLineReader reader;
  reader.path_ = path;
  auto fd = OpenRegularFileForRead(path, follow_links);
  if (!fd) return fd.error();
  reader.fd_ = std::move(*fd);
  // Enough bytes to see a byte-order mark.
  while (!reader.at_end_ && reader.buffer_.size() < 4) reader.Fill();
  if (reader.error_) return *reader.error_;
  ByteOrderMark mark = DetectByteOrderMark(reader.buffer_);
  if (mark.encoding == TextEncoding::kUtf8) {
    // Starts behind the mark, so that it does not become part of the first line.
    reader.position_ = mark.length;
    return reader;
  }
  // Wide text is rare here (some editors' files): decode it as a whole.
  if (int err = ReadToEnd(reader.fd_.get(), reader.buffer_, kMaxSharedReadBytes); err != 0) {
    if (err == EFBIG) return TooLarge(path, kMaxSharedReadBytes);
    return Error::FromErrno(err, "Cannot read", path);
  }
  reader.buffer_ = DecodeWide(std::string_view(reader.buffer_).substr(mark.length), mark.encoding);
  // The buffer now holds the entire text, and with the end marked Next serves from it without
  // calling Fill, which would append undecoded bytes.
  reader.at_end_ = true;
  reader.fd_.Reset();
  return reader;
}

Result<SharedLineReader> SharedLineReader::OpenAt(const std::string& path, uint64_t offset, bool follow_links) {
  // The start of the file goes through Open for its mark handling. At other offsets no mark is
  // looked for and the bytes are taken as they are; an offset inside a line makes the first result
  // the rest of that line.
  if (offset == 0) return Open(path, follow_links);
  SharedLineReader reader;
  reader.path_ = path;
  auto fd = OpenRegularFileForRead(path, follow_links);
  if (!fd) return fd.error();
  if (::lseek(fd->get(), static_cast<off_t>(offset), SEEK_SET) < 0) return Error::FromErrno(errno, "Cannot seek", path);
  reader.fd_ = std::move(*fd);
  return reader;
}

bool SharedLineReader::Fill() {
  // Drops the lines already handed out, so the buffer holds little more than the current line and
  // one chunk. This shifts positions: an index found before a Fill is invalid after it, which is
  // why Next searches again.
  buffer_.erase(0, position_);
  position_ = 0;
  char chunk[kReadChunk];
  while (true) {
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A failed read also ends the input: Next hands out what is buffered and then gives none, and
    // `error_` keeps the difference from a normal end.
    if (n < 0) error_ = Error::FromErrno(errno, "Cannot read", path_);
    if (n <= 0) {
      at_end_ = true;
      fd_.Reset();
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// Lines end at "\n", "\r" or "\r\n", and the ending is not part of the result. The loop always
// advances, since a Fill either adds bytes or sets `at_end_`.
std::optional<std::string> SharedLineReader::Next() {
  while (true) {
    size_t end = buffer_.find_first_of("\r\n", position_);
    if (end != std::string::npos) {
      // A "\r" at the end of the buffer may be the first half of "\r\n".
      if (buffer_[end] == '\r' && end + 1 == buffer_.size() && !at_end_) {
        Fill();
        continue;
      }
      std::string line = buffer_.substr(position_, end - position_);
      position_ = end + 1;
      // Takes "\r\n" as one ending; without this step "a\r\nb" would give an empty line between
      // "a" and "b".
      if (buffer_[end] == '\r' && position_ < buffer_.size() && buffer_[position_] == '\n') ++position_;
      return line;
    }
    if (at_end_) {
      // Text after the last ending is still a line, but an ending at the very end opens no new
      // one: "a\nb" gives "a" and "b", "a\n" just "a".
      if (position_ >= buffer_.size()) return std::nullopt;
      std::string line = buffer_.substr(position_);
      position_ = buffer_.size();
      return line;
    }
    Fill();
  }
}

}  // namespace drav
