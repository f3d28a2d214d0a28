/*
 * Reads new lines from a transcript whose earlier lines may change, and gives them server numbers.
 * The line map from NewLineMap translates the server cursor into a file cursor, and its hashes of
 * earlier lines show whether the file was rewritten. After a rewrite the map is adjusted and the
 * read starts over. SaveSentHashes later stores the hashes of processed lines; only a transcript
 * for which Main() holds has its map and hashes stored.
 */
#include "recording/recorder_log.h"
#include "recording/rewritable_transcript.h"

#include <algorithm>
#include <utility>

#include "core/recording/session_ids.h"
#include "recording/vendor_drain_steps.h"

namespace drav {

RewritableTranscript::RewritableTranscript(const RecordingSource& source, const TranscriptRenumbering& numbering,
                                           RecorderLog& log)
    : source_(source), numbering_(numbering), log_(log) {}

std::string RewritableTranscript::Key() const {
  return SessionIds::Canonical(source_.session_id).value_or(source_.session_id);
}

std::optional<TranscriptLineMap> RewritableTranscript::NewLineMap() const {
  if (!VendorDrainSteps::RulesFor(source_.vendor).renumbers_lines) return std::nullopt;
  // This map starts empty and lives in memory only, since every use of `numbering_` depends on
  // Main().
  if (!Main()) return TranscriptLineMap();
  const std::string key = Key();
  std::optional<TranscriptLineMap> stored = numbering_.Read(key);
  std::vector<TranscriptLineMap::Segment> segments =
      stored ? stored->Segments() : std::vector<TranscriptLineMap::Segment>{TranscriptLineMap::Segment{}};
  std::map<int32_t, int32_t> pins = stored ? stored->Pins() : std::map<int32_t, int32_t>{};
  return TranscriptLineMap(std::move(segments), std::move(pins), numbering_.ReadHashes(key));
}

namespace {

// The lines from the file cursor on, with server numbers: a line pinned
// below the server cursor was sent already and is left out.
NewTranscriptLines InServerNumbers(NewTranscriptLines read, const TranscriptLineMap& map, int32_t file_cursor,
                                   int32_t server_cursor) {
  std::vector<std::string_view> lines;
  std::vector<int32_t> numbers;
  for (size_t i = 0; i < read.lines.size(); ++i) {
    const int32_t file_line = read.line_numbers[i];
    if (file_line < file_cursor) continue;
    auto pin = map.Pins().find(file_line);
    if (pin != map.Pins().end() && pin->second < server_cursor) continue;
    lines.push_back(read.lines[i]);
    numbers.push_back(file_line + map.SegmentAt(file_line).delta);
  }
  read.lines = std::move(lines);
  read.line_numbers = std::move(numbers);
  read.next_position += map.SegmentAt(read.next_position).delta;
  return read;
}

}  // namespace

boost::asio::awaitable<Result<std::optional<NewTranscriptLines>>> RewritableTranscript::ReadRewritableAsync(
    int32_t server_cursor, TranscriptLineMap& map, TranscriptLineIndex* index, ReadFrom read_from, bool verify,
    CancelToken cancel) const {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int32_t file_cursor = map.ToFile(server_cursor);
    const int32_t hashes = static_cast<int32_t>(map.Hashes().size());
    const bool check = file_cursor > 0 && hashes >= file_cursor;
    Result<NewTranscriptLines> read = co_await read_from(check ? file_cursor - 1 : std::min(hashes, file_cursor));
    if (!read) co_return read.error();
    std::optional<int32_t> rewritten_from;
    if (check) {
      std::optional<std::string_view> previous;
      if (!read->line_numbers.empty() && read->line_numbers.front() == file_cursor - 1) previous = read->lines.front();
      const bool mismatch = read->next_position < file_cursor || !map.Matches(file_cursor - 1, previous);
      // Comparing one line cannot show a change further up, so `verify` asks for the full
      // comparison even when that line matches.
      if (mismatch || verify) {
        Result<int32_t> changed = co_await map.FirstChangedLineAsync(source_.transcript_path, file_cursor, cancel);
        if (!changed) co_return changed.error();
        if (*changed < file_cursor) {
          rewritten_from = *changed;
        } else if (mismatch) {
          // The file's lines still agree with their hashes, so the mismatch lies in this read: it
          // is repeated from the cursor without the index.
          if (index != nullptr) index->Reset();
          read = co_await read_from(file_cursor);
          if (!read) co_return read.error();
        }
      }
    } else {
      const int32_t verify_up_to = std::min(hashes, file_cursor);
      int32_t changed = 0;
      if (verify_up_to > 0) {
        Result<int32_t> first = co_await map.FirstChangedLineAsync(source_.transcript_path, verify_up_to, cancel);
        if (!first) co_return first.error();
        changed = *first;
      }
      if (changed < verify_up_to) {
        rewritten_from = changed;
      } else {
        map.Observe(read->lines, read->line_numbers, std::min(read->next_position, file_cursor));
        if (read->next_position < file_cursor) rewritten_from = read->next_position;
      }
    }

    if (rewritten_from) {
      log_.Log(recorder_log::kLogTranscriptRewritten, *rewritten_from, server_cursor);
      // The next attempt computes its file cursor from this changed map.
      map.Rewritten(*rewritten_from, server_cursor, file_cursor);
      if (Main()) numbering_.Record(Key(), map);
      if (index != nullptr) index->Reset();
      verify = false;
      continue;
    }

    // Observe and Match work on file numbers, so they must run before InServerNumbers takes the
    // lines and renumbers them.
    map.Observe(read->lines, read->line_numbers, read->next_position);
    if (map.Match(read->lines, read->line_numbers, file_cursor) && Main()) numbering_.Record(Key(), map);
    co_return std::optional<NewTranscriptLines>(InServerNumbers(std::move(*read), map, file_cursor, server_cursor));
  }
  // Each attempt met a rewrite. The empty result is no error, and the map keeps the changes for
  // the next call.
  co_return std::optional<NewTranscriptLines>();
}

void RewritableTranscript::SaveSentHashes(WatchState& state) const {
  if (!Main() || !state.line_map) return;
  TranscriptLineMap& map = *state.line_map;
  const int32_t up_to =
      std::min(map.ToFile(state.lines_processed), static_cast<int32_t>(map.Hashes().size()));
  if (up_to == map.SavedThrough()) return;
  // The mark moves only after a successful save, so a failed one is tried again on the next call.
  if (numbering_.SaveHashes(Key(), map.Hashes(), map.SavedThrough(), up_to)) map.SetSavedThrough(up_to);
}

}  // namespace drav
