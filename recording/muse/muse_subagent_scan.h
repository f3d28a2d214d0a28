#pragma once

// The subagents of a recorded Muse session, kept in step with the parent
// after each of its drains: each child log beside the parent's is one
// subagent, announced to the server and recorded as a "muse" child; a child
// that delivered its result and went quiet has its recording stopped, then
// restarted when its log is written again (a failed restart backs off and
// is tried again). What was done lives in the caller's watcher set.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "recording/muse/muse_child_watchers.h"
#include "recording/subagent_scan_context.h"
#include "recording/subagent_scan_loop.h"

namespace drav {

class MuseSubagentLister final : public StartHookLister {
 public:
  // `context` and `watchers` outlive the lister.
  MuseSubagentLister(const SubagentScanContext& context, std::string session_id, MuseChildWatchers& watchers)
      : StartHookLister(context, std::move(session_id)), watchers_(watchers) {}

  // The child logs not yet done, by path. A child the parent's log does not
  // label yet is left for three scans, then taken with a default label.
  boost::asio::awaitable<Result<std::vector<FoundSubagent>>> ListAsync(SubagentScanInput input,
                                                                       CancelToken cancel) override;
  std::optional<std::string> ChildVendor() const override { return "muse"; }
  // A started child joins the watcher set.
  void Done(const FoundSubagent& subagent, bool started, RecorderLog& log) override;

 private:
  MuseChildWatchers& watchers_;
};

struct MuseSubagentScan {
  // Restarts stopped children whose log changed (or whose restart failed)
  // and stops those whose result settled. A failure ends it quietly with
  // the changes made so far kept.
  static boost::asio::awaitable<void> StopFinishedMuseChildren(const SubagentScanContext& context,
                                                               std::string session_id, std::string parent_log_path,
                                                               const std::vector<std::string>& drained_lines,
                                                               MuseChildWatchers& watchers);
};

}  // namespace drav
