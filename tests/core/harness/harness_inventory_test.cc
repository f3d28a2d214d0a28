/*
 * Checks the ledger that records which vendors were offered and declined, and the inventory built
 * from it. HarnessOfferStore loads the ledger from a configuration root, and
 * EvaluateHarnessInventory joins it with a registry and a machine id to say for each vendor
 * whether it is detected and wired. EvaluateCurrentHarnessInventory does the same after fetching
 * the ledger and the id from the root itself. The ledger and the user's home both lie under the
 * fixture's dir_, so a test sets the scene by writing files there.
 */
#include "core/harness/harness_inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <set>

#include "core/config/machine_id.h"
#include "tests/core/config/config_test_dir.h"

namespace drav {
namespace {

class HarnessInventoryTest : public testing_support::ConfigTestDir {
 protected:
  // The probe gets an empty list and the lookup answers nothing for any name, which leaves the
  // files under dir_/home as the input a test controls.
  HarnessRegistry Registry() const {
    return HarnessRegistry::FromLookup(UserHome{dir_ + "/home"}, std::make_shared<BinaryProbe>(std::vector<std::string>{}),
                                       [](std::string_view) { return std::optional<std::string>(); });
  }
  HarnessOfferLedger LoadLedger() const { return HarnessOfferStore(ConfigRoot(dir_)).Load(); }
  void WriteLedger(const std::string& text) const { Write(std::string(HarnessOfferStore::kFileName), text); }
};

TEST_F(HarnessInventoryTest, DamagedOrEmptyLedgerReadsAsNew) {
  const HarnessOfferLedger fresh;
  EXPECT_EQ(LoadLedger(), fresh);  // no file at all
  // One value of the wrong type, such as "yes" for declined, discards the whole ledger and not
  // just that entry.
  for (const std::string text :
       {"null", "{}", "{\"vendors\":null}", "{\"version\":1,\"vendors\":{\"claude\":", "[1,2]", "",
        "{\"version\":\"one\"}", "{\"vendors\":{\"claude\":{\"declined\":\"yes\"}}}"}) {
    WriteLedger(text);
    EXPECT_EQ(LoadLedger(), fresh) << text;
  }
  // A null vendors member is not damage: version 3 survives, where falling back to a new ledger
  // would give 1.
  WriteLedger(R"({"version":3,"vendors":null})");
  EXPECT_EQ(LoadLedger().version, 3);
  EXPECT_TRUE(LoadLedger().vendors.empty());
  // Loading must leave the file as it was, without writing a repaired form back.
  EXPECT_TRUE(ReadFile(dir_ + "/" + std::string(HarnessOfferStore::kFileName)) == R"({"version":3,"vendors":null})");
}

TEST_F(HarnessInventoryTest, LedgerReadsDatesDefaultsAndExactNames) {
  // The date has seven fractional digits and an offset of two hours, read as 120 minutes. An
  // unknown member such as "note" is skipped, and so is "Declined", which leaves declined at
  // false.
  WriteLedger(R"({"version":1,"vendors":{
      "codex":{"first_seen":"2025-03-01T10:00:00.1234567+02:00","last_offered":null,"declined":false},
      "cursor":{"declined":true,"note":"skipped"},
      "gemini":{"Declined":true}}})");
  const HarnessOfferLedger ledger = LoadLedger();
  ASSERT_EQ(ledger.vendors.size(), 3u);
  const HarnessOfferEntry* codex = ledger.vendors.Find("codex");
  ASSERT_NE(codex, nullptr);
  ASSERT_TRUE(codex->first_seen.has_value());
  EXPECT_EQ(codex->first_seen->offset_minutes, 120);
  EXPECT_FALSE(codex->last_offered.has_value());
  EXPECT_TRUE(ledger.vendors.Find("cursor")->declined);
  EXPECT_FALSE(ledger.vendors.Find("gemini")->declined);  // names are matched exactly
}

