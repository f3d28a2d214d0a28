#include "core/recording/transcript_line_index.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace drav {

Result<TranscriptLineIndex::StartPoint> TranscriptLineIndex::Start(int fd, int64_t file_length,
                                                                   int32_t wanted_line) {
  if (Frontier() > 0) {
    bool keep = Frontier() == tail_end_ && file_length >= Frontier();
    if (keep) {
      auto matches = TailMatches(fd);
      if (!matches) return matches.error();
      keep = *matches;
    }
    if (!keep) Reset();
  }
  int32_t line = 0;
  if (!rejected_) {
    const int64_t last = static_cast<int64_t>(line_starts_.size()) - 1;
    line = static_cast<int32_t>(std::clamp<int64_t>(wanted_line, 0, last));
  }
  rejected_ = false;
  position_ = line_starts_[static_cast<size_t>(line)];
  tracking_ = true;
  pending_cr_ = false;
  // Starting at the verified frontier, the kept tail is what came before.
  seen_.clear();
  if (position_ == tail_end_ && position_ > 0) seen_ = tail_;
  frontier_tail_.clear();
  frontier_tail_end_ = -1;
  return StartPoint{position_, line};
}

void TranscriptLineIndex::Observe(std::string_view bytes) {
  if (!tracking_ || bytes.empty()) {
    position_ += static_cast<int64_t>(bytes.size());
    return;
  }
  if (position_ == 0) {
    const unsigned char first = static_cast<unsigned char>(bytes[0]);
    if (first == 0x00 || first == 0xFE || first == 0xFF) {
      Reset();
      rejected_ = true;
      tracking_ = false;
      position_ += static_cast<int64_t>(bytes.size());
      return;
    }
  }
  const int64_t chunk_start = position_;
  const size_t starts_before = line_starts_.size();
  ScanLineEnds(bytes);
  if (line_starts_.size() > starts_before) {
    // The frontier moved inside this chunk: keep the bytes that end there.
    const size_t upto = static_cast<size_t>(Frontier() - chunk_start);
    if (upto >= kTailBytes) {
      frontier_tail_.assign(bytes.substr(upto - kTailBytes, kTailBytes));
    } else {
      const size_t from_seen = std::min(seen_.size(), kTailBytes - upto);
      frontier_tail_.assign(seen_, seen_.size() - from_seen, from_seen);
      frontier_tail_.append(bytes.substr(0, upto));
    }
    frontier_tail_end_ = Frontier();
  }
  if (bytes.size() >= kTailBytes) {
    seen_.assign(bytes.substr(bytes.size() - kTailBytes));
  } else {
    seen_.append(bytes);
    if (seen_.size() > kTailBytes) seen_.erase(0, seen_.size() - kTailBytes);
  }
}

void TranscriptLineIndex::ScanLineEnds(std::string_view bytes) {
  const int64_t chunk_start = position_;
  position_ += static_cast<int64_t>(bytes.size());
  const int64_t frontier = Frontier();
  if (position_ <= frontier) return;
  size_t at = chunk_start < frontier ? static_cast<size_t>(frontier - chunk_start) : 0;
  if (pending_cr_ && bytes[at] != '\n') {
    tracking_ = false;
    return;
  }
  pending_cr_ = false;
  const char* data = bytes.data();
  const size_t size = bytes.size();
  // A carriage return is rare in JSON lines (strings escape it): find the
  // first one once, and scan line feeds with memchr up to it.
  const void* cr_found = std::memchr(data + at, '\r', size - at);
  size_t next_cr = cr_found ? static_cast<const char*>(cr_found) - data : size;
  while (at < size) {
    const void* lf_found = std::memchr(data + at, '\n', next_cr - at);
    if (lf_found != nullptr) {
      const size_t lf = static_cast<const char*>(lf_found) - data;
      line_starts_.push_back(chunk_start + static_cast<int64_t>(lf) + 1);
      at = lf + 1;
      continue;
    }
    if (next_cr >= size) break;
    // A carriage return at next_cr.
    if (next_cr + 1 == size) {
      pending_cr_ = true;
      return;
    }
    if (data[next_cr + 1] != '\n') {
      tracking_ = false;
      return;
    }
    at = next_cr + 1;  // the line feed adds the line start
    cr_found = std::memchr(data + next_cr + 1, '\r', size - next_cr - 1);
    next_cr = cr_found ? static_cast<const char*>(cr_found) - data : size;
  }
}

Result<void> TranscriptLineIndex::Finish(int fd) {
  tracking_ = false;
  if (rejected_ || Frontier() == tail_end_) return {};
  const int64_t frontier = Frontier();
  const size_t want = static_cast<size_t>(std::min<int64_t>(frontier, kTailBytes));
  if (frontier_tail_end_ == frontier && frontier_tail_.size() >= want) {
    tail_ = frontier_tail_.substr(frontier_tail_.size() - want);
    tail_end_ = frontier;
    return {};
  }
  std::string tail(want, '\0');
  auto read = ReadAt(fd, frontier - static_cast<int64_t>(want), tail.data(), want);
  if (!read) return read.error();
  if (*read < want) {
    Reset();
    return {};
  }
  tail_ = std::move(tail);
  tail_end_ = frontier;
  return {};
}

Result<bool> TranscriptLineIndex::TailMatches(int fd) const {
  std::string on_disk(tail_.size(), '\0');
  auto read = ReadAt(fd, tail_end_ - static_cast<int64_t>(tail_.size()), on_disk.data(), on_disk.size());
  if (!read) return read.error();
  return *read == tail_.size() && on_disk == tail_;
}

Result<size_t> TranscriptLineIndex::ReadAt(int fd, int64_t offset, char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::pread(fd, buffer + filled, size - filled, offset + static_cast<int64_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "Cannot read transcript", "");
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return filled;
}

void TranscriptLineIndex::Reset() {
  line_starts_.assign(1, 0);
  tail_.clear();
  tail_end_ = 0;
}

}  // namespace drav
