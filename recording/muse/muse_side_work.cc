/*
 * Gives the child lister and the stop and restart step the same watcher set, so a child the lister
 * records can be stopped after a later drain.
 */
#include "recording/muse/muse_side_work.h"

#include "recording/muse/muse_subagent_scan.h"

namespace drav {

boost::asio::awaitable<void> MuseSideWork::AfterDrainAsync(WatchState& /*state*/, const std::string& transcript_path,
                                                           const std::vector<std::string>& lines,
                                                           CancelToken /*cancel*/) {
  if (!IsMain()) co_return;
  co_await MuseSubagentScan::StopFinishedMuseChildren(parts_.scans, parts_.source.session_id, transcript_path, lines,
                                                      watchers_);
}

std::optional<Shared<ISubagentLister>> MuseSideWork::SubagentLister() {
  // The lister holds a reference to watchers_, so this object must outlive it.
  return Shared<ISubagentLister>(MakeShared<MuseSubagentLister>(parts_.scans, parts_.source.session_id, watchers_));
}

}  // namespace drav
