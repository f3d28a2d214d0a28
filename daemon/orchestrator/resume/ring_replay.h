#pragma once

// The terminal ring: an agent's output saved beside its resume entry when a
// shutdown keeps it for resume, and put back into the resumed agent's
// output buffer so that a client that re-attaches sees what it saw before,
// followed by a banner saying the daemon restarted in between.

#include <cstddef>
#include <string_view>

#include "daemon/runtimes/terminal_output_buffer.h"

namespace drav {

// At most the ring's last 2 MiB are put back, in pieces of at most 64 KiB.
inline constexpr size_t kRingReplayBytes = 2 * 1024 * 1024;
inline constexpr size_t kRingReplayPieceBytes = 65536;
// 56 bytes of UTF-8.
inline constexpr std::string_view kRestartBanner = "\r\n── drav daemon restarted; session resumed ──\r\n";

// Appends the ring's tail and then the banner (an empty ring: the banner
// alone).
void ReplayRing(TerminalOutputBuffer& buffer, std::string_view ring);

}  // namespace drav
