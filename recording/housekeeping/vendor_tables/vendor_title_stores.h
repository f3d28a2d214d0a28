#pragma once

// The title store of each recorded session whose vendor keeps the person's
// name for it in a file of its own: Codex's session index, in the Codex home
// that holds the session's rollout file; a VS Code Copilot chat's log; the
// Copilot CLI's workspace.yaml; a Cursor chat's meta.json, named by the
// transcript's file name, in the chats folder. Other vendors' sessions (and
// subagents, which the person does not name) have none.

#include <memory>
#include <optional>
#include <string>

#include "core/base/shared.h"
#include "recording/housekeeping/recorder_housekeeping.h"

namespace drav {

class VendorTitleStores final : public IHarnessTitleStores {
 public:
  // `cursor_chats_dir`: Cursor's chats folder (CursorPaths::ChatsDir).
  explicit VendorTitleStores(std::string cursor_chats_dir) : cursor_chats_dir_(std::move(cursor_chats_dir)) {}
  std::optional<Shared<const IHarnessTitleStore>> For(const RecordedSource& source) const override;

 private:
  std::string cursor_chats_dir_;
};

}  // namespace drav
