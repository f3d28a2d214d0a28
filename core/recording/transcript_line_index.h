#pragma once

// The byte offsets at which the lines of one transcript file start, learnt
// from the bytes a read pass reads, so that the next pass seeks straight to
// its cursor line instead of reading the file from its start. Before it
// trusts itself it checks that the last bytes it indexed are still on disk.
// It keeps the start of every kStrideLines-th line and of the line after
// the last one indexed (the frontier), so that its size stays small
// whatever the file's: a pass that wants a line before the frontier starts
// at most kStrideLines - 1 lines early.
//
// A pass runs Start, then Observe for every chunk read in file order, then
// Finish at the end of the bytes it was allowed. The calls block on the file
// (they run on the pool inside the reader's pass); one pass at a time.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace drav {

// A line break (LF or CR) in transcript bytes: its offset among the bytes
// scanned, and whether the line it ends holds a byte outside ASCII (one
// that holds none is valid UTF-8 as it stands).
struct LineBreak {
  size_t at = 0;
  bool non_ascii = false;
};

// Finds the line breaks of bytes fed in order, in one pass that also sees
// the bytes outside ASCII: a line split over two feeds is marked from the
// bytes of both.
class LineBreakScan {
 public:
  // The breaks of `bytes` (which follow those scanned before), valid until
  // the next call.
  std::span<const LineBreak> Scan(std::string_view bytes);

 private:
  std::vector<LineBreak> breaks_;
  bool open_non_ascii_ = false;
};

class TranscriptLineIndex {
 public:
  // The most bytes before the frontier that a pass verifies.
  static constexpr size_t kTailBytes = 4096;
  // Every how many lines a line start is kept.
  static constexpr int32_t kStrideLines = 64;

  struct StartPoint {
    int64_t offset = 0;
    int32_t line = 0;
    bool operator==(const StartPoint&) const = default;
  };

  // Verifies the index against `fd` (whose length is `file_length`, taken
  // when the pass began) and answers where the pass starts: a line start at
  // or before `wanted_line`. A shorter file, a changed tail or an unfinished
  // last pass resets the index, which then answers (0, 0).
  Result<StartPoint> Start(int fd, int64_t file_length, int32_t wanted_line);
  // The bytes just read, in file order from the start point.
  void Observe(std::string_view bytes);
  // The same, with their line breaks found already (by a LineBreakScan).
  void Observe(std::string_view bytes, std::span<const LineBreak> breaks);
  // Ends the pass: stops tracking and keeps the bytes before the frontier
  // for the next Start to compare (taken from the bytes the pass observed
  // when they cover them, else read from `fd`).
  Result<void> Finish(int fd);
  // Whether the kept tail is still on disk, byte for byte.
  Result<bool> TailMatches(int fd) const;
  // Reads at `offset` until `size` bytes arrived or the file ended.
  static Result<size_t> ReadAt(int fd, int64_t offset, char* buffer, size_t size);
  // Forgets every line start but 0, and the tail.
  void Reset();

  // Where the line after the last one indexed starts, and its number.
  int64_t Frontier() const { return frontier_; }
  int32_t FrontierLine() const { return frontier_line_; }
  // The kept starts: entry i is where line i * kStrideLines starts.
  const std::vector<int64_t>& LineStarts() const { return line_starts_; }
  bool Tracking() const { return tracking_; }
  bool Rejected() const { return rejected_; }

 private:
  void AddLineStarts(std::string_view bytes, std::span<const LineBreak> breaks);

  std::vector<int64_t> line_starts_{0};
  int64_t frontier_ = 0;
  int32_t frontier_line_ = 0;
  std::string tail_;
  int64_t tail_end_ = 0;
  int64_t position_ = 0;
  bool rejected_ = false;
  bool tracking_ = false;
  bool pending_cr_ = false;
  LineBreakScan scan_;
  // The last (up to kTailBytes) bytes observed, ending at position_; and
  // the bytes that ended at the frontier when it last moved in this pass.
  std::string seen_;
  std::string frontier_tail_;
  int64_t frontier_tail_end_ = -1;
};

}  // namespace drav
