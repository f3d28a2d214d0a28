#pragma once

// The subagents a recorded Gemini CLI session invokes: each child log found
// beside the parent's whose name is a GUID is one subagent, announced to
// the server with the agent name the parent's log gives it and recorded as
// a "gemini" child.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "recording/subagent_scan_context.h"
#include "recording/subagent_scan_loop.h"

namespace drav {

class GeminiSubagentLister final : public StartHookLister {
 public:
  // `context` outlives the lister.
  GeminiSubagentLister(const SubagentScanContext& context, std::string session_id)
      : StartHookLister(context, std::move(session_id)) {}

  // The child logs not yet done; the agent names are read from the parent's
  // log once per scan, when one is needed. A child without a name of its
  // own is a "subagent".
  boost::asio::awaitable<Result<std::vector<FoundSubagent>>> ListAsync(SubagentScanInput input,
                                                                       CancelToken cancel) override;
  std::optional<std::string> ChildVendor() const override { return "gemini"; }
  void Done(const FoundSubagent& subagent, bool started, RecorderLog& log) override;
};

}  // namespace drav
