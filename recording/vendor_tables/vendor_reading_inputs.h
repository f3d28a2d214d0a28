#pragma once

// What the vendors' recording plug-ins read beside their transcripts, as the
// recorder's owner provides it. Each member is one vendor's: the vendor's row
// in vendor_drain_table.cc hands it to that vendor's drain steps or side work,
// and the shared recorder and its housekeeping carry the whole without
// reading it. Every referenced object outlives the recorders.

#include <string>
#include <vector>

#include "recording/antigravity/antigravity_live_usage.h"
#include "recording/codex/codex_rollout_readings.h"
#include "recording/vendor_markers.h"

namespace drav {

struct VendorReadingInputs {
  // The owner's one set of Cursor markers, shared by all its recorders: a
  // session quarantined by one stays quarantined for the others.
  CursorMarkers& cursor_markers;
  // The Copilot harness's VS Code workspace storage folders (a moved chat's
  // local chat is looked for there).
  std::vector<std::string> vscode_workspace_storage_dirs;
  // The usage rows of Antigravity conversations.
  IAntigravityUsageRows& antigravity_usage;
  // The accounts a Codex rollout's usage readings are recorded against.
  ICodexReadingAccounts& codex_accounts;
};

}  // namespace drav
