#pragma once

// One registered vendor account, as the account registry ("accounts.json")
// stores it. The command-line tool adds and rewires accounts; the daemon
// refreshes them. Every stored field is kept and written back, also those
// only the command-line tool reads, so a daemon commit never drops them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/contracts/vendor_facts.h"
#include "core/json/json.h"

namespace drav {

// Each harness on the wire by its member's own name, from its name row, so
// that no harness goes without one.
constexpr auto JsonEnum(HarnessId) {
  json::EnumInfo<HarnessId, kHarnessCount> wire{.type_name = "HarnessId", .members = {}};
  for (size_t i = 0; i < kHarnessNameRows.size(); ++i) {
    wire.members[i] = json::EnumWire(kHarnessNameRows[i].id, kHarnessNameRows[i].enum_name);
  }
  return wire;
}

// The account's own status-line setting from before the tool's wiring.
struct StatusLineBackup {
  std::optional<std::string> original;
  bool operator==(const StatusLineBackup&) const = default;
  static constexpr auto kJson =
      json::Record("StatusLineBackup", json::Member("original", &StatusLineBackup::original));
};

struct VendorAccount {
  std::string id;
  HarnessId vendor = HarnessId::kClaude;
  // The Claude Code configuration directory or the Codex home.
  std::string directory;
  std::string label;
  json::DateTimeOffset added_at;
  std::optional<json::DateTimeOffset> wired_at;
  std::optional<std::string> wiring_failure;
  // How many times a different login was seen in the directory.
  int64_t generation = 0;
  std::optional<std::vector<std::string>> retired_sessions;
  std::optional<StatusLineBackup> status_line;
  std::optional<std::string> email;
  std::optional<std::string> org_id;
  std::optional<std::string> org_name;
  std::optional<std::string> plan;
  std::optional<std::string> vendor_account_id;
  std::optional<std::string> sign_in;
  // Overlapping refreshes agree on a winner: each probe takes probe_seq + 1
  // when it starts and is committed only above committed_probe_seq.
  int64_t probe_seq = 0;
  int64_t committed_probe_seq = 0;
  std::optional<json::DateTimeOffset> refreshed_at;
  std::optional<std::string> refresh_error;
  std::optional<std::string> limits_error;
  std::optional<std::string> hook_trust;
  std::optional<std::string> hook_trust_fingerprint;
  std::optional<json::DateTimeOffset> generation_started_at;
  std::optional<json::DateTimeOffset> probe_started_at;
  std::optional<bool> label_set_by_user;

  bool operator==(const VendorAccount&) const = default;

  // The pinned origin of the label, else whether it differs from the
  // directory's last component.
  bool LabelIsUserSet() const;
  // A different login has been seen in the directory.
  bool HasSwitched() const { return generation > 0 || generation_started_at.has_value(); }
  // Usage observed from this instant on belongs to the current login; none
  // (generation 0): every observation counts.
  std::optional<json::DateTimeOffset> ObservationsFrom() const {
    if (generation_started_at) return generation_started_at;
    if (generation > 0) return refreshed_at ? refreshed_at : std::optional<json::DateTimeOffset>(added_at);
    return std::nullopt;
  }

  using R = VendorAccount;
  static constexpr auto kJson = json::Record(
      "VendorAccount", json::Member("id", &R::id), json::Member("vendor", &R::vendor),
      json::Member("directory", &R::directory), json::Member("label", &R::label),
      json::Member("added_at", &R::added_at), json::Member("wired_at", &R::wired_at),
      json::Member("wiring_failure", &R::wiring_failure), json::Member("generation", &R::generation),
      json::Member("retired_sessions", &R::retired_sessions), json::Member("status_line", &R::status_line),
      json::Member("email", &R::email), json::Member("org_id", &R::org_id), json::Member("org_name", &R::org_name),
      json::Member("plan", &R::plan), json::Member("vendor_account_id", &R::vendor_account_id),
      json::Member("sign_in", &R::sign_in), json::Member("probe_seq", &R::probe_seq),
      json::Member("committed_probe_seq", &R::committed_probe_seq), json::Member("refreshed_at", &R::refreshed_at),
      json::Member("refresh_error", &R::refresh_error), json::Member("limits_error", &R::limits_error),
      json::Member("hook_trust", &R::hook_trust), json::Member("hook_trust_fingerprint", &R::hook_trust_fingerprint),
      json::Member("generation_started_at", &R::generation_started_at),
      json::Member("probe_started_at", &R::probe_started_at),
      json::Member("label_set_by_user", &R::label_set_by_user));
};

}  // namespace drav
