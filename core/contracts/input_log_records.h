#pragma once

// The file of one input log: the texts typed into an agent's terminal that
// still wait for their transcript rows, and the rows already matched. Every
// member is always written, absent values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

struct InputLogEntry {
  int64_t position = 0;
  std::optional<json::Guid> dispatch_id;
  std::optional<std::string> agent_id;
  bool local = false;
  // Kept optional so that a null in the file is seen (and refused) on load.
  std::optional<std::string> text_hash;
  bool written = false;
  json::DateTimeOffset at;

  bool operator==(const InputLogEntry&) const = default;
  static constexpr auto kJson = json::Record(
      "InputLogEntry", json::Member("position", &InputLogEntry::position),
      json::Member("dispatch_id", &InputLogEntry::dispatch_id), json::Member("agent_id", &InputLogEntry::agent_id),
      json::Member("local", &InputLogEntry::local), json::Member("text_hash", &InputLogEntry::text_hash),
      json::Member("written", &InputLogEntry::written), json::Member("at", &InputLogEntry::at));
};

struct InputLogMatch {
  int32_t line = 0;
  std::optional<std::string> line_hash;
  std::optional<json::Guid> dispatch_id;
  std::optional<std::string> agent_id;
  bool local = false;

  bool operator==(const InputLogMatch&) const = default;
  static constexpr auto kJson = json::Record(
      "InputLogMatch", json::Member("line", &InputLogMatch::line),
      json::Member("line_hash", &InputLogMatch::line_hash), json::Member("dispatch_id", &InputLogMatch::dispatch_id),
      json::Member("agent_id", &InputLogMatch::agent_id), json::Member("local", &InputLogMatch::local));
};

struct InputLogState {
  int32_t first_line = 0;
  int32_t acknowledged_through = -1;
  int64_t next_position = 0;
  std::optional<std::string> suspended;
  std::optional<json::DateTimeOffset> suspended_at;
  // Elements optional so that a null entry or match is seen on load.
  std::optional<std::vector<std::optional<InputLogEntry>>> entries;
  std::optional<std::vector<std::optional<InputLogMatch>>> matches;

  bool operator==(const InputLogState&) const = default;
  static constexpr auto kJson = json::Record(
      "InputLogState", json::Member("first_line", &InputLogState::first_line),
      json::Member("acknowledged_through", &InputLogState::acknowledged_through),
      json::Member("next_position", &InputLogState::next_position),
      json::Member("suspended", &InputLogState::suspended),
      json::Member("suspended_at", &InputLogState::suspended_at),
      json::Member("entries", &InputLogState::entries).Required(),
      json::Member("matches", &InputLogState::matches).Required());
};

}  // namespace drav
