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

// One usage-limit window of a reading. A used share that is not a finite
// number cannot be written (the write fails).
struct UsageWindowDto {
  std::string limit_id;
  int32_t window_minutes = 0;
  double used_percent = 0;
  std::optional<json::DateTimeOffset> resets_at;
  std::optional<json::DateTimeOffset> confirmed_at;

  bool operator==(const UsageWindowDto&) const = default;
  using R = UsageWindowDto;
  static constexpr auto kJson = json::Record(
      "UsageWindowDto", json::Member("limit_id", &R::limit_id), json::Member("window_minutes", &R::window_minutes),
      json::Member("used_percent", &R::used_percent), json::Member("resets_at", &R::resets_at),
      json::Member("confirmed_at", &R::confirmed_at));
};

struct CreditsDto {
  bool has_credits = false;
  bool unlimited = false;
  std::optional<std::string> balance;

  bool operator==(const CreditsDto&) const = default;
  using R = CreditsDto;
  static constexpr auto kJson = json::Record("CreditsDto", json::Member("has_credits", &R::has_credits),
                                             json::Member("unlimited", &R::unlimited),
                                             json::Member("balance", &R::balance));
};

struct BlockConstraintDto {
  std::optional<std::string> limit_id;
  std::optional<int32_t> window_minutes;
  std::optional<json::DateTimeOffset> resets_at;
  // Absent on read: the zero date-time; null fails.
  json::DateTimeOffset signaled_at;

  bool operator==(const BlockConstraintDto&) const = default;
  using R = BlockConstraintDto;
  static constexpr auto kJson = json::Record(
      "BlockConstraintDto", json::Member("limit_id", &R::limit_id), json::Member("window_minutes", &R::window_minutes),
      json::Member("resets_at", &R::resets_at), json::Member("signaled_at", &R::signaled_at));
};

struct BlockedMarkerDto {
  std::optional<json::DateTimeOffset> blocked_at;
  // Null while the block holds.
  std::optional<json::DateTimeOffset> cleared_at;
  std::vector<BlockConstraintDto> constraints;

  bool operator==(const BlockedMarkerDto&) const = default;
  using R = BlockedMarkerDto;
  static constexpr auto kJson = json::Record("BlockedMarkerDto", json::Member("blocked_at", &R::blocked_at),
                                             json::Member("cleared_at", &R::cleared_at),
                                             json::Member("constraints", &R::constraints));
};

// An account's latest usage reading.
struct AccountReadingDto {
  // The account generation the reading belongs to.
  int64_t generation = 0;
  std::vector<UsageWindowDto> windows;
  std::optional<std::string> plan;
  std::optional<CreditsDto> credits;
  std::optional<BlockedMarkerDto> blocked;
  // When the plan and credits were observed.
  std::optional<json::DateTimeOffset> metadata_at;

  bool operator==(const AccountReadingDto&) const = default;
  using R = AccountReadingDto;
  static constexpr auto kJson = json::Record(
      "AccountReadingDto", json::Member("generation", &R::generation), json::Member("windows", &R::windows),
      json::Member("plan", &R::plan), json::Member("credits", &R::credits), json::Member("blocked", &R::blocked),
      json::Member("metadata_at", &R::metadata_at));
};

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
  // The account's usage reading of its current generation.
  std::optional<AccountReadingDto> reading;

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
