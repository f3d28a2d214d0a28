#pragma once

// The one record in which the daemon shows its registered vendor accounts to
// the server and to local subscribers: the host, the registry revision, a view
// of every account and each vendor's default account directory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

struct AccountViewDto {
  std::string id;
  // "claude" or "codex".
  std::string vendor;
  std::string directory;
  std::string directory_key;
  std::string label;
  // "not_wired", "broken", "installed" or "recording".
  std::string recording_state;
  std::optional<std::string> email;
  std::optional<std::string> org_id;
  std::optional<std::string> org_name;
  std::optional<std::string> plan;
  std::optional<std::string> vendor_account_id;
  std::optional<std::string> sign_in;
  // The account's login generation.
  int64_t generation = 0;
  std::optional<json::DateTimeOffset> refreshed_at;
  std::optional<std::string> refresh_error;
  std::optional<std::string> limits_error;
  // The account's usage reading of its current generation, kept as written.
  std::optional<json::JsonElement> reading;

  bool operator==(const AccountViewDto&) const = default;

  static constexpr auto kJson = json::Record(
      "AccountViewDto", json::Member("id", &AccountViewDto::id), json::Member("vendor", &AccountViewDto::vendor),
      json::Member("directory", &AccountViewDto::directory),
      json::Member("directory_key", &AccountViewDto::directory_key), json::Member("label", &AccountViewDto::label),
      json::Member("recording_state", &AccountViewDto::recording_state), json::Member("email", &AccountViewDto::email),
      json::Member("org_id", &AccountViewDto::org_id), json::Member("org_name", &AccountViewDto::org_name),
      json::Member("plan", &AccountViewDto::plan),
      json::Member("vendor_account_id", &AccountViewDto::vendor_account_id),
      json::Member("sign_in", &AccountViewDto::sign_in), json::Member("generation", &AccountViewDto::generation),
      json::Member("refreshed_at", &AccountViewDto::refreshed_at),
      json::Member("refresh_error", &AccountViewDto::refresh_error),
      json::Member("limits_error", &AccountViewDto::limits_error), json::Member("reading", &AccountViewDto::reading));
};

struct DefaultDirectoryDto {
  std::string vendor;
  std::string directory;
  // The directory's key, or the directory text when it has none.
  std::string directory_key;

  bool operator==(const DefaultDirectoryDto&) const = default;

  static constexpr auto kJson =
      json::Record("DefaultDirectoryDto", json::Member("vendor", &DefaultDirectoryDto::vendor),
                   json::Member("directory", &DefaultDirectoryDto::directory),
                   json::Member("directory_key", &DefaultDirectoryDto::directory_key));
};

struct AccountsSnapshotDto {
  std::string host_id;
  int64_t revision = 0;
  // In registry order.
  std::vector<AccountViewDto> accounts;
  // In vendor order.
  std::vector<DefaultDirectoryDto> defaults;

  bool operator==(const AccountsSnapshotDto&) const = default;

  static constexpr auto kJson =
      json::Record("AccountsSnapshotDto", json::Member("host_id", &AccountsSnapshotDto::host_id),
                   json::Member("revision", &AccountsSnapshotDto::revision),
                   json::Member("accounts", &AccountsSnapshotDto::accounts),
                   json::Member("defaults", &AccountsSnapshotDto::defaults));
};

}  // namespace drav
