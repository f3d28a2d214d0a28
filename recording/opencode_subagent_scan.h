#pragma once

// The subagents of a recorded OpenCode session: each subagent writes its
// own transcript into the directory named like the session's transcript,
// beside it. Each new file there is announced once to the server as a
// synthetic subagent-start hook, and the host is then asked for its child
// recorder. The scan keeps nothing itself: the caller's two sets, handed to
// every scan of the same session one scan at a time, make it idempotent.

#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "recording/subagent_scan_context.h"

namespace drav {

struct OpenCodeSubagentScan {
  // One scan after a drain of a main OpenCode session. A file joins
  // `known_files` before its post and leaves it when the post fails, so
  // that the next scan tries it again; after an accepted post the child's
  // recorder key joins `children`. Cancellation ends the scan quietly
  // before the next file. The subagent's id is its file name without the
  // extension and without hyphens; it is posted, never used as a path.
  static boost::asio::awaitable<void> ScanOpenCodeSubagents(const SubagentScanContext& context, std::string session_id,
                                                            std::string transcript_path,
                                                            std::set<std::string>& known_files,
                                                            std::set<std::string>& children, CancelToken cancel);
  // The subagent's id of its transcript file.
  static std::string SubagentId(const std::string& file_path);
};

}  // namespace drav
