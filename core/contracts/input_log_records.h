#pragma once

// The journal of one input log: the texts typed into an agent's terminal that
// still wait for their transcript rows, and the rows already matched. The
// state's members are always written, absent values as null. The journal is
// one record a line: a "state" record first, then one record a change.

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

// One line of an input log's journal. `op` says which change it is and which
// members it carries:
//   "state"        `state`: the whole state (always the first record)
//   "pending"      `entry`: a typed text appended
//   "entry"        `entry`: the entry of the same position replaced
//   "remove"       `position`: that entry removed
//   "suspend"      `reason`, `at`: stamping suspended
//   "match"        `position`, `match`: that entry consumed by the row
//   "acknowledge"  `line`: acknowledged through the line
//   "reset"        `line`: a new process whose rows start at the line
struct InputLogRecord {
  std::string op;
  std::optional<InputLogState> state;
  std::optional<InputLogEntry> entry;
  std::optional<int64_t> position;
  std::optional<InputLogMatch> match;
  std::optional<int32_t> line;
  std::optional<std::string> reason;
  std::optional<json::DateTimeOffset> at;

  bool operator==(const InputLogRecord&) const = default;
  static constexpr auto kJson = json::Record(
      "InputLogRecord", json::Member("op", &InputLogRecord::op).Required(),
      json::Member("state", &InputLogRecord::state).OmitWhenNull(),
      json::Member("entry", &InputLogRecord::entry).OmitWhenNull(),
      json::Member("position", &InputLogRecord::position).OmitWhenNull(),
      json::Member("match", &InputLogRecord::match).OmitWhenNull(),
      json::Member("line", &InputLogRecord::line).OmitWhenNull(),
      json::Member("reason", &InputLogRecord::reason).OmitWhenNull(),
      json::Member("at", &InputLogRecord::at).OmitWhenNull());
};

}  // namespace drav
