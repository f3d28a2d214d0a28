#include "core/harness/harness_inventory.h"

#include "core/config/machine_id.h"

namespace drav {

HarnessInventory EvaluateHarnessInventory(const HarnessRegistry& registry, const HarnessChecks& checks,
                                          const HarnessOfferLedger& ledger, std::optional<std::string> machine_id) {
  HarnessInventory inventory;
  inventory.machine_id = std::move(machine_id);
  for (const RegisteredHarness& harness : registry.Harnesses()) {
    HarnessInventoryEntry entry;
    entry.detected = checks.detect && checks.detect(harness.id).Detected();
    entry.wired = checks.hooks_wired && checks.hooks_wired(harness.id).value_or(false);
    inventory.vendors.Set(harness.vendor_id, entry);
    const HarnessOfferEntry* offer = ledger.vendors.Find(harness.vendor_id);
    if (offer != nullptr && offer->declined) inventory.declined.push_back(harness.vendor_id);
  }
  return inventory;
}

HarnessInventory EvaluateCurrentHarnessInventory(const ConfigRoot& root, const HarnessRegistry& registry,
                                                 const HarnessChecks& checks) {
  const HarnessOfferLedger ledger = HarnessOfferStore(root).Load();
  auto machine_id = MachineId(root).Create();
  return EvaluateHarnessInventory(registry, checks, ledger, machine_id ? std::optional<std::string>(*machine_id) : std::nullopt);
}

}  // namespace drav
