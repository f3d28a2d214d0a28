#pragma once

// What an approval card shows for a `codex app-server` approval request: a
// tool name and input in the vocabulary the other vendors' cards use
// ("Bash", "Write", "Edit", "MultiEdit", "apply_patch"), or the request's
// item type and its params as they came when nothing fits.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/values.h"
#include "daemon/vendors/codex/codex_item_memories.h"

namespace drav {

struct CodexApprovalCard {
  std::string tool_name;
  std::optional<json::JsonElement> tool_input;
  bool operator==(const CodexApprovalCard&) const = default;

  // `file_changes` holds the "changes" announced for recent file-change
  // items, which give a file-change card its diff.
  static CodexApprovalCard For(std::string_view item_type, const std::optional<json::JsonElement>& params,
                               const CodexFileChanges& file_changes);
};

}  // namespace drav
