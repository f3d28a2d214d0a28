#pragma once

// How long a Cursor session's rewrite barrier holds it: its recorder reads
// nothing of the transcript, and the spool drain sends none of its spooled
// batches, while the barrier is younger than this.

#include <chrono>

namespace drav {

struct CursorRewriteBarrier {
  static constexpr std::chrono::seconds kAge{60};
};

}  // namespace drav
