#pragma once

// The sending side of the terminal mirror: drains the sink's queue to the
// hub one item at a time, holds an item while the hub is away, gives up on
// a send that keeps failing on a live connection, and repaints the remote
// terminal (last size, full reset, the buffered output) whenever the mirror
// fell out of step.

#include <memory>

#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/runtimes/cloud_terminal_sink.h"

namespace drav {

inline constexpr LogMessage kLogTerminalMirrorSendRetry{
    1865, LogLevel::kDebug, "TerminalMirrorSendRetry",
    "Terminal mirror send for agent {AgentId} failed, holding it and retrying: {Error}"};
inline constexpr LogMessage kLogTerminalMirrorResynced{
    1866, LogLevel::kDebug, "TerminalMirrorResynced",
    "Terminal mirror for agent {AgentId} resynced with a reset and {Chunks} replayed chunks"};

// The pump to start a sink with.
CloudTerminalSink::PumpBody CloudTerminalPump(Shared<ITerminalMirrorSender> sender);

}  // namespace drav
