#include "recording/transcript_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>

#include "core/async/clock.h"
#include "core/async/thread_pool.h"
#include "core/base/unicode_space.h"
#include "core/base/utf8.h"
#include "core/fs/shared_read.h"
#include "core/recording/json_record.h"
#include "core/recording/transcript_line_index.h"

namespace drav {
namespace {

// Larger than a text reader's usual buffer: a pass over a long transcript is
// bounded by its scans, not by system calls.
constexpr size_t kReadChunk = size_t{120} << 10;
// The blocks a line-mode pass reads into: a read and a few KiB for the line
// it continues, below the allocator's usual mmap threshold (128 KiB) so
// that a recorder's passes reuse its heap instead of mapping fresh pages.
constexpr size_t kBlockBytes = kReadChunk + (size_t{4} << 10);
constexpr size_t kBlockRounding = size_t{4} << 10;
constexpr size_t kReadAlignment = 64;
static_assert(kBlockBytes < (size_t{128} << 10));
constexpr size_t kResolveChunk = 81920;
constexpr size_t kFinalLineChunk = 65536;

using Storage = std::vector<std::shared_ptr<const void>>;

// One pass over the bytes: well-formed text (ASCII is checked 64 bytes at a
// time) is copied whole.
std::string DecodeLine(std::string_view bytes) { return json::ToValidUtf8(bytes); }

// Splits bytes fed in order into lines ending at LF, CR or CR LF, numbering
// every line and keeping those at or after the start line that are not blank.
// A kept line is a view of the bytes fed (a line split over two feeds needs
// them to be adjacent in memory: the read blocks keep the open line whole),
// or of a repaired copy in `storage` when it is not valid UTF-8.
class LineCollector {
 public:
  LineCollector(int32_t first_number, int32_t start_line, NewTranscriptLines& out, TranscriptReadSlice slice = {})
      : n_(first_number), start_line_(start_line), out_(out), slice_(slice) {}

  // Takes the bytes of `chunk` from `from` on, whose line breaks (found
  // over the whole chunk) are `breaks`.
  void Feed(std::string_view chunk, std::span<const LineBreak> breaks, size_t from = 0) {
    if (full_) return;
    const char* data = chunk.data();
    const size_t size = chunk.size();
    size_t at = from + SkipSplitLineFeed(chunk.substr(from));
    for (const LineBreak& found : breaks) {
      if (found.at < at) continue;  // the LF of a CR LF
      EndLine(std::string_view(data + at, found.at - at), found.non_ascii);
      if (full_) return;
      at = found.at + 1;
      if (data[found.at] == '\r') {
        if (at < size) {
          if (data[at] == '\n') ++at;
        } else {
          skip_lf_ = true;
        }
      }
    }
    if (at < size) Open(std::string_view(data + at, size - at));
  }

  // Where a chunk's first line starts: past its first byte when that is the
  // LF of a CR LF that the last chunk's edge split.
  size_t SkipSplitLineFeed(std::string_view chunk) {
    if (!skip_lf_ || chunk.empty()) return 0;
    skip_lf_ = false;
    return chunk[0] == '\n' ? 1 : 0;
  }

  // At the end of the bytes: an unterminated last part is a line too.
  void Finish() {
    if (has_partial_ && !full_) EndLine({}, true);
  }

  int32_t Count() const { return n_; }
  // The slice is taken: what follows the last line ended is left unread.
  bool Full() const { return full_; }
  // The bytes of the line not yet ended, when they are wanted; nullptr else.
  const char* OpenLine() const { return has_partial_ && n_ >= start_line_ ? open_ : nullptr; }
  size_t OpenSize() const { return open_size_; }
  // The open line's bytes now begin at `to`.
  void MoveOpenLine(const char* to) { open_ = to; }
  // How many lines are views of the bytes fed.
  size_t Views() const { return views_; }

 private:
  void Open(std::string_view rest) {
    if (!has_partial_) {
      open_ = rest.data();
      open_size_ = 0;
    }
    open_size_ += rest.size();
    has_partial_ = true;
  }

