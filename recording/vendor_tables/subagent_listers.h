#pragma once

// Which lister scans a vendor's sessions for subagents: the one place that
// knows the vendors with a subagent scan.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/shared.h"
#include "recording/muse/muse_child_watchers.h"
#include "recording/subagent_scan_context.h"
#include "recording/subagent_scan_loop.h"
#include "transcripts/mistral_vibe/mistral_vibe_unified_store.h"

namespace drav {

// What a lister is made of; each outlives it.
struct SubagentListerParts {
  const SubagentScanContext& context;
  std::string session_id;
  // The children the Mistral Vibe transcript's refreshes found.
  std::vector<MistralVibeSubagent>& vibe_found;
  // What the Muse housekeeping keeps of every child.
  MuseChildWatchers& muse_watchers;
};

struct SubagentListers {
  // The lister of `vendor`'s subagents; none: the daemon scans no session of
  // that vendor for subagents.
  static std::optional<Shared<ISubagentLister>> For(std::string_view vendor, const SubagentListerParts& parts);
};

}  // namespace drav
