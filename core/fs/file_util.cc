/*
 * Reads text files, replaces files atomically, deletes trees and makes random names. Whole-file
 * reads and SharedLineReader both start at OpenRegularFileForRead and share the byte-order mark
 * detection, so they agree on encodings; the line reader streams UTF-8 in chunks but decodes wide
 * text at once. Low-level helpers return 0 or an errno value, which their callers turn into an
 * Error naming the path. UniqueFd closes descriptors on early returns, whereas NoFollowTree has to
 * close its directory streams by hand.
 */
#include "core/fs/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/utf8.h"
#include "core/fs/path_safety.h"
#include "core/json/values.h"

namespace drav {
namespace {

constexpr size_t kReadChunk = 4096;

Result<void> Fail(int err, std::string_view what, std::string path) {
  return Error::FromErrno(err, what, std::move(path));
}

// Malformed units (lone surrogates, values past U+10FFFF) become U+FFFD.
void AppendCodePoint(std::string& out, uint32_t code_point) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) code_point = 0xFFFD;
  json::AppendUtf8(out, code_point);
}

enum class TextEncoding { kUtf8, kUtf16Le, kUtf16Be, kUtf32Le, kUtf32Be };

// A length of 0 means no mark was found; the text is then taken as UTF-8.
struct ByteOrderMark {
  TextEncoding encoding;
  size_t length;
};

// Needs the first four bytes when the file has them: FF FE 00 00 is UTF-32,
// not UTF-16 followed by a NUL.
ByteOrderMark DetectByteOrderMark(std::string_view bytes) {
  // substr stops at the end of the input, so bytes shorter than the mark simply compare unequal.
  auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  using namespace std::string_view_literals;
  // The sv literals keep their zero bytes; a plain C string would end at the first one.
  if (starts("\xFF\xFE\x00\x00"sv)) return {TextEncoding::kUtf32Le, 4};
  if (starts("\x00\x00\xFE\xFF"sv)) return {TextEncoding::kUtf32Be, 4};
  if (starts("\xEF\xBB\xBF"sv)) return {TextEncoding::kUtf8, 3};
  if (starts("\xFF\xFE"sv)) return {TextEncoding::kUtf16Le, 2};
  if (starts("\xFE\xFF"sv)) return {TextEncoding::kUtf16Be, 2};
  return {TextEncoding::kUtf8, 0};
}

// Builds the value from the most significant byte down. The little-endian bytes 3D D8 are read
// last to first and give 0xD83D. The caller makes sure that `width` bytes remain at `at`.
uint32_t ReadUnit(std::string_view bytes, size_t at, size_t width, bool little_endian) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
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
    // A high surrogate takes the next unit with it only if that is a low one: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Otherwise `at` stays before the second unit, which
    // is decoded on its own in the next round.
    if (width == 2 && unit >= 0xD800 && unit <= 0xDBFF && at + 2 <= bytes.size()) {
      uint32_t low = ReadUnit(bytes, at, 2, little);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        at += 2;
      }
    }
    AppendCodePoint(out, unit);
  }
  // Fewer than `width` bytes are left over; together they give one U+FFFD.
  if (at < bytes.size()) AppendCodePoint(out, 0xFFFD);
  return out;
}

// UTF-8 only loses its mark and is not validated, so malformed sequences reach the caller as they
// are.
std::string DecodeText(std::string bytes) {
  ByteOrderMark mark = DetectByteOrderMark(bytes);
  if (mark.encoding == TextEncoding::kUtf8) {
    bytes.erase(0, mark.length);
    return bytes;
  }
  return DecodeWide(std::string_view(bytes).substr(mark.length), mark.encoding);
}

// Reads from `fd` to the end of the file, appending to `out`; 0 or errno.
int ReadToEnd(int fd, std::string& out, std::optional<size_t> max_bytes) {
  char chunk[kReadChunk];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(chunk, static_cast<size_t>(n));
    // The limit counts what `out` held before the call too. It is tested after appending: with a
    // limit of 10, 10 bytes pass and 11 give EFBIG, and `out` may exceed the limit by up to one
    // chunk.
    if (max_bytes && out.size() > *max_bytes) return EFBIG;
  }
}

Error TooLarge(const std::string& path, size_t max_bytes) {
  Error error = Error::FromErrno(EFBIG, "Too large to read", path);
  // Replaces the code derived from errno, so callers can tell this case by its reason.
  error.code = std::string(reason::kTooLarge);
  error.message += " (more than " + std::to_string(max_bytes) + " bytes)";
  return error;
}

