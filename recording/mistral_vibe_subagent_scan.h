#pragma once

// The child sessions a recorded Mistral Vibe session hands work to, taken
// after each drain from what the live transcript's refreshes found: each new
// child gets a live transcript of its own (kept from its store beside the
// parent's), one subagent start on the server and, once accepted, a child
// recording. What was done lives in the caller's list and sets.

#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "recording/subagent_scan_context.h"
#include "transcripts/mistral_vibe/mistral_vibe_unified_store.h"

namespace drav {

struct MistralVibeSubagentScan {
  // A child whose store does not exist yet or whose start the server did not
  // accept stays on `pending` for the next scan, as does every child not
  // handled when the scan is cancelled or fails; a child without an agent
  // id is dropped. `registered` holds the announced agent ids, `children`
  // the keys of the child recordings asked for.
  static boost::asio::awaitable<void> ScanMistralVibeSubagents(const SubagentScanContext& context,
                                                               std::string session_id, std::string transcript_path,
                                                               std::vector<MistralVibeSubagent>& pending,
                                                               std::set<std::string>& registered,
                                                               std::set<std::string>& children, CancelToken cancel);
};

}  // namespace drav
