#pragma once

// Tool-call permission prompts on the control socket: the pending and
// settled items of a subscription, an approval interface's answer and the
// daemon's acknowledgement.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/contracts/relay_records.h"
#include "core/json/json.h"

namespace drav {

// The decision of every withdrawn prompt: a deny without permissions,
// input or message.
struct PermissionSettlements {
  static PermissionDecision PlainDeny() { return PermissionDecision{.behavior = "deny"}; }
};

struct PermissionPendingDto {
  std::string request_id;  // 32 lower-case hex digits
  std::string agent_id;
  std::string session_id;
  std::string vendor;
  std::string tool_name;  // empty when the vendor named none
  std::optional<json::JsonElement> tool_input;
  std::optional<json::JsonElement> suggestions;
  bool tool_input_omitted = false;
  bool suggestions_omitted = false;
  std::string requested_at;  // FormatRoundTripUtc
  std::optional<std::string> tool_use_id;
  std::optional<std::string> server_request_id;  // set once relayed
  std::optional<bool> supports_allow_once;
  std::optional<bool> supports_allow_always;

  bool operator==(const PermissionPendingDto&) const = default;
  static constexpr auto kJson = json::Record(
      "PermissionPendingDto", json::Member("request_id", &PermissionPendingDto::request_id),
      json::Member("agent_id", &PermissionPendingDto::agent_id),
      json::Member("session_id", &PermissionPendingDto::session_id),
      json::Member("vendor", &PermissionPendingDto::vendor),
      json::Member("tool_name", &PermissionPendingDto::tool_name),
      json::Member("tool_input", &PermissionPendingDto::tool_input),
      json::Member("suggestions", &PermissionPendingDto::suggestions),
      json::Member("tool_input_omitted", &PermissionPendingDto::tool_input_omitted),
      json::Member("suggestions_omitted", &PermissionPendingDto::suggestions_omitted),
      json::Member("requested_at", &PermissionPendingDto::requested_at),
      json::Member("tool_use_id", &PermissionPendingDto::tool_use_id),
      json::Member("server_request_id", &PermissionPendingDto::server_request_id),
      json::Member("supports_allow_once", &PermissionPendingDto::supports_allow_once),
      json::Member("supports_allow_always", &PermissionPendingDto::supports_allow_always));
};

struct PermissionResolvedDto {
  std::string request_id;
  std::string outcome;  // "allow", "deny" or "withdrawn"
  std::string source;   // "app", "server", "timeout", ...

  bool operator==(const PermissionResolvedDto&) const = default;
  static constexpr auto kJson = json::Record(
      "PermissionResolvedDto", json::Member("request_id", &PermissionResolvedDto::request_id),
      json::Member("outcome", &PermissionResolvedDto::outcome), json::Member("source", &PermissionResolvedDto::source));
};

struct PermissionResolveDto {
  std::optional<std::string> request_id;
  std::optional<std::string> decision;  // "allow", "deny" or "withdraw"
  std::optional<json::JsonElement> apply_permissions;
  std::optional<json::JsonElement> updated_input;

  bool operator==(const PermissionResolveDto&) const = default;
  static constexpr auto kJson = json::Record(
      "PermissionResolveDto", json::Member("request_id", &PermissionResolveDto::request_id),
      json::Member("decision", &PermissionResolveDto::decision),
      json::Member("apply_permissions", &PermissionResolveDto::apply_permissions),
      json::Member("updated_input", &PermissionResolveDto::updated_input));
};

struct PermissionAckDto {
  bool ok = false;
  std::optional<std::string> error;

  bool operator==(const PermissionAckDto&) const = default;
  static constexpr auto kJson = json::Record("PermissionAckDto", json::Member("ok", &PermissionAckDto::ok),
                                             json::Member("error", &PermissionAckDto::error));
};

struct PermissionWire {
  static constexpr std::string_view kMalformed = "malformed resolve payload";
  static constexpr std::string_view kInvalid = "invalid resolve payload (decision must be allow|deny|withdraw)";
  static constexpr std::string_view kNotPending = "no pending permission request with that id";
  // A JSON value of a pending prompt longer than this (UTF-8 bytes of its
  // text) is left out and its omitted flag set.
  static constexpr size_t kMaxValueBytes = 65536;

  // A session id as 32 lower-case hex digits when it reads as a GUID in any
  // common notation (white space around it allowed); none otherwise.
  static std::optional<std::string> Canonical(std::optional<std::string_view> text);

  // The value kept in a pending prompt and whether it was left out for size.
  struct BoundedValue {
    std::optional<json::JsonElement> value;
    bool omitted = false;
  };
  static BoundedValue Bound(std::optional<json::JsonElement> value);
};

}  // namespace drav
