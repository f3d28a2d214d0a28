#include "daemon/acp/acp_announced_tool_calls.h"

#include <array>
#include <optional>
#include <string_view>

#include <boost/json.hpp>

#include "core/json/json.h"

namespace drav {
namespace {

constexpr std::array<std::string_view, 3> kRemembered = {"title", "kind", "rawInput"};

std::optional<boost::json::value> ParseAnnouncedJson(const json::JsonElement& element) {
  if (!element.IsDefined()) return std::nullopt;
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(element.text(), error);
  if (error) return std::nullopt;
  return value;
}

// The non-empty string `toolCallId` of an object, or none.
std::optional<std::string> ToolCallId(const boost::json::object& object) {
  const boost::json::value* id = object.if_contains("toolCallId");
  if (id == nullptr || !id->is_string() || id->get_string().empty()) return std::nullopt;
  return std::string(id->get_string());
}

}  // namespace

void AcpAnnouncedToolCalls::Observe(const json::JsonElement& update) {
  const std::optional<boost::json::value> parsed = ParseAnnouncedJson(update);
  if (!parsed || !parsed->is_object()) return;
  const boost::json::object& object = parsed->get_object();
  const boost::json::value* kind = object.if_contains("sessionUpdate");
  if (kind == nullptr || !kind->is_string() ||
      (kind->get_string() != "tool_call" && kind->get_string() != "tool_call_update")) {
    return;
  }
  const std::optional<std::string> id = ToolCallId(object);
  if (!id) return;
  Fields given;
  for (std::string_view name : kRemembered) {
    const boost::json::value* value = object.if_contains(name);
    if (value != nullptr && !value->is_null()) given.emplace_back(std::string(name), boost::json::serialize(*value));
  }

  std::lock_guard lock(mutex_);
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
  for (auto& [name, text] : given) {
    bool replaced = false;
    for (auto& field : fields) {
      if (field.first == name) {
        field.second = text;
        replaced = true;
      }
    }
    if (!replaced) fields.emplace_back(name, std::move(text));
  }
}

AcpRequest AcpAnnouncedToolCalls::Complete(const AcpRequest& request) const {
  if (request.method != "session/request_permission" || !request.params) return request;
  std::optional<boost::json::value> params = ParseAnnouncedJson(*request.params);
  if (!params || !params->is_object()) return request;
  boost::json::value* tool_call = params->get_object().if_contains("toolCall");
  if (tool_call == nullptr || !tool_call->is_object()) return request;
  const std::optional<std::string> id = ToolCallId(tool_call->get_object());
  if (!id) return request;

  Fields missing;
  {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(*id);
    if (found == calls_.end()) return request;
    for (const auto& field : found->second) {
      if (!tool_call->get_object().contains(field.first)) missing.push_back(field);
    }
  }
  if (missing.empty()) return request;
  for (const auto& [name, text] : missing) {
    boost::system::error_code error;
    boost::json::value value = boost::json::parse(text, error);
    if (!error) tool_call->get_object()[name] = std::move(value);
  }
  Result<json::JsonElement> rewritten = json::ParseElement(boost::json::serialize(*params));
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
