/*
 * Reads from the remembered offset up to the length the file had when examined, and moves the
 * offset just past the last line feed found. The bytes of an unfinished line stay beyond the
 * offset and are read again by the next call. A failure leaves the offset alone, so the next call
 * starts from the same place.
 */
#include "core/recording/jsonl_tail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/error.h"
#include "core/base/utf8.h"
#include "core/fs/shared_read.h"

namespace drav {

TailRead JsonlTail::ReadAppended() {
  TailRead result;
  auto failed = [&](const Error& error) {
    result.status = IsMissingPath(error.system) ? TailStatus::kMissing : TailStatus::kFailed;
    if (result.status == TailStatus::kFailed) result.failure = error.message;
    return result;
  };
  auto fd = OpenRegularFileForRead(path_);
  if (!fd) return failed(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return failed(Error::FromErrno(errno, "Cannot examine", path_));
  const int64_t length = st.st_size;
  int64_t start = offset_;
  // With offset 100 and length 40, reading starts over at 0.
  if (length < offset_) {
    start = 0;
    result.status = TailStatus::kReset;
  }
  result.snapshot_length = length;
  // A file cut to nothing also ends here: the offset becomes 0 and the status stays kReset.
  if (length == start) {
    offset_ = start;
    return result;
  }
  std::string bytes(static_cast<size_t>(length - start), '\0');
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::pread(fd->get(), bytes.data() + filled, bytes.size() - filled, start + static_cast<int64_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Error error = Error::FromErrno(errno, "Cannot read", path_);
      // A fresh result drops the kReset status and the snapshot length set above.
      TailRead failure;
      failure.status = TailStatus::kFailed;
      failure.failure = error.message;
      return failure;
    }
    // The file shrank after fstat; the resize below removes the unfilled zero bytes.
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  bytes.resize(filled);
  size_t consumed = 0;
  result.lines = SplitCompleteLines(bytes, consumed, result.line_start_offsets, start);
  // With start 100 and bytes "a\nbc", `consumed` is 2 and the offset 102, so "bc" waits.
  offset_ = start + static_cast<int64_t>(consumed);
  return result;
}

std::vector<std::string> JsonlTail::SplitCompleteLines(std::string_view bytes, size_t& consumed,
                                                       std::vector<int64_t>& offsets, int64_t base_offset) {
  std::vector<std::string> lines;
  consumed = 0;
  size_t line_start = 0;
  while (line_start < bytes.size()) {
    const void* found = std::memchr(bytes.data() + line_start, '\n', bytes.size() - line_start);
    if (found == nullptr) break;
    const size_t lf = static_cast<const char*>(found) - bytes.data();
    size_t end = lf;
    if (end > line_start && bytes[end - 1] == '\r') --end;
    std::string_view line = bytes.substr(line_start, end - line_start);
    if (!IsBlank(line)) {
      // Repair may change a line's length, but offsets count the file's own bytes.
      lines.push_back(json::IsValidUtf8(line) ? std::string(line) : json::ToValidUtf8(line));
      offsets.push_back(base_offset + static_cast<int64_t>(line_start));
    }
    line_start = lf + 1;
    // Blank lines are consumed too, so they are not read again.
    consumed = line_start;
  }
  return lines;
}

bool JsonlTail::IsBlank(std::string_view bytes) {
  for (char c : bytes) {
    if (c != ' ' && c != '\t' && c != '\r') return false;
  }
  return true;
}

}  // namespace drav
