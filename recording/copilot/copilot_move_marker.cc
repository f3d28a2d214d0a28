#include "recording/copilot/copilot_move_marker.h"

#include <optional>

#include "core/async/thread_pool.h"
#include "core/base/error.h"
#include "core/fs/shared_read.h"
#include "core/recording/watch_state.h"
#include "recording/copilot/copilot_recorder_state.h"
#include "recording/recorder_beats.h"
#include "transcripts/copilot/copilot_moved_chat.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace copilot_move_marker {
namespace {

Result<std::vector<std::string>> TranscriptLines(const std::string& path, std::optional<size_t> limit) {
  Result<SharedLineReader> reader = SharedLineReader::Open(path);
  if (!reader) return reader.error();
  std::vector<std::string> lines;
  while (!limit || lines.size() < *limit) {
    std::optional<std::string> line = reader->Next();
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  if (reader->error()) return *reader->error();
  return lines;
}

// What one lookup read off the loop.
struct Lookup {
  std::optional<Error> failure;
  bool has_first_line = false;
  std::optional<bool> moved;  // the first line's verdict, when it was asked
  std::optional<CopilotMovedChat::History> history;
  CopilotMovedChat::LocalChatLookup chat;
};

Lookup Look(const std::string& path, bool check_moved, const std::vector<std::string>& storage_directories) {
  Lookup lookup;
  Result<std::vector<std::string>> first = TranscriptLines(path, 1);
  if (!first) {
    lookup.failure = first.error();
    return lookup;
  }
  if (first->empty()) return lookup;
  lookup.has_first_line = true;
  if (check_moved) {
    lookup.moved = CopilotMovedChat::IsMoved(first->front());
    if (!*lookup.moved) return lookup;
  }
  Result<std::vector<std::string>> lines = TranscriptLines(path, std::nullopt);
  if (!lines) {
    lookup.failure = lines.error();
    return lookup;
  }
  lookup.history = CopilotMovedChat::Read(*lines);
  if (lookup.history) lookup.chat = CopilotMovedChat::FindLocalChat(storage_directories, *lookup.history);
  return lookup;
}

// Puts the marker after the lines' resume line, else first when the resume
// line was sent before; nothing while the resume line is still to be sent
// (a later drain puts the marker after it).
void StageMarker(const WatchState& state, CopilotRecorderState& copilot, std::vector<std::string>& lines,
                 std::vector<int32_t>& line_numbers, const std::string& session_id,
                 const CopilotMovedChat::History& history, const std::string& local_chat) {
  std::optional<size_t> resume;
  if (history.resume_id) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (CopilotMovedChat::IsResume(lines[i], *history.resume_id)) {
        resume = i;
        break;
      }
    }
  }
  if (!resume) {
    int32_t resume_line = history.resume_line;
    if (state.line_map) resume_line += state.line_map->SegmentAt(resume_line).delta;
    if (resume_line >= state.lines_processed) return;
  }
  const size_t at = resume ? *resume + 1 : 0;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at),
               CopilotMovedChat::Marker(session_id, local_chat, history.resumed_at));
  line_numbers.insert(line_numbers.begin() + static_cast<std::ptrdiff_t>(at), CopilotMoveMarker::kMarkerLine);
  copilot.move_marker_staged = true;
}

// No Local chat matched: a matchable history is looked up again a few
// times, then the chat is stored unlinked.
void NoteUnmatched(CopilotRecorderState& copilot, const CopilotMovedChat::History& history,
                   std::chrono::system_clock::time_point now, RecorderLog& log) {
  if (history.Matchable()) {
    ++copilot.move_lookup_count;
    if (copilot.move_lookup_count < CopilotMoveMarker::kMaxUnmatchedLookups) {
      copilot.move_next_lookup_at = now + CopilotMoveMarker::kLookupInterval;
      return;
    }
  }
  copilot.move_marker_sent = true;
  log.Write("Moved VS Code chat: no single Local chat matches its first prompt; storing it unlinked");
  copilot.move_next_lookup_at = now + CopilotMoveMarker::kLookupInterval;
}

}  // namespace
}  // namespace copilot_move_marker

boost::asio::awaitable<void> CopilotMoveMarker::AppendAsync(const WatchState& state, CopilotRecorderState& copilot,
                                                           std::vector<std::string>& lines,
                                                            std::vector<int32_t>& line_numbers,
                                                            const std::string& transcript_path,
                                                            const std::string& session_id,
                                                            const std::vector<std::string>& storage_directories,
                                                            std::chrono::system_clock::time_point now, RecorderLog& log) {
  copilot.move_marker_staged = false;
  if (copilot.move_marker_sent || (copilot.moved_checked && !copilot.moved) ||
      now < copilot.move_next_lookup_at) {
    co_return;
  }
  const bool check_moved = !copilot.moved_checked;
  copilot_move_marker::Lookup lookup = co_await RunOnPool(
      [path = transcript_path, check_moved, storage = storage_directories] {
        return copilot_move_marker::Look(path, check_moved, storage);
      });
  if (lookup.moved) {
    copilot.moved_checked = true;
    copilot.moved = *lookup.moved;
  }
  if (lookup.failure) {
    log.Write("Moved VS Code chat: reading its transcript failed: " + lookup.failure->message);
    copilot.move_next_lookup_at = now + kLookupInterval;
    co_return;
  }
  if (!lookup.has_first_line || !copilot.moved) co_return;
  if (!lookup.history) {
    copilot.move_next_lookup_at = now + kLookupInterval;
    co_return;
  }
  const CopilotMovedChat::History& history = *lookup.history;
  if (lookup.chat.found) {
    copilot_move_marker::StageMarker(state, copilot, lines, line_numbers, session_id, history, *lookup.chat.found);
    co_return;
  }
  copilot_move_marker::NoteUnmatched(copilot, history, now, log);
}

}  // namespace drav
