#pragma once

// Acknowledgements of the sequenced commands (numbered launches and stops):
// what the daemon reports for each command, and the server's answers that
// let the daemon forget settled commands and resolved start-up candidates.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/contracts/daemon_registration_records.h"
#include "core/json/json.h"

namespace drav {

enum class CommandAckState { kAccepted = 0, kProcessed = 1 };
constexpr auto JsonEnum(CommandAckState) {
  return json::Enum("CommandAckState", json::EnumWire(CommandAckState::kAccepted, "accepted"),
                    json::EnumWire(CommandAckState::kProcessed, "processed"));
}

enum class CommandOutcomeKind {
  kLaunchExecuted = 0,
  kLaunchRejected = 1,
  kLaunchFailedCleaned = 2,
  kStopExecuted = 3,
  kInternalError = 4,
};
constexpr auto JsonEnum(CommandOutcomeKind) {
  return json::Enum("CommandOutcomeKind", json::EnumWire(CommandOutcomeKind::kLaunchExecuted, "launch_executed"),
                    json::EnumWire(CommandOutcomeKind::kLaunchRejected, "launch_rejected"),
                    json::EnumWire(CommandOutcomeKind::kLaunchFailedCleaned, "launch_failed_cleaned"),
                    json::EnumWire(CommandOutcomeKind::kStopExecuted, "stop_executed"),
                    json::EnumWire(CommandOutcomeKind::kInternalError, "internal_error"));
}

enum class CommandRejectedReason {
  kWrongNext = 0,
  kDuplicateCollision = 1,
  kStaleEpoch = 2,
  kDaemonCapacity = 3,
  kBackpressure = 4,
  kInternalError = 5,
  kSemantic = 6,
};
constexpr auto JsonEnum(CommandRejectedReason) {
  return json::Enum("CommandRejectedReason", json::EnumWire(CommandRejectedReason::kWrongNext, "wrong_next"),
                    json::EnumWire(CommandRejectedReason::kDuplicateCollision, "duplicate_collision"),
                    json::EnumWire(CommandRejectedReason::kStaleEpoch, "stale_epoch"),
                    json::EnumWire(CommandRejectedReason::kDaemonCapacity, "daemon_capacity"),
                    json::EnumWire(CommandRejectedReason::kBackpressure, "backpressure"),
                    json::EnumWire(CommandRejectedReason::kInternalError, "internal_error"),
                    json::EnumWire(CommandRejectedReason::kSemantic, "semantic"));
}

// The text a processed acknowledgement carries for a refusal: the reason's
// wire name, without quotes ("daemon_capacity").
std::string RejectionReasonToken(CommandRejectedReason reason);

// The state of one sequenced command. An accepted acknowledgement carries
// only the first four members; the rest are written as null, never left out.
struct CommandAck {
  std::string epoch;
  int64_t seq = 0;
  std::string command_id;
  CommandAckState state = CommandAckState::kAccepted;
  std::optional<CommandOutcomeKind> outcome_kind;
  // The agent's liveness when the processed acknowledgement was first built.
  std::optional<AgentLiveness> current_state;
  std::optional<std::string> agent_id;
  std::optional<std::string> session_id;
  // RejectionReasonToken of the outcome's refusal, as plain text.
  std::optional<std::string> rejection_reason;

  bool operator==(const CommandAck&) const = default;
  static constexpr auto kJson = json::Record(
      "CommandAck", json::Member("epoch", &CommandAck::epoch), json::Member("seq", &CommandAck::seq),
      json::Member("command_id", &CommandAck::command_id), json::Member("state", &CommandAck::state),
      json::Member("outcome_kind", &CommandAck::outcome_kind),
      json::Member("current_state", &CommandAck::current_state), json::Member("agent_id", &CommandAck::agent_id),
      json::Member("session_id", &CommandAck::session_id),
      json::Member("rejection_reason", &CommandAck::rejection_reason));
};

// One sequenced command refused.
struct CommandRejected {
  std::string epoch;  // the command's own epoch, even when it is stale
  int64_t seq = 0;
  std::string command_id;
  CommandRejectedReason reason = CommandRejectedReason::kWrongNext;
  std::optional<std::string> agent_id;

  bool operator==(const CommandRejected&) const = default;
  static constexpr auto kJson = json::Record(
      "CommandRejected", json::Member("epoch", &CommandRejected::epoch), json::Member("seq", &CommandRejected::seq),
      json::Member("command_id", &CommandRejected::command_id), json::Member("reason", &CommandRejected::reason),
      json::Member("agent_id", &CommandRejected::agent_id));
};

// The server has every processed acknowledgement of `epoch` up to and
// including `up_to_seq`. Absent members read as "" and 0, which the
// processor ignores.
struct AckProcessedPrefix {
  std::string epoch;
  int64_t up_to_seq = 0;

  bool operator==(const AckProcessedPrefix&) const = default;
  static constexpr auto kJson =
      json::Record("AckProcessedPrefix", json::Member("epoch", &AckProcessedPrefix::epoch),
                   json::Member("up_to_seq", &AckProcessedPrefix::up_to_seq));
};

// One resolved start-up candidate the server has recorded, named as the
// daemon reported it.
struct ResolvedCandidateAck {
  int64_t generation = 0;
  std::string agent_id;
  std::string old_epoch;

  bool operator==(const ResolvedCandidateAck&) const = default;
  static constexpr auto kJson = json::Record(
      "ResolvedCandidateAck", json::Member("generation", &ResolvedCandidateAck::generation),
      json::Member("agent_id", &ResolvedCandidateAck::agent_id),
      json::Member("old_epoch", &ResolvedCandidateAck::old_epoch));
};

// A null or absent "entries" reads as empty: it acknowledges nothing.
struct AckResolvedCandidates {
  std::vector<ResolvedCandidateAck> entries;

  bool operator==(const AckResolvedCandidates&) const = default;
  static constexpr auto kJson =
      json::Record("AckResolvedCandidates", json::Member("entries", &AckResolvedCandidates::entries));
};

}  // namespace drav
