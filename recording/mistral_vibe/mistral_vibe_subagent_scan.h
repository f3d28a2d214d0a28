#pragma once

// The child sessions a recorded Mistral Vibe session hands work to, as the
// live transcript's refreshes find them: each child whose store exists
// beside the parent's is one subagent, given a live transcript of its own
// (kept from its store) before it is announced to the server, and recorded
// as a "mistral-vibe" child.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "recording/subagent_scan_context.h"
#include "recording/subagent_scan_loop.h"
#include "transcripts/mistral_vibe/mistral_vibe_unified_store.h"

namespace drav {

class MistralVibeSubagentLister final : public StartHookLister {
 public:
  // `context` and `found` (the refreshes' finds, which the lister takes
  // over at every scan) outlive the lister.
  MistralVibeSubagentLister(const SubagentScanContext& context, std::string session_id,
                            std::vector<MistralVibeSubagent>& found)
      : StartHookLister(context, std::move(session_id)), found_(found) {}

  // The children not yet done whose store exists, keyed by agent id; one
  // whose store does not exist yet is kept for a later scan, one without an
  // agent id or a live transcript path is dropped.
  boost::asio::awaitable<Result<std::vector<FoundSubagent>>> ListAsync(SubagentScanInput input,
                                                                       CancelToken cancel) override;
  // Brings the child's live transcript up to date with its store (a failure
  // is logged; its recorder still finds the store), then posts the start.
  boost::asio::awaitable<Result<bool>> PostStartAsync(const FoundSubagent& subagent, CancelToken cancel) override;
  std::optional<std::string> ChildVendor() const override { return "mistral-vibe"; }
  void Done(const FoundSubagent& subagent, bool started, RecorderLog& log) override;

 private:
  std::vector<MistralVibeSubagent>& found_;
  // The children taken from the refreshes and not yet done, in the order
  // they were found.
  std::vector<MistralVibeSubagent> waiting_;
  // Per agent id listed, its store; and the parent's model.
  std::map<std::string, std::string> stores_;
  std::optional<std::string> model_;
};

}  // namespace drav
