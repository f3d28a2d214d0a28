#include "core/control/permission_pending.h"

#include <utility>

#include "core/contracts/vendor_facts.h"

namespace drav {

namespace {

// Leaves a value out when its JSON text is over the bound; true when it did.
bool BoundPendingJson(std::optional<json::JsonElement>& value) {
  if (!value || value->text().size() <= kPendingJsonMaxBytes) return false;
  value.reset();
  return true;
}

}  // namespace

std::optional<PermissionPendingDto> BuildPermissionPending(PendingPromptFields fields) {
  std::string tool_name = fields.tool_name.value_or("");
  if (fields.agent_id.size() > kPendingAgentIdMaxBytes || tool_name.size() > kPendingToolNameMaxBytes) {
    return std::nullopt;
  }
  PermissionPendingDto pending;
  pending.request_id = std::move(fields.request_id);
  pending.agent_id = std::move(fields.agent_id);
  pending.session_id = std::move(fields.session_id);
  pending.vendor = std::move(fields.vendor);
  pending.tool_name = std::move(tool_name);
  pending.tool_input_omitted = BoundPendingJson(fields.tool_input);
  pending.tool_input = std::move(fields.tool_input);
  pending.suggestions_omitted = BoundPendingJson(fields.suggestions);
  pending.suggestions = std::move(fields.suggestions);
  pending.requested_at = std::move(fields.requested_at);
  if (fields.tool_use_id && !fields.tool_use_id->empty() && fields.tool_use_id->size() <= kPendingToolUseIdMaxBytes) {
    pending.tool_use_id = std::move(fields.tool_use_id);
  }
  const HostedVendorTraits traits = HostedVendorTraits::Of(pending.vendor);
  pending.supports_allow_once = traits.answers_allow_once;
  pending.supports_allow_always = traits.answers_allow_always;
  return pending;
}

}  // namespace drav
