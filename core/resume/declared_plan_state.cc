#include "core/resume/declared_plan_state.h"

#include <limits>
#include <optional>

#include "core/json/element_access.h"

namespace drav {

bool DeclaredPlanState::IsFinished(const json::JsonElement& progress, const json::JsonElement& is_complete) {
  if (progress.kind() != json::JsonElement::Kind::kObject) return false;
  const auto member = [&](std::string_view name) {
    return json::MemberOf(progress, name).value_or(json::JsonElement());
  };
  if (const std::optional<bool> finished = json::BoolOf(member("finished"))) return *finished;
  if (!IsTrue(member("total_known"))) return false;
  if (IntOrZero(member("completed")) != IntOrZero(member("total"))) return false;
  return IsTrue(is_complete);
}

bool DeclaredPlanState::IsTrue(const json::JsonElement& node) {
  return json::BoolOf(node) == std::optional<bool>(true);
}

int32_t DeclaredPlanState::IntOrZero(const json::JsonElement& node) {
  const std::optional<int64_t> value = json::Int64Of(node);
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return 0;
  }
  return static_cast<int32_t>(*value);
}

}  // namespace drav
