#pragma once

// Hand-over of held input to the steering plug-in of an attached agent, its
// delivery reports, and the server's answer to a parked reviewer.

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace drav {

// May the oldest held input of an attached agent be handed over now?
struct ConfirmInputHandoverRequest {
  json::Guid dispatch_id;
  std::string agent_id;

  bool operator==(const ConfirmInputHandoverRequest&) const = default;
  static constexpr auto kJson =
      json::Record("ConfirmInputHandoverRequest", json::Member("dispatch_id", &ConfirmInputHandoverRequest::dispatch_id),
                   json::Member("agent_id", &ConfirmInputHandoverRequest::agent_id));
};

// The server's decision on one held input.
struct ConfirmInputHandoverResponse {
  // "handed_over", "drop" or "hold", compared exactly; anything else (null
  // included) hands nothing over.
  std::optional<std::string> outcome;
  std::optional<json::Guid> blocking_dispatch_id;  // only with "hold"

  bool HandedOver() const { return outcome == "handed_over"; }
  bool Drop() const { return outcome == "drop"; }
  bool Hold() const { return outcome == "hold"; }

  bool operator==(const ConfirmInputHandoverResponse&) const = default;
  static constexpr auto kJson = json::Record(
      "ConfirmInputHandoverResponse", json::Member("outcome", &ConfirmInputHandoverResponse::outcome),
      json::Member("blocking_dispatch_id", &ConfirmInputHandoverResponse::blocking_dispatch_id));
};

// A delivered input linked to the transcript row it became.
struct ReportInputLinkRequest {
  json::Guid dispatch_id;
  std::string agent_id;
  std::string session_id;  // as the plug-in reported it
  json::Guid row_uuid;

  // Non-zero dispatch and row ids and a session id that reads as a GUID;
  // a report that fails never reaches the server.
  bool IsSendable() const;

  bool operator==(const ReportInputLinkRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "ReportInputLinkRequest", json::Member("dispatch_id", &ReportInputLinkRequest::dispatch_id),
      json::Member("agent_id", &ReportInputLinkRequest::agent_id),
      json::Member("session_id", &ReportInputLinkRequest::session_id),
      json::Member("row_uuid", &ReportInputLinkRequest::row_uuid));
};

// A handed-over input whose delivery the plug-in could not confirm.
struct ReportInputUnconfirmedRequest {
  json::Guid dispatch_id;
  std::string agent_id;
  std::string reason;

  // A reason of 1-100 characters of [A-Za-z0-9._-]; others are not sent.
  static bool IsValidReason(std::string_view reason);

  bool operator==(const ReportInputUnconfirmedRequest&) const = default;
  static constexpr auto kJson = json::Record(
      "ReportInputUnconfirmedRequest", json::Member("dispatch_id", &ReportInputUnconfirmedRequest::dispatch_id),
      json::Member("agent_id", &ReportInputUnconfirmedRequest::agent_id),
      json::Member("reason", &ReportInputUnconfirmedRequest::reason));
};

// The server's answer to a parked reviewer. Any other integer reads and is
// ambiguous: the caller leaves the reviewer for the next sweep.
enum class ParkParticipantOutcome { kParked = 0, kRejected = 1 };
constexpr auto JsonEnum(ParkParticipantOutcome) {
  return json::Enum("ParkParticipantOutcome", json::EnumName(ParkParticipantOutcome::kParked, "Parked"),
                    json::EnumName(ParkParticipantOutcome::kRejected, "Rejected"));
}

}  // namespace drav
