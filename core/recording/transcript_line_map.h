#pragma once

// The map between the line numbers of a rewritable transcript file and the
// server's line numbers. It keeps a hash of every recorded line, so that a
// rewrite of delivered lines is noticed and its first changed line found;
// numbers the lines after a rewrite from a new point (a segment); and gives
// a new line identical to a displaced one its old server number back (a
// pin). Server line numbers are never reused. One recorder uses a map.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"

namespace drav {

class TranscriptLineMap {
 public:
  // File lines from `start` on, up to the next segment, have the server
  // line file line + `delta`.
  struct Segment {
    int32_t start = 0;
    int32_t delta = 0;
    bool operator==(const Segment&) const = default;
  };
  // A recorded line that a rewrite displaced, waiting for an identical line.
  struct Orphan {
    uint64_t hash = 0;
    int32_t server_line = 0;
    bool operator==(const Orphan&) const = default;
  };

  TranscriptLineMap() = default;
  // A map as stored: its saved-through count is the number of hashes.
  TranscriptLineMap(std::vector<Segment> segments, std::map<int32_t, int32_t> pins, std::vector<uint64_t> hashes);

  // XXH3-64 (seed 0) of the UTF-8 text; a blank text (empty or only white
  // space) has the hash of empty input.
  static uint64_t Hash(std::string_view text);
  static uint64_t BlankHash();

  // Records the hashes of the lines a pass read (`file_lines[i]` is the
  // file line of `lines[i]`); skipped lines get the blank hash, and the list
  // is padded to `line_count`. A changed hash lowers the saved-through count.
  void Observe(const std::vector<std::string_view>& lines, const std::vector<int32_t>& file_lines, int32_t line_count);
  // Whether the recorded hash of `file_line` equals the hash of `text`.
  bool Matches(int32_t file_line, std::optional<std::string_view> text) const;
  // The first file line below `limit` whose content differs from its hash,
  // or where the file ends, or the bound (the smaller of `limit` and the
  // hash count). Blocking; FirstChangedLineAsync runs it on the pool.
  Result<int32_t> FirstChangedLine(const std::string& path, int32_t limit) const;
  boost::asio::awaitable<Result<int32_t>> FirstChangedLineAsync(std::string path, int32_t limit,
                                                                CancelToken cancel) const;
  // The file was rewritten from `from_line`: its delivered lines become
  // orphans, and the lines from there on are numbered from
  // `next_server_line`.
  void Rewritten(int32_t from_line, int32_t next_server_line, int32_t delivered_lines);
  // Pins new lines at or after `from_line` that equal orphans; true when any
  // was pinned.
  bool Match(const std::vector<std::string_view>& lines, const std::vector<int32_t>& file_lines, int32_t from_line);

  int32_t ToFile(int32_t server_line) const;
  int32_t ToServer(int32_t file_line) const;
  Segment SegmentAt(int32_t file_line) const;

  const std::vector<uint64_t>& Hashes() const { return hashes_; }
  const std::vector<Segment>& Segments() const { return segments_; }
  const std::map<int32_t, int32_t>& Pins() const { return pins_; }
  const std::vector<Orphan>& Orphans() const { return orphans_; }
  int32_t OrphanHorizon() const { return orphan_horizon_; }
  // How many leading hashes are on disk unchanged.
  int32_t SavedThrough() const { return saved_through_; }
  void SetSavedThrough(int32_t count) { saved_through_ = count; }

 private:
  std::vector<uint64_t> hashes_;
  std::vector<Segment> segments_{Segment{}};
  std::map<int32_t, int32_t> pins_;
  std::vector<Orphan> orphans_;
  int32_t orphan_horizon_ = 0;
  int32_t saved_through_ = 0;
};

}  // namespace drav
