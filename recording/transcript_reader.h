#pragma once

// Reads a transcript file that its vendor keeps appending to: the complete
// lines after a line cursor with their numbers, a byte offset for a count of
// acknowledged lines, and the file's last line at shutdown.
//
// Lines are numbered from 0. Text splits lines at LF, CR or CR LF; empty and
// white-space-only lines count but are never returned. The byte operations
// count LF only. Malformed UTF-8 becomes U+FFFD and never fails a read. The
// length of the file is taken once when a pass begins: what is appended
// later waits for the next pass.
//
// The blocking operations take an open descriptor; the asynchronous ones
// open the path themselves on every call (so a file renamed over the old one
// is seen) through OpenRegularFileForRead, which never blocks or locks the
// writer, and run the reading on the shared pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"

namespace drav {

class Clock;
class TranscriptLineIndex;

enum class IncompleteFinalLinePolicy {
  // A last line without LF is never returned; a later pass reads it again.
  kHoldBack = 0,
  // It is returned when it is a complete JSON record, else held back.
  kAcceptCompleteRecord = 1,
};

// The result of one read pass. Its lines are views into the blocks the pass
// read (or into the repaired copy of a line that was not valid UTF-8), which
// `storage` keeps alive: they stay valid while the result, any copy of it or
// a moved-to result lives.
struct NewTranscriptLines {
  std::vector<std::string_view> lines;
  std::vector<int32_t> line_numbers;  // strictly increasing, one per line
  // Where the next pass starts: the lines counted up to the end of what was
  // read, less one when an unterminated last line was not consumed.
  int32_t next_position = 0;
  bool held_incomplete_final_line = false;
  // Line mode: the file's length when the pass began. Snapshot mode: the
  // snapshot's start plus the bytes read.
  int64_t snapshot_byte_length = 0;
  std::optional<std::string> snapshot_bytes;  // snapshot mode only
  int64_t snapshot_start_offset = 0;
  // Line mode: the pass stopped at its slice before the end of the file;
  // the lines from next_position on wait for the next pass.
  bool slice_full = false;
  std::vector<std::shared_ptr<const void>> storage;
  // Compares what the pass read: the lines' text, not where it is stored.
  bool operator==(const NewTranscriptLines& other) const;
};

// How much of a backlog one line-mode pass takes: it stops at the end of the
// first line that brings the returned text to `max_bytes`, once it holds at
// least `min_lines` lines (0 bytes: the whole backlog). A single line is
// never split, so a pass holds at most `max_bytes` plus its longest lines.
struct TranscriptReadSlice {
  size_t max_bytes = 0;
  size_t min_lines = 1;
  bool operator==(const TranscriptReadSlice&) const = default;
};

// Snapshot mode: keep the bytes from `read_from` on; the start line begins
// at `start_line_offset`.
struct TranscriptSnapshotRequest {
  int64_t read_from = 0;
  int64_t start_line_offset = 0;
  bool operator==(const TranscriptSnapshotRequest&) const = default;
};

// A forward-only reader of at most `limit` bytes of `fd` from its current
// position (the pass tells the line index the bytes it hands out).
class LengthLimitedReadStream {
 public:
  LengthLimitedReadStream(int fd, int64_t limit) : fd_(fd), limit_(limit) {}

  // Up to `size` bytes; 0 at the limit or the end of the file.
  Result<size_t> Read(char* buffer, size_t size);
  int64_t Length() const { return limit_; }
  int64_t Position() const { return consumed_; }

 private:
  int fd_;
  int64_t limit_;
  int64_t consumed_ = 0;
};

struct TranscriptReader {
  // How many times and how often the final drain asks for the last line.
  static constexpr int kFinalLineAttempts = 4;
  static constexpr int kFinalLineDelayMs = 500;

  // One pass over `fd` (seekable, left open; its position is moved).
  static Result<NewTranscriptLines> ReadNewCompleteLines(int fd, int32_t start_line,
                                                         IncompleteFinalLinePolicy policy,
                                                         std::optional<TranscriptSnapshotRequest> snapshot = {},
                                                         TranscriptLineIndex* index = nullptr,
                                                         TranscriptReadSlice slice = {});
  // The same over a fresh open of `path`, on the pool. `index` must stay
  // untouched by others until the pass completes.
  static boost::asio::awaitable<Result<NewTranscriptLines>> ReadNewCompleteLinesAsync(
      std::string path, int32_t start_line, IncompleteFinalLinePolicy policy, CancelToken cancel,
      std::optional<TranscriptSnapshotRequest> snapshot = {}, TranscriptLineIndex* index = nullptr,
      TranscriptReadSlice slice = {});

  // Sets `pass`'s next position from `next_line`, removing an unterminated
  // last line unless `policy` accepts it.
  static NewTranscriptLines ApplyPartialLineHoldback(NewTranscriptLines pass, int32_t next_line, int32_t start_line,
                                                     bool ended_with_lf, IncompleteFinalLinePolicy policy);

  // The offset just after the `count`-th LF of `bytes` (which begin at file
  // offset `offset`); `offset` for a count of 0 or less; the end of the
  // bytes when they hold fewer LFs.
  static int64_t ByteOffsetForAckedLines(std::string_view bytes, int64_t offset, int32_t count);

  // Where the line after `count` acknowledged lines starts, and its number:
  // (0, count) for count <= 0; just after the count-th LF; or, when the last
  // acknowledged line is an unterminated complete JSON record, its own start
  // and count - 1 (so it is read again). None for a missing file or one with
  // fewer lines.
  static Result<std::optional<std::pair<int64_t, int32_t>>> ResolveByteOffsetForLine(const std::string& path,
                                                                                     int32_t count);
  static boost::asio::awaitable<Result<std::optional<std::pair<int64_t, int32_t>>>> ResolveByteOffsetForLineAsync(
      std::string path, int32_t count, CancelToken cancel);

  // Reads from `fd`'s position until `size` bytes arrived or a read gave 0.
  static Result<size_t> ReadFully(int fd, char* buffer, size_t size);

  // The file's last line, beginning with the LF before it when there is one;
  // the whole decoded text of a file whose first byte is 0x00, 0xFE or 0xFF.
  static Result<std::string> ReadFinalLine(int fd, const std::string& path);
  static Result<std::string> ReadFinalLineShared(const std::string& path);
  // True for the empty text, a text ending in LF, a blank last part or a
  // last part that is a complete JSON record.
  static bool IsFinalLineComplete(std::string_view text);
  // Up to `attempts` reads of the last line, `delay_ms` apart on `clock`:
  // true once it is complete. A failed read counts as incomplete; the token
  // only cuts a delay short.
  static boost::asio::awaitable<bool> WaitForFinalLineCompletionAsync(std::string path, const Clock& clock,
                                                                      int attempts, int delay_ms, CancelToken cancel);
};

}  // namespace drav
