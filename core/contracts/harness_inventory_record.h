#pragma once

// The summary of the agent vendors on this machine that the daemon's status
// report carries (evaluated by core/harness/harness_inventory.h).

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

struct HarnessInventoryEntry {
  bool detected = false;
  bool wired = false;

  bool operator==(const HarnessInventoryEntry&) const = default;
  static constexpr auto kJson =
      json::Record("HarnessInventoryEntry", json::Member("detected", &HarnessInventoryEntry::detected),
                   json::Member("wired", &HarnessInventoryEntry::wired));
};

struct HarnessInventory {
  std::optional<std::string> machine_id;
  // One entry per registered harness, in registry order, keyed by vendor id.
  json::Map<HarnessInventoryEntry> vendors;
  // Registered vendors whose ledger entry is declined, in registry order.
  std::vector<std::string> declined;

  bool operator==(const HarnessInventory&) const = default;
  static constexpr auto kJson = json::Record(
      "HarnessInventory", json::Member("machine_id", &HarnessInventory::machine_id),
      json::Member("vendors", &HarnessInventory::vendors), json::Member("declined", &HarnessInventory::declined));
};

}  // namespace drav
