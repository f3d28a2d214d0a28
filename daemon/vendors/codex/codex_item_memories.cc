/*
 * Keeps what was last reported about recent items under their item ids, so that approval and
 * policy questions can be answered after the notification has gone by. Changes and paths each pair
 * a hash map with a deque of ids, and the two must hold the same ids: an id enters the deque only
 * when the map lacks it, and both are erased together. Message turns need only a deque, as a
 * repeat changes nothing.
 */
#include "daemon/vendors/codex/codex_item_memories.h"

#include <algorithm>

#include "core/json/element_access.h"

namespace drav {

using json::JsonElement;

void CodexFileChanges::Observe(const std::string& item_id, JsonElement changes) {
  if (!changes_.contains(item_id)) order_.push_back(item_id);
  changes_[item_id] = std::move(changes);
  // One call adds at most one id, so dropping a single front entry restores the bound: with 16
  // held, the 17th new id pushes out the first.
  if (order_.size() > kCapacity) {
    changes_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<JsonElement> CodexFileChanges::Of(const std::string& item_id) const {
  const auto found = changes_.find(item_id);
  if (found == changes_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::vector<std::string>> CodexPatchPaths::PathsOf(const JsonElement& changes) {
  const std::optional<std::vector<JsonElement>> elements = json::ArrayOf(changes);
  if (!elements) return std::nullopt;
  std::vector<std::string> paths;
  for (const JsonElement& change : *elements) {
    std::optional<std::string> path = json::StringMemberOf(change, "path");
    if (!path || path->empty()) return std::nullopt;
    paths.push_back(std::move(*path));
    const std::optional<JsonElement> kind = json::MemberOf(change, "kind");
    // A kind that is not an object names no rename target, so the change gives its path alone.
    if (!kind || kind->kind() != JsonElement::Kind::kObject) continue;
    const std::optional<JsonElement> move_path = json::MemberOf(*kind, "move_path");
    if (!move_path || move_path->kind() == JsonElement::Kind::kNull) continue;
    std::optional<std::string> target = json::StringOf(*move_path);
    if (!target) return std::nullopt;
    paths.push_back(std::move(*target));
  }
  return paths;
}

void CodexPatchPaths::Observe(const std::string& item_id, const JsonElement& changes) {
  std::vector<std::string> distinct;
  // A patch whose paths cannot be read stores an empty list over any earlier one, so TryPaths then
  // answers none and not the paths of an outdated patch.
  for (std::string& path : PathsOf(changes).value_or(std::vector<std::string>{})) {
    if (std::find(distinct.begin(), distinct.end(), path) == distinct.end()) distinct.push_back(std::move(path));
  }
  if (!paths_.contains(item_id)) order_.push_back(item_id);
  paths_[item_id] = std::move(distinct);
  if (order_.size() > kCapacity) {
    paths_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<std::vector<std::string>> CodexPatchPaths::TryPaths(const std::string& item_id) const {
  const auto found = paths_.find(item_id);
  if (found == paths_.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

void CodexEnvelopeTurns::Observe(const AcpEventEnvelope& envelope) {
  if (envelope.kind != "user_message" || envelope.ephemeral || !envelope.item_id || envelope.item_id->empty()) {
    return;
  }
  const std::string& item_id = *envelope.item_id;
  const bool held = std::any_of(pairs_.begin(), pairs_.end(),
                                [&](const CodexTurnPair& pair) { return pair.item_id == item_id; });
  if (held) return;
  pairs_.push_back({item_id, envelope.turn_id});
  if (pairs_.size() > kCapacity) pairs_.pop_front();
}

}  // namespace drav
