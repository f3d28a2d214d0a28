#pragma once

// The most recent raw terminal output of one agent, kept as the chunks the
// terminal gave, so that a client that attaches later, the cloud mirror after
// a loss and the failed-launch log can replay it. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/slim_queue.h"

namespace drav {

// One chunk exactly as read from the terminal; shared, never copied, by
// everyone who replays it.
using TerminalChunk = std::shared_ptr<const std::string>;

class TerminalOutputBuffer {
 public:
  // Whole chunks are evicted, oldest first, once the total passes this; the
  // newest chunk always stays, so one chunk larger than the budget is kept
  // alone.
  static constexpr int64_t kBudgetBytes = 2 * 1024 * 1024;

  void Append(TerminalChunk chunk);
  void Append(std::string_view bytes) { Append(std::make_shared<const std::string>(bytes)); }
  // The chunk list, oldest first; the chunks themselves are shared.
  std::vector<TerminalChunk> GetAll() const;
  // Every buffered byte in order, in one new string.
  std::string Snapshot() const;
  int64_t TotalBytes() const;

 private:
  mutable std::mutex mutex_;
  // Oldest first. Slim, not a deque: an agent's buffer holds few chunks
  // while it is quiet, and a deque takes a block of slots (and its map)
  // even for none.
  SlimQueue<TerminalChunk> chunks_;
  int64_t total_ = 0;
};

}  // namespace drav
