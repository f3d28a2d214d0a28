/*
 * Defines plain records that carry state between JSON files and the code, with no behaviour beyond
 * comparison. Each record's kJson table ties a JSON member name to a C++ field, and the file-level
 * records nest the smaller ones in lists. The strings in those tables are the file format:
 * renaming a field leaves existing files readable, while changing its string does not.
 */
#pragma once

// The policy engine's small JSON state files under the configuration root:
// the policy snapshot in force for a recorded session
// ("policy/sessions/<session>.json"), the progress of the incremental scan of
// a Claude Code transcript for the policy judge ("policy/judge/<session>.json")
// and the shape of the policy journal. Member names are exact; every member
// is written, absent values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace drav {

struct PolicySnapshotFileDocV1 {
  // The scope's member name ("Org" ... "User"), case-sensitive, or its value.
  std::string scope;
  // Passed through to the loaded document unchanged; the store does not open this path.
  std::string source_path;
  // The policy text itself. PolicySnapshotStore binds it again on each load, so a binder change
  // can alter how an old file reads.
  std::string content;

  bool operator==(const PolicySnapshotFileDocV1&) const = default;
  static constexpr auto kJson = json::Record(
      "PolicySnapshotFileDocV1", json::Member("scope", &PolicySnapshotFileDocV1::scope),
      json::Member("source_path", &PolicySnapshotFileDocV1::source_path),
      json::Member("content", &PolicySnapshotFileDocV1::content));
};

// Has no member for the repository opt-in, which is why a snapshot read back keeps that flag at
// false.
struct PolicySnapshotFileV1 {
  std::string id;
  // PolicySnapshotStore neither checks this nor copies it into the snapshot.
  std::string engine_version;
  // Read on its own, not derived from the list below, so a writer must keep the two in step.
  bool degraded = false;
  std::vector<std::string> degradations;
  // Order matters: the store keeps it, and PolicySnapshotBuilder::ComputeId hashes documents in
  // sequence.
  std::vector<PolicySnapshotFileDocV1> documents;

  bool operator==(const PolicySnapshotFileV1&) const = default;
  static constexpr auto kJson = json::Record(
      "PolicySnapshotFileV1", json::Member("id", &PolicySnapshotFileV1::id),
      json::Member("engine_version", &PolicySnapshotFileV1::engine_version),
      json::Member("degraded", &PolicySnapshotFileV1::degraded),
      json::Member("degradations", &PolicySnapshotFileV1::degradations),
      json::Member("documents", &PolicySnapshotFileV1::documents));
};

// Pairs one file's path with a 64-bit position, which starts at zero.
struct ClaudeJudgeScanCursor {
  std::string path;
  int64_t offset = 0;

  bool operator==(const ClaudeJudgeScanCursor&) const = default;
  static constexpr auto kJson = json::Record("ClaudeJudgeScanCursor", json::Member("path", &ClaudeJudgeScanCursor::path),
                                             json::Member("offset", &ClaudeJudgeScanCursor::offset));
};

struct ClaudeJudgeScanTurn {
  std::string id;
  // Optional, so that a turn without a prompt id differs from one whose id is empty.
  std::optional<std::string> prompt_id;

  bool operator==(const ClaudeJudgeScanTurn&) const = default;
  static constexpr auto kJson = json::Record("ClaudeJudgeScanTurn", json::Member("id", &ClaudeJudgeScanTurn::id),
                                             json::Member("prompt_id", &ClaudeJudgeScanTurn::prompt_id));
};

// The file and call id are plain strings and so have no absent state; the four optional members
// can each be missing on their own.
struct ClaudeJudgeScanRefusal {
  std::string file;
  std::string call_id;
  std::optional<std::string> prompt_id;
  std::optional<std::string> timestamp;
  std::optional<std::string> tool_name;
  std::optional<std::string> target;
  bool clipped = false;

  bool operator==(const ClaudeJudgeScanRefusal&) const = default;
  static constexpr auto kJson = json::Record(
      "ClaudeJudgeScanRefusal", json::Member("file", &ClaudeJudgeScanRefusal::file),
      json::Member("call_id", &ClaudeJudgeScanRefusal::call_id),
      json::Member("prompt_id", &ClaudeJudgeScanRefusal::prompt_id),
      json::Member("timestamp", &ClaudeJudgeScanRefusal::timestamp),
      json::Member("tool_name", &ClaudeJudgeScanRefusal::tool_name),
      json::Member("target", &ClaudeJudgeScanRefusal::target),
      json::Member("clipped", &ClaudeJudgeScanRefusal::clipped));
};

// Lists are optional so that a stored null is seen: its reader then starts
// afresh. A missing member keeps the initial value below.
struct ClaudeJudgeScanState {
  std::string transcript;
  // Three states can be told apart here: a missing member gives an empty list, a stored null gives
  // no list, and a stored array gives its entries. Code that uses the list must test the optional
  // first, and the same holds for the three members below.
  std::optional<std::vector<ClaudeJudgeScanCursor>> cursors = std::vector<ClaudeJudgeScanCursor>();
  std::optional<std::vector<ClaudeJudgeScanTurn>> turns = std::vector<ClaudeJudgeScanTurn>();
  std::optional<std::vector<ClaudeJudgeScanRefusal>> refusals = std::vector<ClaudeJudgeScanRefusal>();
  // Holds 32-bit values by key, unlike the 64-bit offsets of the cursors.
  std::optional<json::Map<int32_t>> dropped_refusals = json::Map<int32_t>();

  bool operator==(const ClaudeJudgeScanState&) const = default;
  static constexpr auto kJson = json::Record(
      "ClaudeJudgeScanState", json::Member("transcript", &ClaudeJudgeScanState::transcript),
      json::Member("cursors", &ClaudeJudgeScanState::cursors), json::Member("turns", &ClaudeJudgeScanState::turns),
      json::Member("refusals", &ClaudeJudgeScanState::refusals),
      json::Member("dropped_refusals", &ClaudeJudgeScanState::dropped_refusals));
};

struct PolicyJournalAskV1 {
  std::string input_hash;

  bool operator==(const PolicyJournalAskV1&) const = default;
  static constexpr auto kJson =
      json::Record("PolicyJournalAskV1", json::Member("input_hash", &PolicyJournalAskV1::input_hash));
};

// The outcome is free text at this level: reading the record does not limit it to known names.
struct PolicyJournalCallV1 {
  std::string call_id;
  std::string outcome;
  std::string input_hash;

  bool operator==(const PolicyJournalCallV1&) const = default;
  static constexpr auto kJson = json::Record(
      "PolicyJournalCallV1", json::Member("call_id", &PolicyJournalCallV1::call_id),
      json::Member("outcome", &PolicyJournalCallV1::outcome),
      json::Member("input_hash", &PolicyJournalCallV1::input_hash));
};

// Two separate lists, not one: an entry in pending_asks carries only an input hash, while an entry
// in by_call_id also has a call id and an outcome. Both are vectors, so the type itself does not
// prevent duplicates.
struct PolicyJournalFileV1 {
  std::vector<PolicyJournalAskV1> pending_asks;
  std::vector<PolicyJournalCallV1> by_call_id;
  int64_t pass_through_count = 0;

  bool operator==(const PolicyJournalFileV1&) const = default;
  static constexpr auto kJson = json::Record(
      "PolicyJournalFileV1", json::Member("pending_asks", &PolicyJournalFileV1::pending_asks),
      json::Member("by_call_id", &PolicyJournalFileV1::by_call_id),
      json::Member("pass_through_count", &PolicyJournalFileV1::pass_through_count));
};

}  // namespace drav
