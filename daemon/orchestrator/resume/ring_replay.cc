/*
 * Refills an output buffer from saved terminal bytes, newest part only.
 */
#include "daemon/orchestrator/resume/ring_replay.h"

#include <algorithm>

namespace drav {

void ReplayRing(TerminalOutputBuffer& buffer, std::string_view ring) {
  if (ring.size() > kRingReplayBytes) ring.remove_prefix(ring.size() - kRingReplayBytes);
  while (!ring.empty()) {
    // A ring of 100,000 bytes goes in as 65,536 and then 34,464.
    const size_t piece = std::min(ring.size(), kRingReplayPieceBytes);
    buffer.Append(ring.substr(0, piece));
    ring.remove_prefix(piece);
  }
  buffer.Append(kRestartBanner);
}

}  // namespace drav
