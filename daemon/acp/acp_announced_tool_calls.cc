/*
 * Remembers what an agent's tool-call updates carried and fills the gaps in a later permission
 * request for the same call. Observe merges each update into a table keyed by call id, with a
 * queue of ids in first-seen order to bound it. Complete looks up the request's id there and
 * returns a patched copy, or the request as it came when there is nothing to add. Both hold the
 * mutex only while they touch the table.
 */
#include "daemon/acp/acp_announced_tool_calls.h"

#include <array>
#include <optional>
#include <string_view>

#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav {
namespace {

constexpr std::array<std::string_view, 3> kRemembered = {"title", "kind", "rawInput"};

// The non-empty string `toolCallId` of an object, or none.
std::optional<std::string> ToolCallId(const json::JsonObject& object) {
  const json::JsonElement* id = object.Find("toolCallId");
  std::optional<std::string> text = id ? json::StringOf(*id) : std::nullopt;
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

void AcpAnnouncedToolCalls::Observe(const json::JsonElement& update) {
  const std::optional<json::JsonObject> object = json::ObjectOf(update);
  if (!object) return;
  const json::JsonElement* kind = object->Find("sessionUpdate");
  const std::optional<std::string> kind_text = kind ? json::StringOf(*kind) : std::nullopt;
  // A missing or non-string `sessionUpdate` leaves kind_text without a value, which equals neither
  // name, so such updates end here too.
  if (kind_text != "tool_call" && kind_text != "tool_call_update") return;
  const std::optional<std::string> id = ToolCallId(*object);
  if (!id) return;
  Fields given;
  for (std::string_view name : kRemembered) {
    const json::JsonElement* value = object->Find(name);
    if (value != nullptr && value->kind() != json::JsonElement::Kind::kNull) given.emplace_back(std::string(name), *value);
  }

  std::lock_guard lock(mutex_);
  // A known id keeps its place in order_, so further updates don't make a call younger. A new id
  // enters both containers together, which is why one eviction per insertion is enough: the 257th
  // id makes order_ 257 long, and the first one leaves both.
  auto [it, added] = calls_.try_emplace(*id);
  if (added) {
    order_.push_back(*id);
    if (order_.size() > kCapacity) {
      calls_.erase(order_.front());
      order_.pop_front();
    }
  }
  // Only other ids were evicted, so `it` still holds.
  Fields& fields = it->second;
  for (auto& [name, value] : given) {
    bool replaced = false;
    for (auto& field : fields) {
      if (field.first == name) {
        field.second = value;
        replaced = true;
      }
    }
    if (!replaced) fields.emplace_back(name, std::move(value));
  }
}

AcpRequest AcpAnnouncedToolCalls::Complete(const AcpRequest& request) const {
  if (request.method != "session/request_permission" || !request.params) return request;
  std::optional<json::JsonObject> params = json::ObjectOf(*request.params);
  if (!params) return request;
  const json::JsonElement* tool_call_element = params->Find("toolCall");
  std::optional<json::JsonObject> tool_call = tool_call_element ? json::ObjectOf(*tool_call_element) : std::nullopt;
  if (!tool_call) return request;
  const std::optional<std::string> id = ToolCallId(*tool_call);
  if (!id) return request;

  Fields missing;
  {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(*id);
    if (found == calls_.end()) return request;
    for (const auto& field : found->second) {
      // Copied out so that the JSON rewriting below runs without the lock. If title and kind are
      // remembered and the request has only a title, just the kind is collected.
      if (tool_call->Find(field.first) == nullptr) missing.push_back(field);
    }
  }
  if (missing.empty()) return request;
  for (auto& [name, value] : missing) tool_call->Set(name, std::move(value));
  std::optional<json::JsonElement> completed_call = json::ElementOf(*tool_call);
  // Only parsed copies were changed so far, so a failed conversion can still hand back the request
  // intact.
  if (!completed_call) return request;
  params->Set("toolCall", std::move(*completed_call));
  std::optional<json::JsonElement> rewritten = json::ElementOf(*params);
  if (!rewritten) return request;
  AcpRequest completed = request;
  completed.params = std::move(*rewritten);
  return completed;
}

size_t AcpAnnouncedToolCalls::SizeForTesting() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

}  // namespace drav
