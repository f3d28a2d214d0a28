#pragma once

// A Muse session's side work: its children are scanned for after every
// drain, and a main session then stops the children that finished and
// restarts those written again. The watcher set is kept across drains.

#include <optional>
#include <string>
#include <vector>

#include "recording/muse/muse_child_watchers.h"
#include "recording/vendor_side_work.h"

namespace drav {

class MuseSideWork final : public VendorSideWork {
 public:
  using VendorSideWork::VendorSideWork;

  boost::asio::awaitable<void> AfterDrainAsync(WatchState& state, const std::string& transcript_path,
                                               const std::vector<std::string>& lines, CancelToken cancel) override;
  // The lister reads and fills the watcher set.
  std::optional<Shared<ISubagentLister>> SubagentLister() override;

 private:
  MuseChildWatchers watchers_;
};

}  // namespace drav
