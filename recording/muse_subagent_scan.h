#pragma once

// The subagents of a recorded Muse session, kept in step with the parent
// after each of its drains: a new child log beside the parent's gets one
// subagent start on the server and a child recording (a failed start backs
// off and is tried again), and a child that delivered its result and went
// quiet has its recording stopped, then restarted when its log is written
// again. What was done lives in the caller's sets and watcher set.

#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "recording/muse_child_watchers.h"
#include "recording/subagent_scan_context.h"

namespace drav {

struct MuseSubagentScan {
  // Starts the children not yet in `known_logs`. A child the parent's log
  // does not label yet is left for three scans, then taken with a default
  // label. A start the server did not accept is posted again at the next
  // scan; the hook is posted once per child. Cancellation ends the scan
  // quietly before the next child.
  static boost::asio::awaitable<void> ScanMuseSubagents(const SubagentScanContext& context, std::string session_id,
                                                        std::string parent_log_path, std::set<std::string>& known_logs,
                                                        MuseChildWatchers& watchers,
                                                        std::set<std::string>& started_keys, CancelToken cancel);
  // Restarts stopped children whose log changed (or whose restart failed)
  // and stops those whose result settled. A failure ends it quietly with
  // the changes made so far kept.
  static boost::asio::awaitable<void> StopFinishedMuseChildren(const SubagentScanContext& context,
                                                               std::string session_id, std::string parent_log_path,
                                                               const std::vector<std::string>& drained_lines,
                                                               MuseChildWatchers& watchers);
};

}  // namespace drav
