#pragma once

// The turn id the policy judge is told for a Codex user-message item: a
// name-based (version 5) UUID of the item id in a fixed namespace, so that
// the same item always gives the same id.

#include <string_view>

#include "core/json/values.h"

namespace drav {

struct AcpItemTurnId {
  // 8a3c5e1f-4b7d-5c2a-9e6f-1d2b3c4d5e6f.
  static const json::Guid& Namespace();
  static json::Guid For(std::string_view item_id);
};

}  // namespace drav