std::string_view FileNameOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Keeps the slash, so prefix and file name joined give the path again: "/a/b" splits into "/a/"
// and "b", and "b" into "" and "b".
std::string_view DirectoryPrefixOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

int SyncDirectory(const std::string& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  // Some file systems cannot sync a directory; nothing more can be done there.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) return errno;
  return 0;
}

}  // namespace

Result<UniqueFd> OpenRegularFileForRead(const std::string& path, bool follow_links) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. Both are turned away below.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return Error::FromErrno(errno, "Cannot open", path);
  struct stat st;
  // Examines the open descriptor rather than the path, so the file checked is the file returned.
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "Cannot examine", path);
  if (!S_ISREG(st.st_mode)) {
    Error error = Error::Make(reason::kInvalid, "'" + path + "' is not a regular file.");
    error.system = std::make_error_code(std::errc::invalid_argument);
    error.subject = path;
    return error;
  }
  return fd;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // `other` gives up its descriptor before this object closes its own old one, and is left empty
  // with -1.
  if (this != &other) Reset(other.Release());
  return *this;
}

// The caller now has to close the descriptor.
int UniqueFd::Release() { return std::exchange(fd_, -1); }

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Returns exactly `count` lowercase hex digits from the kernel's random source and throws
// std::system_error when that fails. An odd count drops the last half byte: for 3 digits the bytes
// AB CD give "abc".
std::string RandomHex(size_t count) {
  std::vector<unsigned char> bytes((count + 1) / 2);
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    // getrandom may deliver fewer bytes than asked, so the rest is requested again.
    filled += static_cast<size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    unsigned char byte = bytes[i / 2];
    text.push_back(kDigits[i % 2 == 0 ? byte >> 4 : byte & 0xF]);
  }
  return text;
}

// write may accept only part of the data; the loop continues with what remains. On an error, part
// of the data may already have been written.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

