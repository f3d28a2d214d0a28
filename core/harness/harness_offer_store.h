#pragma once

// The offer ledger the command-line tool keeps per vendor: when it first saw
// the vendor, when it last offered to set it up, and whether the user
// declined. The daemon only reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config_root.h"
#include "core/json/json.h"

namespace drav {

struct HarnessOfferEntry {
  std::optional<json::DateTimeOffset> first_seen;
  std::optional<json::DateTimeOffset> last_offered;
  bool declined = false;

  bool operator==(const HarnessOfferEntry&) const = default;
  static constexpr auto kJson =
      json::Record("HarnessOfferEntry", json::Member("first_seen", &HarnessOfferEntry::first_seen),
                   json::Member("last_offered", &HarnessOfferEntry::last_offered),
                   json::Member("declined", &HarnessOfferEntry::declined));
};

// Written indented (json::IndentedOptions), names matched exactly on read.
struct HarnessOfferLedger {
  int32_t version = 1;
  // Keyed by vendor id ("claude", "codex", ...).
  json::Map<HarnessOfferEntry> vendors;

  bool operator==(const HarnessOfferLedger&) const = default;
  static constexpr auto kJson =
      json::Record("HarnessOfferLedger", json::Member("version", &HarnessOfferLedger::version),
                   json::Member("vendors", &HarnessOfferLedger::vendors));
};

class HarnessOfferStore {
 public:
  static constexpr std::string_view kFileName = "harness-offers-v1.json";
  // The tool's own companion file; the daemon never touches it.
  static constexpr std::string_view kLastCheckFileName = "harness-offers.last-check";
  // A ledger is a few hundred bytes; anything far larger is not one.
  static constexpr size_t kMaxFileBytes = 1024 * 1024;

  explicit HarnessOfferStore(const ConfigRoot& root);

  // Never fails and never changes the file: a missing, unreadable, oversized
  // or malformed ledger (or the JSON null) reads as an empty ledger of
  // version 1, so that damage makes no vendor count as declined. Read
  // without a lock, as the tool may be replacing it meanwhile.
  HarnessOfferLedger Load() const;

  const std::string& path() const { return path_; }
  const std::string& last_check_path() const { return last_check_path_; }

 private:
  std::string path_;
  std::string last_check_path_;
};

}  // namespace drav
