/*
 * Tells a plain command on this machine from other approvals by ruling out one disqualifying
 * member after another.
 */
#include "daemon/vendors/codex/codex_approval_request.h"

#include "core/json/element_access.h"

namespace drav {

using json::JsonElement;

bool CodexApprovalRequest::RunsLocally(const JsonElement& params) {
  const std::optional<JsonElement> environment = json::MemberOf(params, "environmentId");
  if (!environment || environment->kind() == JsonElement::Kind::kNull) return true;
  // An environment id that yields no text is unequal to "local" and so counts as elsewhere.
  return json::StringOf(*environment) == "local";
}

std::optional<std::string> CodexApprovalRequest::PlainCommand(const JsonElement& params) {
  // A request without a "kind" text still passes as a command; only a different text rules it out.
  if (const std::optional<std::string> kind = json::StringMemberOf(params, "kind"); kind && *kind != "command") {
    return std::nullopt;
  }
  const std::optional<JsonElement> network = json::MemberOf(params, "networkApprovalContext");
  if (network && network->kind() != JsonElement::Kind::kNull) return std::nullopt;
  if (!RunsLocally(params)) return std::nullopt;
  std::optional<std::string> command = json::StringMemberOf(params, "command");
  if (!command || command->empty()) return std::nullopt;
  return command;
}

}  // namespace drav
