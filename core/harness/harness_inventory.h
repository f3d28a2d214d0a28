#pragma once

// The summary of the agent vendors on this machine that the daemon's status
// report carries: which vendors are present, which have our hooks wired into
// their configuration, and which the user declined to have set up.

#include <optional>
#include <string>
#include <vector>

#include "core/config/binary_probe.h"
#include "core/config/config_root.h"
#include "core/contracts/harness_inventory_record.h"
#include "core/contracts/vendor_facts.h"
#include "core/harness/harness_offer_store.h"
#include "core/harness/harness_registry.h"
#include "core/json/json.h"

namespace drav {

// The inventory of the registered harnesses, with `machine_id` as given:
// each member's detection and its wiring check, asked now.
HarnessInventory EvaluateHarnessInventory(const HarnessRegistry& registry, const HarnessOfferLedger& ledger,
                                          std::optional<std::string> machine_id);

// Loads the ledger under `root` and takes the machine identity from it
// (creating one when there is none; none when that fails).
HarnessInventory EvaluateCurrentHarnessInventory(const ConfigRoot& root, const HarnessRegistry& registry);

}  // namespace drav
