#pragma once

// Small bounded memories of what a Codex agent's notification stream said
// about recent items, for questions asked later by item id: the raw changes
// of a file change (for its approval card), the paths a patch touches (for
// the policy judgement) and the turns of recent user messages (declared to
// the policy judge). Ids and paths compare exactly. The oldest first-seen
// id is forgotten past the capacity; replacing an id's value does not make
// it younger. Loop-only: the read loop writes and the approval and policy
// tasks read on the same loop, so no lock is needed.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/contracts/relay_records.h"
#include "core/json/values.h"

namespace drav {

class CodexFileChanges {
 public:
  static constexpr size_t kCapacity = 16;
  // Keeps `changes` (any JSON value) for `item_id`.
  void Observe(const std::string& item_id, json::JsonElement changes);
  std::optional<json::JsonElement> Of(const std::string& item_id) const;

 private:
  std::deque<std::string> order_;
  std::unordered_map<std::string, json::JsonElement> changes_;
};

class CodexPatchPaths {
 public:
  static constexpr size_t kCapacity = 64;
  // Keeps the distinct paths of `changes` in first-seen order: each
  // change's "path" and its "kind.move_path" rename target. A change with a
  // missing or empty path, or a move_path that is neither a string nor null,
  // makes the whole patch pathless; changes that are no array give none.
  void Observe(const std::string& item_id, const json::JsonElement& changes);
  // The paths when the id is held and has at least one.
  std::optional<std::vector<std::string>> TryPaths(const std::string& item_id) const;

  static std::optional<std::vector<std::string>> PathsOf(const json::JsonElement& changes);

 private:
  std::deque<std::string> order_;
  std::unordered_map<std::string, std::vector<std::string>> paths_;
};

struct CodexTurnPair {
  std::string item_id;
  std::optional<std::string> turn_id;
  bool operator==(const CodexTurnPair&) const = default;
};

class CodexEnvelopeTurns {
 public:
  static constexpr size_t kCapacity = 16;
  // Keeps (item id, turn id) of a canonical "user_message" envelope with an
  // item id, once per item: a repeat keeps the first pair.
  void Observe(const AcpEventEnvelope& envelope);
  // Oldest first.
  std::vector<CodexTurnPair> Recent() const { return {pairs_.begin(), pairs_.end()}; }

 private:
  std::deque<CodexTurnPair> pairs_;
};

}  // namespace drav
