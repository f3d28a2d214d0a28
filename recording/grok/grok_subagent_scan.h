#pragma once

// The subagents a recorded Grok CLI session spawns, as its log announces
// them: each child whose own log exists is one subagent, announced to the
// server and recorded as a "grok" child; a finished child is settled as
// stopped (no hook is posted for its end).

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "recording/subagent_scan_context.h"
#include "recording/subagent_scan_loop.h"
#include "transcripts/grok/grok_subagents.h"

namespace drav {

class GrokSubagentLister final : public StartHookLister {
 public:
  // `context` outlives the lister.
  GrokSubagentLister(const SubagentScanContext& context, std::string session_id)
      : StartHookLister(context, std::move(session_id)) {}

  // The first scan reads the whole parent log (the drained lines instead,
  // when that read fails, and again next time); later ones the drained
  // lines. The children awaiting their start whose log exists, in the order
  // the log announced them.
  boost::asio::awaitable<Result<std::vector<FoundSubagent>>> ListAsync(SubagentScanInput input,
                                                                       CancelToken cancel) override;
  std::optional<std::string> ChildVendor() const override { return "grok"; }
  void Done(const FoundSubagent& subagent, bool started, RecorderLog& log) override;

  const GrokSubagentTracker& tracker() const { return tracker_; }

 private:
  GrokSubagentTracker tracker_;
};

}  // namespace drav
