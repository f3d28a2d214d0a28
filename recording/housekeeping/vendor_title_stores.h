#pragma once

// The title store of each recorded session whose vendor keeps the person's
// name for it in a file of its own: Codex's session index, in the Codex home
// that holds the session's rollout file; a VS Code Copilot chat's log; the
// Copilot CLI's workspace.yaml. Other vendors' sessions (and subagents,
// which the person does not name) have none.

#include <memory>

#include "recording/housekeeping/recorder_housekeeping.h"

namespace drav {

class VendorTitleStores final : public IHarnessTitleStores {
 public:
  std::shared_ptr<const IHarnessTitleStore> For(const RecordedSource& source) const override;
};

}  // namespace drav