TEST_F(HarnessInventoryTest, LedgerWritesIndentedWithNullDates) {
  HarnessOfferLedger ledger;
  ledger.vendors.Set("codex", HarnessOfferEntry{json::DateTimeOffset::Parse("2025-03-01T10:00:00Z"), {}, false});
  // The text is compared whole, so member order and indentation are fixed too. A time given with Z
  // is written as +00:00, and an absent date as null, not left out.
  EXPECT_EQ(json::Write(ledger, json::IndentedOptions()).value(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"vendors\": {\n"
            "    \"codex\": {\n"
            "      \"first_seen\": \"2025-03-01T10:00:00+00:00\",\n"
            "      \"last_offered\": null,\n"
            "      \"declined\": false\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST_F(HarnessInventoryTest, EvaluateCoversEveryRegisteredVendorInOrder) {
  const HarnessRegistry registry = Registry();
  HarnessOfferLedger ledger;
  // "pi" goes in before "cursor" so that the order of the declined list below can't come from the
  // ledger by chance.
  ledger.vendors.Set("pi", {std::nullopt, std::nullopt, true});
  ledger.vendors.Set("cursor", {std::nullopt, std::nullopt, true});
  ledger.vendors.Set("codex", {std::nullopt, std::nullopt, false});
  ledger.vendors.Set("retired-vendor", {std::nullopt, std::nullopt, true});
  // Claude Code used and wired; Codex used, its hooks file foreign.
  ::mkdir((dir_ + "/home").c_str(), 0700);
  ::mkdir((dir_ + "/home/.claude").c_str(), 0700);
  ::mkdir((dir_ + "/home/.codex").c_str(), 0700);
  ::mkdir((dir_ + "/home/.codex/sessions").c_str(), 0700);
  Write("home/.claude/history.jsonl", "");
  Write("home/.claude/settings.json", R"({"enabledPlugins":{"drav@drav":true}})");
  // The foreign command contains "--codex" but must not count as wired.
  Write("home/.codex/hooks.json", R"({"hooks":{"SessionStart":[{"hooks":[{"command":"other hook --codex"}]}]}})");

  const HarnessInventory inventory = EvaluateHarnessInventory(registry, ledger, "machine-1");
  EXPECT_EQ(inventory.machine_id, "machine-1");
  // Vendors that were not found have an entry too. The size is asserted first because the loop
  // turns its running index into a HarnessId.
  ASSERT_EQ(inventory.vendors.size(), static_cast<size_t>(kHarnessCount));
  size_t index = 0;
  for (const auto& [vendor, entry] : inventory.vendors) {
    EXPECT_EQ(vendor, HarnessNames::VendorId(static_cast<HarnessId>(index++)));
    // The two values are detected and wired: both true for claude, only the first for codex, and
    // both false for the rest.
    const HarnessInventoryEntry expected{vendor == "claude" || vendor == "codex", vendor == "claude"};
    EXPECT_EQ(entry, expected) << vendor;
  }
  // Registry order, not ledger order; an unknown vendor has no effect.
  EXPECT_EQ(inventory.declined, (std::vector<std::string>{"cursor", "pi"}));

  const HarnessInventory undeclined = EvaluateHarnessInventory(registry, HarnessOfferLedger{}, std::nullopt);
  EXPECT_TRUE(undeclined.declined.empty());
}

TEST_F(HarnessInventoryTest, WireFormWritesANullMachineId) {
  HarnessInventory inventory;
  inventory.vendors.Set("claude", {true, false});
  EXPECT_EQ(json::Write(inventory).value(),
            R"({"machine_id":null,"vendors":{"claude":{"detected":true,"wired":false}},"declined":[]})");
}

TEST_F(HarnessInventoryTest, EvaluateCurrentUsesTheRootsLedgerAndMachineId) {
  WriteLedger(R"({"version":1,"vendors":{"kiro":{"declined":true}}})");
  const HarnessInventory first = EvaluateCurrentHarnessInventory(ConfigRoot(dir_), Registry());
  ASSERT_TRUE(first.machine_id.has_value());
  EXPECT_EQ(MachineId(ConfigRoot(dir_)).Read().id, first.machine_id);
  EXPECT_EQ(first.declined, std::vector<std::string>{"kiro"});
  // A second evaluation has to give the same id, so it must be kept under the root and not made
  // anew for each call.
  EXPECT_EQ(EvaluateCurrentHarnessInventory(ConfigRoot(dir_), Registry()).machine_id, first.machine_id);
}

}  // namespace
}  // namespace drav
