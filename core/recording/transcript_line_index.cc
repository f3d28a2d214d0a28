#include "core/recording/transcript_line_index.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "core/json/string_scan.h"

namespace drav {
namespace {

// The breaks of `size` bytes at `data`: windows of plain ASCII text are
// passed over, the others split a break at a time. A break ends the line
// of the bytes since the one before it, which `open` says held a byte
// outside ASCII.
template <bool kWide>
[[gnu::always_inline]] inline void FindLineBreaks(const char* const data, size_t size, bool& open_before,
                                                  std::vector<LineBreak>& out) {
  namespace scan = json::internal;
  const char* const end = data + size;
  const char* p = data;
  bool open = open_before;
  while (true) {
#if defined(__x86_64__)
    p = kWide ? scan::SkipPlainLineTextWide(p, end) : scan::SkipPlainLineText(p, end);
#else
    p = scan::SkipPlainLineText(p, end);
#endif
    if (end - p < scan::kScanWindow) break;
#if defined(__x86_64__)
    const scan::LineBreakWindow window = kWide ? scan::LineBreaksOf64Wide(p) : scan::LineBreaksOf64(p);
#else
    const scan::LineBreakWindow window = scan::LineBreaksOf64(p);
#endif
    const size_t at = static_cast<size_t>(p - data);
    uint64_t non_ascii = window.non_ascii;
    for (uint64_t breaks = window.breaks; breaks != 0; breaks &= breaks - 1) {
      const int bit = std::countr_zero(breaks);
      const uint64_t before = non_ascii & ((uint64_t{1} << bit) - 1);
      out.push_back(LineBreak{at + static_cast<size_t>(bit), open || before != 0});
      open = false;
      non_ascii &= ~before;
    }
    open = open || non_ascii != 0;
    p += scan::kScanWindow;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\n' || c == '\r') {
      out.push_back(LineBreak{static_cast<size_t>(p - data), open});
      open = false;
    } else if (c >= 0x80) {
      open = true;
    }
  }
  open_before = open;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void FindLineBreaksWide(const char* data, size_t size, bool& open,
                                                        std::vector<LineBreak>& out) {
  FindLineBreaks<true>(data, size, open, out);
}
#endif

}  // namespace

std::span<const LineBreak> LineBreakScan::Scan(std::string_view bytes) {
  breaks_.clear();
#if defined(__x86_64__)
  if (json::internal::UseWideScan()) {
    FindLineBreaksWide(bytes.data(), bytes.size(), open_non_ascii_, breaks_);
    return breaks_;
  }
#endif
  FindLineBreaks<false>(bytes.data(), bytes.size(), open_non_ascii_, breaks_);
  return breaks_;
}

Result<TranscriptLineIndex::StartPoint> TranscriptLineIndex::Start(int fd, int64_t file_length, int32_t wanted_line) {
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
  position_ = 0;
  if (!rejected_) {
    line = std::clamp<int32_t>(wanted_line, 0, frontier_line_);
    if (line == frontier_line_) {
      position_ = frontier_;
    } else {
      line -= line % kStrideLines;
      position_ = line_starts_[static_cast<size_t>(line / kStrideLines)];
    }
  }
  rejected_ = false;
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
  const bool learns = tracking_ && position_ + static_cast<int64_t>(bytes.size()) > Frontier();
  Observe(bytes, learns ? scan_.Scan(bytes) : std::span<const LineBreak>());
}

void TranscriptLineIndex::Observe(std::string_view bytes, std::span<const LineBreak> breaks) {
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
  const int64_t frontier_before = frontier_;
  AddLineStarts(bytes, breaks);
  if (frontier_ != frontier_before) {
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

void TranscriptLineIndex::AddLineStarts(std::string_view bytes, std::span<const LineBreak> breaks) {
  const int64_t chunk_start = position_;
  position_ += static_cast<int64_t>(bytes.size());
  const int64_t frontier = Frontier();
  if (position_ <= frontier) return;
  const size_t at = chunk_start < frontier ? static_cast<size_t>(frontier - chunk_start) : 0;
  if (pending_cr_ && bytes[at] != '\n') {
    tracking_ = false;
    return;
  }
  pending_cr_ = false;
  const char* data = bytes.data();
  const size_t size = bytes.size();
  for (const LineBreak& found : breaks) {
    if (found.at < at) continue;
    if (data[found.at] == '\n') {
      frontier_ = chunk_start + static_cast<int64_t>(found.at) + 1;
      if (++frontier_line_ % kStrideLines == 0) line_starts_.push_back(frontier_);
      continue;
    }
    // A carriage return: the line feed after it adds the line start; one
    // that ends the bytes waits for the next of them.
    if (found.at + 1 == size) {
      pending_cr_ = true;
      return;
    }
    if (data[found.at + 1] != '\n') {
      tracking_ = false;
      return;
    }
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
  frontier_ = 0;
  frontier_line_ = 0;
  tail_.clear();
  tail_end_ = 0;
}

}  // namespace drav
