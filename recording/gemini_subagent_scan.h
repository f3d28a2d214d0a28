#pragma once

// The subagents a recorded Gemini CLI session invokes, reported after every
// drain of the parent's log: each child log found beside it gets one
// subagent start on the server and, once accepted, a child recording. What
// was done lives in the caller's sets, handed to every scan of the session.

#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "recording/subagent_scan_context.h"

namespace drav {

struct GeminiSubagentScan {
  // `seen_files` holds the child logs already handled; a start the server
  // did not accept leaves it, so the next scan tries again. A child log
  // whose name is not a GUID is never posted. A listing failure ends the
  // scan quietly, as does cancellation before the next child.
  static boost::asio::awaitable<void> ScanGeminiSubagents(const SubagentScanContext& context, std::string session_id,
                                                          std::string transcript_path,
                                                          std::set<std::string>& seen_files,
                                                          std::set<std::string>& children, CancelToken cancel);
};

}  // namespace drav
