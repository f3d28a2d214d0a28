#pragma once

// Lines written straight to standard error, whatever logging is set up:
// "yyyy-MM-dd HH:mm:ss.fff [tag] text", one write call, never buffered.
// A failed write is ignored.

#include <string_view>

#include "core/async/clock.h"

namespace drav {

// A start-up progress line: "... [startup] <phase>".
void StartupPhase(const Clock& clock, std::string_view phase);
// A line of the dying daemon: "... [death-rattle] <text>".
void DeathRattle(const Clock& clock, std::string_view text);
// A plain line (a refusal, a warning) followed by a line feed.
void WriteStderrLine(std::string_view text);

}  // namespace drav
