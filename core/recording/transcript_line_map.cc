#include "core/recording/transcript_line_map.h"

#include <xxhash.h>

#include <algorithm>

#include "core/async/thread_pool.h"
#include "core/base/unicode_space.h"
#include "core/base/utf8.h"
#include "core/fs/shared_read.h"

namespace drav {

TranscriptLineMap::TranscriptLineMap(std::vector<Segment> segments, std::map<int32_t, int32_t> pins,
                                     std::vector<uint64_t> hashes)
    : hashes_(std::move(hashes)), segments_(std::move(segments)), pins_(std::move(pins)) {
  if (segments_.empty() || segments_.front().start != 0) segments_.insert(segments_.begin(), Segment{});
  saved_through_ = static_cast<int32_t>(hashes_.size());
}

uint64_t TranscriptLineMap::BlankHash() {
  static const uint64_t blank = XXH3_64bits(nullptr, 0);
  return blank;
}

uint64_t TranscriptLineMap::Hash(std::string_view text) {
  // A line starting with '{' or '[' is never blank: skip the blank scan.
  if (text.empty() || ((text.front() != '{' && text.front() != '[') && IsBlankText(text))) return BlankHash();
  return XXH3_64bits(text.data(), text.size());
}

void TranscriptLineMap::Observe(const std::vector<std::string_view>& lines, const std::vector<int32_t>& file_lines,
                                int32_t line_count) {
  const size_t count = std::min(lines.size(), file_lines.size());
  if (line_count > 0) hashes_.reserve(static_cast<size_t>(line_count));
  for (size_t i = 0; i < count; ++i) {
    const int32_t file_line = file_lines[i];
    if (file_line < 0) continue;
    const size_t at = static_cast<size_t>(file_line);
    if (hashes_.size() < at) hashes_.resize(at, BlankHash());
    const uint64_t hash = Hash(lines[i]);
    if (at == hashes_.size()) {
      hashes_.push_back(hash);
    } else if (hashes_[at] != hash) {
      hashes_[at] = hash;
      saved_through_ = std::min(saved_through_, file_line);
    }
  }
  if (line_count > 0 && hashes_.size() < static_cast<size_t>(line_count)) {
    hashes_.resize(static_cast<size_t>(line_count), BlankHash());
  }
}

bool TranscriptLineMap::Matches(int32_t file_line, std::optional<std::string_view> text) const {
  if (file_line < 0 || static_cast<size_t>(file_line) >= hashes_.size()) return false;
  return hashes_[static_cast<size_t>(file_line)] == Hash(text.value_or(std::string_view()));
}

Result<int32_t> TranscriptLineMap::FirstChangedLine(const std::string& path, int32_t limit) const {
  const int32_t bound = std::min<int32_t>(limit, static_cast<int32_t>(hashes_.size()));
  auto reader = SharedLineReader::Open(path);
  if (!reader) return reader.error();
  for (int32_t i = 0; i < bound; ++i) {
    std::optional<std::string> line = reader->Next();
    if (!line) {
      if (reader->error()) return *reader->error();
      return i;
    }
    if (!json::IsValidUtf8(*line)) *line = json::ToValidUtf8(*line);
    if (Hash(*line) != hashes_[static_cast<size_t>(i)]) return i;
  }
  return std::max<int32_t>(bound, 0);
}

boost::asio::awaitable<Result<int32_t>> TranscriptLineMap::FirstChangedLineAsync(std::string path, int32_t limit,
                                                                                 CancelToken cancel) const {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  auto result = co_await RunOnPool([&] { return FirstChangedLine(path, limit); });
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  co_return result;
}

void TranscriptLineMap::Rewritten(int32_t from_line, int32_t next_server_line, int32_t delivered_lines) {
  from_line = std::max(from_line, 0);
  if (orphans_.empty() || delivered_lines >= orphan_horizon_) {
    orphans_.clear();
    orphan_horizon_ = delivered_lines;
  }
  const int32_t end = std::min<int32_t>(static_cast<int32_t>(hashes_.size()), delivered_lines);
  for (int32_t line = from_line; line < end; ++line) {
    const uint64_t hash = hashes_[static_cast<size_t>(line)];
    if (hash != BlankHash()) orphans_.push_back(Orphan{hash, ToServer(line)});
  }
  pins_.erase(pins_.lower_bound(from_line), pins_.end());
  if (hashes_.size() > static_cast<size_t>(from_line)) hashes_.resize(static_cast<size_t>(from_line));
  saved_through_ = std::min(saved_through_, from_line);
  segments_.erase(std::remove_if(segments_.begin() + 1, segments_.end(),
                                 [&](const Segment& s) { return s.start >= from_line; }),
                  segments_.end());
  const Segment covering = SegmentAt(from_line);
  if (int64_t{from_line} + covering.delta != next_server_line) {
    segments_.push_back(Segment{from_line, next_server_line - from_line});
  }
}

bool TranscriptLineMap::Match(const std::vector<std::string_view>& lines, const std::vector<int32_t>& file_lines,
                              int32_t from_line) {
  bool pinned = false;
  const size_t count = std::min(lines.size(), file_lines.size());
  for (size_t i = 0; i < count && !orphans_.empty(); ++i) {
    const int32_t file_line = file_lines[i];
    if (file_line < from_line || pins_.contains(file_line)) continue;
    if (file_line >= orphan_horizon_) {
      orphans_.clear();
      break;
    }
    const uint64_t hash = Hash(lines[i]);
    auto orphan = std::find_if(orphans_.begin(), orphans_.end(), [&](const Orphan& o) { return o.hash == hash; });
    if (orphan == orphans_.end()) continue;
    pins_[file_line] = orphan->server_line;
    orphans_.erase(orphan);
    pinned = true;
  }
  return pinned;
}

int32_t TranscriptLineMap::ToFile(int32_t server_line) const {
  size_t k = 0;
  while (k + 1 < segments_.size() && int64_t{server_line} >= int64_t{segments_[k + 1].start} + segments_[k].delta) ++k;
  const Segment& segment = segments_[k];
  return static_cast<int32_t>(std::max<int64_t>(int64_t{server_line} - segment.delta, segment.start));
}

int32_t TranscriptLineMap::ToServer(int32_t file_line) const {
  if (auto pin = pins_.find(file_line); pin != pins_.end()) return pin->second;
  return file_line + SegmentAt(file_line).delta;
}

TranscriptLineMap::Segment TranscriptLineMap::SegmentAt(int32_t file_line) const {
  for (size_t k = segments_.size(); k-- > 1;) {
    if (segments_[k].start <= file_line) return segments_[k];
  }
  return segments_.front();
}

}  // namespace drav