json::Guid RandomGuid() {
  const std::string hex = RandomHex(32);
  json::Guid guid;
  for (size_t i = 0; i < guid.bytes.size(); ++i) {
    guid.bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  // Marks the value as a random (version 4) UUID: in byte 6 the high half becomes 4 (AB gives 4B),
  // in byte 8 the top two bits become 10 (FF gives BF). The other 122 bits stay random.
  guid.bytes[6] = static_cast<uint8_t>((guid.bytes[6] & 0x0F) | 0x40);
  guid.bytes[8] = static_cast<uint8_t>((guid.bytes[8] & 0x3F) | 0x80);
  return guid;
}

// The random part lets several writers of one file work side by side, each with its own temporary.
std::string DefaultTemporaryName(std::string_view file_name) {
  return std::string(file_name) + "." + RandomHex(16) + ".tmp";
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view content,
                             const AtomicWriteOptions& options) {
  std::string destination = path;
  // The link's target is replaced and the link stays. Without this option the rename below
  // replaces the link itself.
  if (options.follow_links) {
    if (auto target = FinalLinkTarget(path)) destination = *target;
  }
  mode_t mode = kOwnerOnlyFileMode;
  // An explicit mode wins, then the mode of the file being replaced, then owner-only for a new
  // file.
  if (options.mode) {
    mode = *options.mode;
  } else if (struct stat existing; ::stat(destination.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  }

  // The temporary stands in the destination's directory because rename works only within one file
  // system.
  const std::string_view file_name = FileNameOf(destination);
  const std::string directory_prefix(DirectoryPrefixOf(destination));
  const std::string temporary =
      directory_prefix + (options.temporary_name ? options.temporary_name(file_name) : DefaultTemporaryName(file_name));

  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return Fail(errno, "Cannot create temporary", temporary);

  // `err` is passed by value, so errno is read before the close and unlink here can change it.
  auto fail_and_remove = [&](int err, std::string_view what) {
    fd.Reset();
    ::unlink(temporary.c_str());
    return Fail(err, what, temporary);
  };
  // The umask may have removed bits from the mode given to open.
  if (::fchmod(fd.get(), mode) != 0) return fail_and_remove(errno, "Cannot set mode of");
  if (int err = WriteAll(fd.get(), content); err != 0) return fail_and_remove(err, "Cannot write");
  // The content must reach the disk before the rename does; otherwise a crash could leave the new
  // name on an incomplete file.
  if (options.sync && ::fsync(fd.get()) != 0) return fail_and_remove(errno, "Cannot sync");
  // Closed by hand because close can report a late write error, which a destructor would swallow.
  // Release comes first so that the descriptor is not closed twice.
  if (::close(fd.Release()) != 0) return fail_and_remove(errno, "Cannot close");
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    return Fail(err, "Cannot replace", destination);
  }
  // Makes the rename itself durable. An error from here on leaves the new content already in place
  // at the destination.
  if (options.sync) {
    std::string directory = directory_prefix.empty() ? "." : directory_prefix;
    if (int err = SyncDirectory(directory); err != 0) return Fail(err, "Cannot sync directory", directory);
  }
  return {};
}

Result<bool> ExclusivePublish::TryMove(const std::string& temporary, const std::string& target) {
  if (::link(temporary.c_str(), target.c_str()) == 0) {
    ::unlink(temporary.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  // No hard links here (some file systems): a rename that refuses to replace.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (struct stat st; err == EIO && ::lstat(target.c_str(), &st) == 0) return false;
  return Error::FromErrno(err, "Cannot publish", target);
}

Result<std::string> SharedFileText::ReadAllTextShared(const std::string& path, std::optional<size_t> max_bytes,
                                                      bool follow_links) {
  const size_t cap = max_bytes.value_or(kMaxSharedReadBytes);
  auto fd = OpenRegularFileForRead(path, follow_links);
  if (!fd) return fd.error();
  struct stat st;
  // Refuses a large file before reading any of it. ReadToEnd gets the same cap because the file
  // may grow while it is read.
  if (::fstat(fd->get(), &st) == 0 && static_cast<uint64_t>(st.st_size) > cap) return TooLarge(path, cap);
  std::string bytes;
  if (int err = ReadToEnd(fd->get(), bytes, cap); err != 0) {
    if (err == EFBIG) return TooLarge(path, cap);
    return Error::FromErrno(err, "Cannot read", path);
  }
  return DecodeText(std::move(bytes));
}

std::string DecodeFileText(std::string bytes) { return DecodeText(std::move(bytes)); }

// False for a UTF-8 mark as well as for none: only UTF-16 and UTF-32 count as wide.
bool StartsWithWideByteOrderMark(std::string_view bytes) {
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
    // Skips the mark, so it never shows up in the first line.
    reader.position_ = mark.length;
    return reader;
  }
  // Wide text is rare here (some editors' files): decode it as a whole.
  if (int err = ReadToEnd(reader.fd_.get(), reader.buffer_, kMaxSharedReadBytes); err != 0) {
    if (err == EFBIG) return TooLarge(path, kMaxSharedReadBytes);
    return Error::FromErrno(err, "Cannot read", path);
  }
  reader.buffer_ = DecodeWide(std::string_view(reader.buffer_).substr(mark.length), mark.encoding);
  // All the text is in the buffer now; with at_end_ set, Next does not call Fill again.
  reader.at_end_ = true;
  reader.fd_.Reset();
  return reader;
}

// Drops the lines already handed out, then appends one chunk. Offsets into buffer_ taken before
// the call are void afterwards. At the end of the file or on a read error it closes the descriptor
// and sets at_end_; an error is also kept in error_.
bool SharedLineReader::Fill() {
  buffer_.erase(0, position_);
  position_ = 0;
  char chunk[kReadChunk];
  while (true) {
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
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

// Ends a line at "\n", "\r" or "\r\n" and returns it without the ending. "a\r\n\nb" gives "a", ""
// and "b"; a final line break adds no empty line after it.
std::optional<std::string> SharedLineReader::Next() {
  while (true) {
    size_t end = buffer_.find_first_of("\r\n", position_);
    if (end != std::string::npos) {
      // A "\r" at the end of the buffer may be the first half of "\r\n".
      if (buffer_[end] == '\r' && end + 1 == buffer_.size() && !at_end_) {
        // Searches again after this, since Fill moves the buffer's content; at the end of the file
        // the "\r" then stands as a line end by itself.
        Fill();
        continue;
      }
      std::string line = buffer_.substr(position_, end - position_);
      position_ = end + 1;
      if (buffer_[end] == '\r' && position_ < buffer_.size() && buffer_[position_] == '\n') ++position_;
      return line;
    }
    if (at_end_) {
      if (position_ >= buffer_.size()) return std::nullopt;
      // The last line has no line break.
      std::string line = buffer_.substr(position_);
      position_ = buffer_.size();
      return line;
    }
    // No line end in the buffer yet: it grows by a chunk at a time until one arrives or the file
    // ends.
    Fill();
  }
}

Result<void> NoFollowTree::Delete(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // A path that is already gone counts as deleted.
    if (errno == ENOENT) return {};
    return Fail(errno, "Cannot examine", path);
  }
  // A link is removed itself, even when it points to a directory.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(errno, "Cannot delete", path);
    return {};
  }

  // Walks the tree with *at calls on open directories, so a directory swapped
  // for a link meanwhile is never entered, and with an explicit stack, so a
  // deep tree cannot exhaust the call stack.
  struct Level {
    DIR* dir;
    std::string name;  // in the parent level
  };
  // Holds the open directories from the root down to the one being emptied, one descriptor per
  // level. Each error return below must call close_all first.
  std::vector<Level> stack;
  auto close_all = [&] {
    for (Level& level : stack) ::closedir(level.dir);
  };
  int root_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return Fail(errno, "Cannot open directory", path);
  DIR* root = ::fdopendir(root_fd);
  if (root == nullptr) {
    int err = errno;
    ::close(root_fd);
    return Fail(err, "Cannot open directory", path);
  }
  stack.push_back({root, ""});

  while (!stack.empty()) {
    Level& top = stack.back();
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be cleared beforehand.
    errno = 0;
    dirent* entry = ::readdir(top.dir);
    if (entry == nullptr) {
      if (errno != 0) {
        int err = errno;
        close_all();
        return Fail(err, "Cannot list directory", path);
      }
      // Taken out before pop_back destroys the level. The directory is empty now and is removed
      // through its parent; the root has no parent level and is removed by the rmdir after the
      // loop.
      std::string name = std::move(top.name);
      ::closedir(top.dir);
      stack.pop_back();
      if (!stack.empty() && ::unlinkat(::dirfd(stack.back().dir), name.c_str(), AT_REMOVEDIR) != 0) {
        int err = errno;
        close_all();
        return Fail(err, "Cannot delete directory", path + "/.../" + name);
      }
      continue;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int parent_fd = ::dirfd(top.dir);
    struct stat entry_stat;
    if (::fstatat(parent_fd, entry->d_name, &entry_stat, AT_SYMLINK_NOFOLLOW) != 0) {
      // Someone else removed the entry meanwhile, which is the wanted result.
      if (errno == ENOENT) continue;
      int err = errno;
      close_all();
      return Fail(err, "Cannot examine", path + "/.../" + std::string(name));
    }
    if (S_ISDIR(entry_stat.st_mode)) {
      int child_fd = ::openat(parent_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      DIR* child = child_fd < 0 ? nullptr : ::fdopendir(child_fd);
      if (child == nullptr) {
        int err = errno;
        if (child_fd >= 0) ::close(child_fd);
        close_all();
        return Fail(err, "Cannot open directory", path + "/.../" + std::string(name));
      }
      // May move the levels in memory, so `top` is fetched anew in each round.
      stack.push_back({child, std::string(name)});
    } else if (::unlinkat(parent_fd, entry->d_name, 0) != 0 && errno != ENOENT) {
      int err = errno;
      close_all();
      return Fail(err, "Cannot delete", path + "/.../" + std::string(name));
    }
  }
  if (::rmdir(path.c_str()) != 0) return Fail(errno, "Cannot delete directory", path);
  return {};
}

// Keeps the file under a new name beside the old one and returns that name. The stamp is UTC:
// "a.db" at the epoch becomes "a.db.corrupt-19700101000000-" and 32 hex digits.
Result<std::string> MoveAside(const std::string& path, std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &utc);
  std::string aside = path + ".corrupt-" + stamp + "-" + RandomHex(32);
  auto moved = ExclusivePublish::TryMove(path, aside);
  if (!moved) return moved.error();
  // The new name was taken already; nothing is replaced and `path` stays where it was.
  if (!*moved) {
    Error error = Error::Make(reason::kIo, "Could not move " + path + " aside to " + aside + ".");
    error.subject = path;
    return error;
  }
  return aside;
}

// Follows links, so a link to a directory counts. A path that cannot be examined gives false.
bool IsExistingDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace drav
