#pragma once

// The "drav.vscode_moved_from" line of a Copilot CLI session moved from a
// VS Code chat. On a drain of such a session the recorder looks, at most
// once a minute, for the one local chat it came from, and puts the marker
// (numbered 1500000000) right after the session's "session.resume" line, or
// first in the batch when that line went out before. The marker counts as
// sent once the batch that carried it was acknowledged; ten lookups that
// find no single chat store the session unlinked.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace drav {

class RecorderLog;
struct CopilotRecorderState;
struct WatchState;

struct CopilotMoveMarker {
  static constexpr int32_t kMarkerLine = 1500000000;
  static constexpr std::chrono::seconds kLookupInterval{60};
  static constexpr int32_t kMaxUnmatchedLookups = 10;

  // May insert the marker into `lines` and its number into `line_numbers`
  // at the same place. Files are read on the pool.
  static boost::asio::awaitable<void> AppendAsync(const WatchState& state, CopilotRecorderState& copilot,
                                                  std::vector<std::string>& lines, std::vector<int32_t>& line_numbers,
                                                  const std::string& transcript_path, const std::string& session_id,
                                                  const std::vector<std::string>& storage_directories,
                                                  std::chrono::system_clock::time_point now, RecorderLog& log);
};

}  // namespace drav
