#pragma once

// The subagents a recorded Grok CLI session spawns, reported after every
// drain of the parent's log: each new child whose own log exists gets one
// subagent start on the server and a child recording; a finished child is
// settled as stopped (no hook is posted for its end). What was done lives in
// the caller's tracker and key set, handed to every scan of the session.

#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "recording/subagent_scan_context.h"
#include "transcripts/grok/grok_subagents.h"

namespace drav {

struct GrokSubagentScan {
  // The first scan reads the whole parent log (the drained lines instead,
  // when that read fails, and again next time). A start the server did not
  // accept is posted again at the next scan. Cancellation ends the scan
  // quietly before the next child.
  static boost::asio::awaitable<void> ScanGrokSubagents(const SubagentScanContext& context, std::string session_id,
                                                        std::string transcript_path,
                                                        std::vector<std::string> drained_lines,
                                                        GrokSubagentTracker& tracker, std::set<std::string>& children,
                                                        CancelToken cancel);
};

}  // namespace drav