  // Ends the line whose last bytes are `tail`; `non_ascii` when a byte of
  // the line may lie outside ASCII (a line of ASCII needs no UTF-8 check).
  void EndLine(std::string_view tail, bool non_ascii) {
    if (n_ >= start_line_) {
      std::string_view bytes = tail;
      if (has_partial_) bytes = std::string_view(open_, open_size_ + tail.size());
      if (!IsBlank(bytes)) {
        if (!non_ascii || json::ValidUtf8Prefix(bytes) == bytes.size()) {
          out_.lines.push_back(bytes);
          ++views_;
        } else {
          auto repaired = std::make_shared<const std::string>(DecodeLine(bytes));
          bytes = *repaired;
          out_.lines.push_back(bytes);
          out_.storage.push_back(std::move(repaired));
        }
        out_.line_numbers.push_back(n_);
        if (slice_.max_bytes > 0) {
          taken_bytes_ += bytes.size();
          full_ = taken_bytes_ >= slice_.max_bytes && out_.lines.size() >= slice_.min_lines;
        }
      }
    }
    has_partial_ = false;
    open_size_ = 0;
    ++n_;
  }

  // A line that begins with a visible ASCII character is not blank (most
  // lines of a transcript begin with "{"); the others are looked at whole.
  static bool IsBlank(std::string_view bytes) {
    if (bytes.empty()) return true;
    const auto first = static_cast<unsigned char>(bytes[0]);
    return (first <= 0x20 || first >= 0x7F) && IsBlankText(bytes);
  }

  int32_t n_;
  int32_t start_line_;
  NewTranscriptLines& out_;
  TranscriptReadSlice slice_;
  size_t taken_bytes_ = 0;
  size_t views_ = 0;
  bool full_ = false;
  const char* open_ = nullptr;
  size_t open_size_ = 0;
  bool has_partial_ = false;
  bool skip_lf_ = false;
};

// Feeds a whole text, a read's worth at a time.
void FeedText(LineCollector& collector, std::string_view text) {
  LineBreakScan scan;
  for (size_t at = 0; at < text.size() && !collector.Full(); at += kReadChunk) {
    const std::string_view piece = text.substr(at, kReadChunk);
    collector.Feed(piece, scan.Scan(piece));
  }
}

// The memory a line-mode pass reads into: a block per read, holding a copy
// of the open line's bytes and then the read, so that a line is whole in
// one block. A block that a returned line views goes to the result's
// storage; one that none views takes the next read.
class ReadBlocks {
 public:
  ReadBlocks(LineCollector& collector, Storage& storage) : collector_(collector), storage_(storage) {}

  // Where the next read goes: `read_size` bytes (at most kReadChunk), just
  // after the open line. A block is sized for the read, so that the few new
  // bytes of a pass near the end keep no whole chunk's block alive. The read
  // lands on a cache line's start, where the kernel's copy is fastest; the
  // open line ends there.
  std::span<char> Room(size_t read_size) {
    const char* open = collector_.OpenLine();
    const size_t open_size = open != nullptr ? collector_.OpenSize() : 0;
    const size_t wanted = open_size + read_size + kReadAlignment - 1;
    char* line = nullptr;
    if (block_ == nullptr || Viewed() || capacity_ < wanted) {
      const size_t least = read_size + (kBlockBytes - kReadChunk);
      const size_t capacity = (std::max(wanted, least) + kBlockRounding - 1) / kBlockRounding * kBlockRounding;
      std::shared_ptr<char[]> next = std::make_shared_for_overwrite<char[]>(capacity);
      line = LineStart(next.get(), open_size);
      if (open_size > 0) std::memcpy(line, open, open_size);
      Close();
      block_ = std::move(next);
      capacity_ = capacity;
    } else {
      line = LineStart(block_.get(), open_size);
      if (open_size > 0) std::memmove(line, open, open_size);
    }
    if (open != nullptr) collector_.MoveOpenLine(line);
    views_at_start_ = collector_.Views();
    return {line + open_size, read_size};
  }

  // Ends the pass: the last block goes to the storage when a line views it.
  void Close() {
    if (block_ != nullptr && Viewed()) storage_.push_back(std::move(block_));
  }

 private:
  bool Viewed() const { return collector_.Views() != views_at_start_; }

  // Where in `block` an open line of `open_size` bytes goes so that it ends
  // on an aligned address (within the first kReadAlignment bytes).
  static char* LineStart(char* block, size_t open_size) {
    const auto end = reinterpret_cast<uintptr_t>(block) + open_size;
    return block + (kReadAlignment - end % kReadAlignment) % kReadAlignment;
  }

