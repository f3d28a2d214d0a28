#pragma once

// The files that carry start-up recovery across daemon runs: agents of an
// earlier run found by their environment markers, the resolutions waiting
// for the server's acknowledgement, and the latest hand-off outcome of each
// source session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/contracts/daemon_registration_records.h"
#include "core/json/json.h"

namespace drav {

// A live process of an earlier run of this daemon, found by its markers.
struct MarkerCandidate {
  std::string agent_id;
  std::string daemon_id;
  std::string old_epoch;
  int32_t pid = 0;

  bool operator==(const MarkerCandidate&) const = default;
  static constexpr auto kJson = json::Record(
      "MarkerCandidate", json::Member("agent_id", &MarkerCandidate::agent_id),
      json::Member("daemon_id", &MarkerCandidate::daemon_id), json::Member("old_epoch", &MarkerCandidate::old_epoch),
      json::Member("pid", &MarkerCandidate::pid));
};

// The file of the resolved-candidates ledger.
struct ResolvedCandidatesLedgerFile {
  int64_t next_generation = 0;
  std::optional<std::vector<ResolvedStartupCandidate>> entries;

  bool operator==(const ResolvedCandidatesLedgerFile&) const = default;
  static constexpr auto kJson = json::Record(
      "ResolvedCandidatesLedgerFile", json::Member("next_generation", &ResolvedCandidatesLedgerFile::next_generation),
      json::Member("entries", &ResolvedCandidatesLedgerFile::entries));
};

struct HandoffOutcomeItemDto {
  std::optional<std::string> kind;
  std::optional<std::string> label;
  std::optional<std::string> result;
  std::optional<std::string> detail;

  bool operator==(const HandoffOutcomeItemDto&) const = default;
  static constexpr auto kJson = json::Record(
      "HandoffOutcomeItemDto", json::Member("kind", &HandoffOutcomeItemDto::kind),
      json::Member("label", &HandoffOutcomeItemDto::label), json::Member("result", &HandoffOutcomeItemDto::result),
      json::Member("detail", &HandoffOutcomeItemDto::detail));
};

struct HandoffOutcomeDto {
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_title;
  // "running", "interrupted", "refused", "failed", "unauthorized", "done".
  std::optional<std::string> state;
  std::optional<std::string> detail;
  std::optional<std::vector<HandoffOutcomeItemDto>> items;

  bool operator==(const HandoffOutcomeDto&) const = default;
  static constexpr auto kJson = json::Record(
      "HandoffOutcomeDto", json::Member("source_session_id", &HandoffOutcomeDto::source_session_id),
      json::Member("source_title", &HandoffOutcomeDto::source_title),
      json::Member("state", &HandoffOutcomeDto::state), json::Member("detail", &HandoffOutcomeDto::detail),
      json::Member("items", &HandoffOutcomeDto::items));
};

// One stored hand-off outcome.
struct HandoffOutcomeEntry {
  std::optional<std::string> session_id;
  json::DateTimeOffset updated_at;
  std::optional<HandoffOutcomeDto> outcome;

  bool operator==(const HandoffOutcomeEntry&) const = default;
  static constexpr auto kJson = json::Record(
      "HandoffOutcomeEntry", json::Member("session_id", &HandoffOutcomeEntry::session_id),
      json::Member("updated_at", &HandoffOutcomeEntry::updated_at),
      json::Member("outcome", &HandoffOutcomeEntry::outcome));
};

}  // namespace drav
