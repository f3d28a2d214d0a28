/*
 * Joins what the registry finds on disk with what the offer ledger remembers into one inventory.
 * The second function gathers the ledger and machine id, then hands them to the first, which does
 * the joining.
 */
#include "core/harness/harness_inventory.h"

#include "core/config/machine_id.h"

namespace drav {

HarnessInventory EvaluateHarnessInventory(const HarnessRegistry& registry, const HarnessOfferLedger& ledger,
                                          std::optional<std::string> machine_id) {
  HarnessInventory inventory;
  inventory.machine_id = std::move(machine_id);
  // The registry drives the loop, so ledger entries for vendors without a member are ignored and
  // the declined list follows registry order.
  for (const auto& member : registry) {
    const std::string vendor_id(member->VendorId());
    HarnessInventoryEntry entry;
    entry.detected = registry.Detect(member->Id()).Detected();
    entry.wired = registry.Wired(member->Id());
    inventory.vendors.Set(vendor_id, entry);
    const HarnessOfferEntry* offer = ledger.vendors.Find(vendor_id);
    // A vendor with no ledger entry counts as not declined.
    if (offer != nullptr && offer->declined) inventory.declined.push_back(vendor_id);
  }
  return inventory;
}

HarnessInventory EvaluateCurrentHarnessInventory(const ConfigRoot& root, const HarnessRegistry& registry) {
  const HarnessOfferLedger ledger = HarnessOfferStore(root).Load();
  auto machine_id = MachineId(root).Create();
  // A failed machine id becomes an absent one, and the inventory is still built.
  return EvaluateHarnessInventory(registry, ledger, machine_id ? std::optional<std::string>(*machine_id) : std::nullopt);
}

}  // namespace drav
