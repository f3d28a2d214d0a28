#pragma once

// Reads the lines a server already holds, once, and hands them to consumers
// that rebuild in-memory state from them (pending tool calls, a subagent's
// turn, ...). Sends nothing and changes nothing on disk.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "recording/recording_source.h"

namespace drav {

class ThrottledBeat;

struct TranscriptReplayConsumer {
  // Only the last kWindow lines before the cursor, else every line.
  bool window_only = false;
  // Called once per line in file order; true when no further line is needed.
  std::function<bool(std::string_view line)> on_line;
};

struct TranscriptReplay {
  static constexpr int32_t kWindow = 512;
  // Lines read from the file on the pool per hand-over to the consumers.
  static constexpr size_t kBatchLines = 256;

  // Replays lines 0 to `count` - 1 of `path` (raw text, blank lines too) to
  // `consumers` in list order, skipping a window-only one before the window
  // and any that answered true. Stops at the end of the file, after `count`
  // lines, or when every consumer is done. `per_line` (optional) ticks after
  // each line. Cancellation ends it silently; any other failure ends it with
  // one warning on `warnings`, keeping what was rebuilt.
  static boost::asio::awaitable<void> ReplayAsync(std::string path, int32_t count,
                                                  const std::vector<TranscriptReplayConsumer>& consumers,
                                                  CancelToken cancel, RecorderLog& warnings,
                                                  ThrottledBeat* per_line = nullptr);
};

}  // namespace drav