  LineCollector& collector_;
  Storage& storage_;
  std::shared_ptr<char[]> block_;
  size_t capacity_ = 0;
  size_t views_at_start_ = 0;
};

Error ReadError(int err) { return Error::FromErrno(err, "Cannot read transcript", ""); }

Result<int64_t> LengthOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ReadError(errno);
  return static_cast<int64_t>(st.st_size);
}

Result<void> SeekTo(int fd, int64_t offset) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return ReadError(errno);
  return {};
}

}  // namespace

Result<size_t> LengthLimitedReadStream::Read(char* buffer, size_t size) {
  const int64_t left = limit_ - consumed_;
  if (left <= 0 || size == 0) return size_t{0};
  const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(size)));
  ssize_t n;
  do {
    n = ::read(fd_, buffer, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ReadError(errno);
  consumed_ += n;
  return static_cast<size_t>(n);
}

namespace {

// What a pass reads a transcript for, the same in each of its steps.
struct LinePass {
  int fd;
  int64_t file_length;
  int32_t start_line;
  IncompleteFinalLinePolicy policy;
  bool ended_with_lf;
};

// Whether the last byte is a line feed; an empty file counts as ended.
Result<bool> EndsWithLineFeed(int fd, int64_t file_length) {
  if (file_length <= 0) return true;
  char last = 0;
  auto read = TranscriptLineIndex::ReadAt(fd, file_length - 1, &last, 1);
  if (!read) return read.error();
  return *read == 1 && last == '\n';
}

// A byte-order mark may straddle a tiny first read: tops `chunk`, the start
// of `room`, up to four bytes while the stream has them.
Result<std::string_view> GatherByteOrderMark(LengthLimitedReadStream& stream, std::span<char> room,
                                             std::string_view chunk) {
  while (chunk.size() < 4) {
    auto more = stream.Read(room.data() + chunk.size(), 4 - chunk.size());
    if (!more) return more.error();
    if (*more == 0) break;
    chunk = std::string_view(room.data(), chunk.size() + *more);
  }
  return chunk;
}

// Reads what is left of the stream block by block until it ends or the
// collector's slice is full. One scan of each chunk finds its line breaks
// for the index and the collector both. A UTF-16 or UTF-32 file (told by
// the first chunk's byte-order mark) is gathered into `wide` instead, to be
// decoded as a whole; its lines are not sliced.
Result<void> ReadChunks(LengthLimitedReadStream& stream, ReadBlocks& blocks, LineCollector& collector,
                        TranscriptLineIndex* index, bool first_chunk, std::optional<std::string>& wide) {
  LineBreakScan scan;
  while (true) {
    // Room for what is left of the bytes, and at least the four bytes
    // that tell a byte-order mark.
    const int64_t left = stream.Length() - stream.Position();
    if (left <= 0) break;
    std::span<char> room =
        blocks.Room(static_cast<size_t>(std::clamp<int64_t>(left, 4, static_cast<int64_t>(kReadChunk))));
    auto n = stream.Read(room.data(), room.size());
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view chunk(room.data(), *n);
    size_t from = 0;
    if (first_chunk) {
      first_chunk = false;
      auto gathered = GatherByteOrderMark(stream, room, chunk);
      if (!gathered) return gathered.error();
      chunk = *gathered;
      if (StartsWithWideByteOrderMark(chunk)) {
        if (index != nullptr) index->Observe(chunk);
        wide.emplace(chunk);
        continue;
      }
      if (chunk.substr(0, 3) == "\xEF\xBB\xBF") from = 3;
    }
    if (wide) {
      if (index != nullptr) index->Observe(chunk);
      wide->append(chunk);
      continue;
    }
    const std::span<const LineBreak> breaks = scan.Scan(chunk);
    if (index != nullptr) index->Observe(chunk, breaks);
    collector.Feed(chunk, breaks, from);
    if (collector.Full()) break;
  }
  return {};
}

// The index has seen the whole last chunk: every line start it learnt is a
// real one, so the next pass may seek past this one's end.
Result<void> FinishIndex(TranscriptLineIndex* index, int fd) {
  if (index == nullptr) return {};
  return index->Finish(fd);
}

// The lines of a wide file, from its text decoded as a whole.
Result<NewTranscriptLines> FinishWidePass(const LinePass& p, NewTranscriptLines pass, std::string wide,
                                          int32_t first_line, TranscriptLineIndex* index) {
  auto text = std::make_shared<const std::string>(DecodeFileText(std::move(wide)));
  LineCollector whole(first_line, p.start_line, pass);
  FeedText(whole, *text);
  whole.Finish();
  pass.storage.push_back(std::move(text));
  if (auto finish = FinishIndex(index, p.fd); !finish) return finish.error();
  pass.snapshot_byte_length = p.file_length;
  return TranscriptReader::ApplyPartialLineHoldback(std::move(pass), whole.Count(), p.start_line, p.ended_with_lf,
                                                    p.policy);
}

// A line-mode pass: the lines from the start line on, read from where the
// index says that line starts. The pass tells the index the bytes itself,
// with the line breaks it found in them.
Result<NewTranscriptLines> ReadLinePass(const LinePass& p, TranscriptLineIndex* index, TranscriptReadSlice slice) {
  NewTranscriptLines pass;
  int64_t start_offset = 0;
  int32_t first_line = 0;
  if (index != nullptr) {
    auto start = index->Start(p.fd, p.file_length, p.start_line);
    if (!start) return start.error();
    start_offset = start->offset;
    first_line = start->line;
  }
  if (auto seek = SeekTo(p.fd, start_offset); !seek) return seek.error();
  LengthLimitedReadStream stream(p.fd, p.file_length - start_offset);
  LineCollector collector(first_line, p.start_line, pass, slice);
  ReadBlocks blocks(collector, pass.storage);
  std::optional<std::string> wide;
  if (auto read = ReadChunks(stream, blocks, collector, index, start_offset == 0, wide); !read) return read.error();
  // The last line ends in the last block, which the storage takes when a
  // line views it.
  const bool sliced = collector.Full();
  if (!wide && !sliced) collector.Finish();
  blocks.Close();
  if (wide) return FinishWidePass(p, std::move(pass), std::move(*wide), first_line, index);
  if (auto finish = FinishIndex(index, p.fd); !finish) return finish.error();
  pass.snapshot_byte_length = p.file_length;
  if (sliced) {
    pass.next_position = collector.Count();
    pass.slice_full = true;
    return pass;
  }
  return TranscriptReader::ApplyPartialLineHoldback(std::move(pass), collector.Count(), p.start_line, p.ended_with_lf,
                                                    p.policy);
}

// A snapshot pass: the bytes from the snapshot's offset on, which leave
// with the result (the cursor guard takes them), so the lines view a copy
// of their own.
Result<NewTranscriptLines> ReadSnapshotPass(const LinePass& p, const TranscriptSnapshotRequest& snapshot) {
  NewTranscriptLines pass;
  const int64_t start = std::clamp<int64_t>(snapshot.read_from, 0, p.file_length);
  if (start > 0) {
    if (auto seek = SeekTo(p.fd, start); !seek) return seek.error();
  }
  std::string bytes(static_cast<size_t>(p.file_length - start), '\0');
  auto read = TranscriptReader::ReadFully(p.fd, bytes.data(), bytes.size());
  if (!read) return read.error();
  bytes.resize(*read);
  const size_t skip =
      static_cast<size_t>(std::clamp<int64_t>(snapshot.start_line_offset - start, 0, static_cast<int64_t>(*read)));
  std::string_view range = std::string_view(bytes).substr(skip);
  std::shared_ptr<const std::string> text;
  if (StartsWithWideByteOrderMark(range.substr(0, 4))) {
    text = std::make_shared<const std::string>(DecodeFileText(std::string(range)));
  } else {
    if (range.substr(0, 3) == "\xEF\xBB\xBF") range.remove_prefix(3);
    text = std::make_shared<const std::string>(range);
  }
  LineCollector collector(p.start_line, p.start_line, pass);
  FeedText(collector, *text);
  collector.Finish();
  pass.storage.push_back(std::move(text));
  pass.snapshot_byte_length = start + static_cast<int64_t>(bytes.size());
  pass.snapshot_bytes = std::move(bytes);
  pass.snapshot_start_offset = start;
  return TranscriptReader::ApplyPartialLineHoldback(std::move(pass), collector.Count(), p.start_line, p.ended_with_lf,
                                                    p.policy);
}

}  // namespace

Result<NewTranscriptLines> TranscriptReader::ReadNewCompleteLines(int fd, int32_t start_line,
                                                                  IncompleteFinalLinePolicy policy,
                                                                  std::optional<TranscriptSnapshotRequest> snapshot,
                                                                  TranscriptLineIndex* index,
                                                                  TranscriptReadSlice slice) {
  auto length = LengthOf(fd);
  if (!length) return length.error();
  auto ended_with_lf = EndsWithLineFeed(fd, *length);
  if (!ended_with_lf) return ended_with_lf.error();
  const LinePass pass{
      .fd = fd, .file_length = *length, .start_line = start_line, .policy = policy, .ended_with_lf = *ended_with_lf};
  if (!snapshot) return ReadLinePass(pass, index, slice);
  return ReadSnapshotPass(pass, *snapshot);
}

boost::asio::awaitable<Result<NewTranscriptLines>> TranscriptReader::ReadNewCompleteLinesAsync(
    std::string path, int32_t start_line, IncompleteFinalLinePolicy policy, CancelToken cancel,
    std::optional<TranscriptSnapshotRequest> snapshot, TranscriptLineIndex* index, TranscriptReadSlice slice) {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  Result<NewTranscriptLines> result = co_await RunOnPool([&]() -> Result<NewTranscriptLines> {
    auto fd = OpenRegularFileForRead(path);
    if (!fd) return fd.error();
    return ReadNewCompleteLines(fd->get(), start_line, policy, snapshot, index, slice);
  });
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  co_return result;
}

NewTranscriptLines TranscriptReader::ApplyPartialLineHoldback(NewTranscriptLines pass, int32_t next_line,
                                                              int32_t start_line, bool ended_with_lf,
                                                              IncompleteFinalLinePolicy policy) {
  pass.next_position = next_line;
  if (!ended_with_lf && next_line > start_line) {
    const bool collected = !pass.line_numbers.empty() && pass.line_numbers.back() == next_line - 1;
    const bool accepted = policy == IncompleteFinalLinePolicy::kAcceptCompleteRecord && collected &&
                          JsonRecord::IsComplete(pass.lines.back());
    if (!accepted) {
      if (collected) {
        pass.lines.pop_back();
        pass.line_numbers.pop_back();
      }
      pass.next_position = next_line - 1;
      pass.held_incomplete_final_line = collected;
    }
  }
  return pass;
}

bool NewTranscriptLines::operator==(const NewTranscriptLines& other) const {
  return lines == other.lines && line_numbers == other.line_numbers && next_position == other.next_position &&
         held_incomplete_final_line == other.held_incomplete_final_line &&
         snapshot_byte_length == other.snapshot_byte_length && snapshot_bytes == other.snapshot_bytes &&
         snapshot_start_offset == other.snapshot_start_offset && slice_full == other.slice_full;
}

int64_t TranscriptReader::ByteOffsetForAckedLines(std::string_view bytes, int64_t offset, int32_t count) {
  if (count <= 0) return offset;
  size_t at = 0;
  int32_t seen = 0;
  while (at < bytes.size()) {
    const void* found = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
    if (found == nullptr) break;
    at = static_cast<const char*>(found) - bytes.data() + 1;
    if (++seen == count) return offset + static_cast<int64_t>(at);
  }
  return offset + static_cast<int64_t>(bytes.size());
}

Result<std::optional<std::pair<int64_t, int32_t>>> TranscriptReader::ResolveByteOffsetForLine(const std::string& path,
                                                                                              int32_t count) {
  using Answer = std::optional<std::pair<int64_t, int32_t>>;
  if (count <= 0) return Answer(std::pair<int64_t, int32_t>{0, count});
  auto fd = OpenRegularFileForRead(path);
  if (!fd) {
    if (IsMissingPath(fd.error().system)) return Answer();
    return fd.error();
  }
  std::string buffer(kResolveChunk, '\0');
  int64_t bytes_seen = 0;
  int64_t line_start = 0;  // moves only after an LF
  int32_t lfs = 0;
  while (true) {
    auto n = ReadFully(fd->get(), buffer.data(), buffer.size());
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view chunk(buffer.data(), *n);
    size_t at = 0;
    while (at < chunk.size()) {
      const void* found = std::memchr(chunk.data() + at, '\n', chunk.size() - at);
      if (found == nullptr) break;
      at = static_cast<const char*>(found) - chunk.data() + 1;
      line_start = bytes_seen + static_cast<int64_t>(at);
      if (++lfs == count) return Answer(std::pair<int64_t, int32_t>{line_start, count});
    }
    bytes_seen += static_cast<int64_t>(*n);
    if (*n < buffer.size()) break;
  }
  if (count == lfs + 1 && bytes_seen > line_start) {
    const size_t tail_size = static_cast<size_t>(bytes_seen - line_start);
    std::string tail(tail_size, '\0');
    auto read = TranscriptLineIndex::ReadAt(fd->get(), line_start, tail.data(), tail_size);
    if (!read) return read.error();
    if (*read == tail_size && JsonRecord::IsComplete(DecodeLine(tail))) {
      return Answer(std::pair<int64_t, int32_t>{line_start, count - 1});
    }
  }
  return Answer();
}

boost::asio::awaitable<Result<std::optional<std::pair<int64_t, int32_t>>>>
TranscriptReader::ResolveByteOffsetForLineAsync(std::string path, int32_t count, CancelToken cancel) {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  auto result = co_await RunOnPool([&] { return ResolveByteOffsetForLine(path, count); });
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  co_return result;
}

Result<size_t> TranscriptReader::ReadFully(int fd, char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::read(fd, buffer + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadError(errno);
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return filled;
}

Result<std::string> TranscriptReader::ReadFinalLine(int fd, const std::string& path) {
  auto length = LengthOf(fd);
  if (!length) return length.error();
  if (*length == 0) return std::string();
  char first = 0;
  auto head = TranscriptLineIndex::ReadAt(fd, 0, &first, 1);
  if (!head) return head.error();
  const unsigned char first_byte = static_cast<unsigned char>(first);
  if (*head == 1 && (first_byte == 0x00 || first_byte == 0xFE || first_byte == 0xFF)) {
    return SharedFileText::ReadAllTextShared(path);
  }
  int64_t end = *length;
  int64_t line_start = 0;
  std::string chunk;
  while (end > 0) {
    const int64_t size = std::min<int64_t>(end, kFinalLineChunk);
    const int64_t chunk_start = end - size;
    chunk.assign(static_cast<size_t>(size), '\0');
    auto read = TranscriptLineIndex::ReadAt(fd, chunk_start, chunk.data(), chunk.size());
    if (!read) return read.error();
    if (*read < chunk.size()) {
      line_start = end;
      break;
    }
    const void* found = ::memrchr(chunk.data(), '\n', chunk.size());
    if (found != nullptr) {
      line_start = chunk_start + (static_cast<const char*>(found) - chunk.data());
      break;
    }
    end = chunk_start;
  }
  std::string bytes(static_cast<size_t>(*length - line_start), '\0');
  auto read = TranscriptLineIndex::ReadAt(fd, line_start, bytes.data(), bytes.size());
  if (!read) return read.error();
  bytes.resize(*read);
  std::string_view text = bytes;
  if (line_start == 0 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return DecodeLine(text);
}

Result<std::string> TranscriptReader::ReadFinalLineShared(const std::string& path) {
  auto fd = OpenRegularFileForRead(path);
  if (!fd) return fd.error();
  return ReadFinalLine(fd->get(), path);
}

bool TranscriptReader::IsFinalLineComplete(std::string_view text) {
  if (text.empty() || text.back() == '\n') return true;
  const size_t lf = text.rfind('\n');
  std::string_view last = lf == std::string_view::npos ? text : text.substr(lf + 1);
  return IsBlankText(last) || JsonRecord::IsComplete(last);
}

boost::asio::awaitable<bool> TranscriptReader::WaitForFinalLineCompletionAsync(std::string path, const Clock& clock,
                                                                               int attempts, int delay_ms,
                                                                               CancelToken cancel) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto last = co_await RunOnPool([&] { return ReadFinalLineShared(path); });
    if (last && IsFinalLineComplete(*last)) co_return true;
    co_await clock.Wait(std::chrono::milliseconds(delay_ms), cancel);
  }
  co_return false;
}

}  // namespace drav
