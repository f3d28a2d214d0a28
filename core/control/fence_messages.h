#pragma once

// Taking a daemon's admission fence before it is retired: the acquire
// request and the acknowledgement that answers it and the commit and abort
// frames that follow on the same connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace drav {

struct AdmissionFenceAcquireDto {
  // Must equal the daemon's name exactly; none never does.
  std::optional<std::string> expected_name;

  bool operator==(const AdmissionFenceAcquireDto&) const = default;
  static constexpr auto kJson = json::Record(
      "AdmissionFenceAcquireDto", json::Member("expected_name", &AdmissionFenceAcquireDto::expected_name));
};

struct AdmissionFenceAckDto {
  bool ok = false;
  // A reason word when refused, else none.
  std::optional<std::string> reason;
  // A state word when accepted, else none.
  std::optional<std::string> state;
  std::optional<int32_t> pid;
  std::optional<std::string> instance_id;

  bool operator==(const AdmissionFenceAckDto&) const = default;
  static constexpr auto kJson = json::Record(
      "AdmissionFenceAckDto", json::Member("ok", &AdmissionFenceAckDto::ok),
      json::Member("reason", &AdmissionFenceAckDto::reason), json::Member("state", &AdmissionFenceAckDto::state),
      json::Member("pid", &AdmissionFenceAckDto::pid),
      json::Member("instance_id", &AdmissionFenceAckDto::instance_id));
};

// The words of the fence exchange.
struct FenceWire {
  static constexpr std::string_view kHeld = "held";
  static constexpr std::string_view kCommitted = "committed";
  static constexpr std::string_view kAborted = "aborted";
  static constexpr std::string_view kMalformed = "malformed";
  static constexpr std::string_view kIdentityMismatch = "identity_mismatch";
  static constexpr std::string_view kFenced = "fenced";
  static constexpr std::string_view kBusy = "busy";
  static constexpr std::string_view kCommitFailed = "commit_failed";
  static constexpr std::string_view kAbortFailed = "abort_failed";
};

}  // namespace drav
