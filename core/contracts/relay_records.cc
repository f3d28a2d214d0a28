/*
 * Turns answers into what the waiting side needs: a permission decision becomes the record that
 * closes the server's copy, and an interaction decision becomes a pointer to one of the offered
 * options. It also instantiates the JSON codec for the relay records.
 */
#include "core/contracts/relay_records.h"

#include <utility>

#include "core/json/codec.h"

namespace drav {

RespondToPermissionRequest MakePermissionSettlement(std::string session_id, std::string request_id,
                                                    const PermissionDecision& decision,
                                                    std::optional<std::string> settled_by) {
  return RespondToPermissionRequest{.session_id = std::move(session_id),
                                    .request_id = std::move(request_id),
                                    .behavior = decision.behavior,
                                    .apply_permissions = decision.apply_permissions,
                                    .updated_input = decision.updated_input,
                                    .selected_option_id = std::nullopt,
                                    .selected_option_label = std::nullopt,
                                    .settled_by = std::move(settled_by)};
}

const AcpInteractionOption* SelectPermissionOption(const AcpInteractionDecision& decision,
                                                   const std::vector<AcpInteractionOption>& offered) {
  const std::string& outcome = decision.outcome;
  // Needs an id that was really offered. The outcome is not checked against the option's kind:
  // "allow_always" with the id of an "allow_once" option selects that option.
  if (outcome == "allow" || outcome == "allow_once" || outcome == "allow_always" || outcome == "answered") {
    if (!decision.selected_option_id) return nullptr;
    // The result points into offered and is valid only while that vector is alive and unmodified.
    for (const auto& option : offered) {
      if (option.option_id == *decision.selected_option_id) return &option;
    }
    return nullptr;
  }
  // Ignores any selected id and goes by kind. The narrower refusal wins whatever the order:
  // [reject_always, reject_once] gives the second.
  if (outcome == "deny") {
    for (const auto& option : offered) {
      if (option.kind == "reject_once") return &option;
    }
    for (const auto& option : offered) {
      if (option.kind == "reject_always") return &option;
    }
  }
  // Reached by unknown or blank outcomes and by a denial without a reject option.
  return nullptr;
}

}  // namespace drav

DRAV_JSON_INSTANTIATE(PermissionDecision)
DRAV_JSON_INSTANTIATE(HostedPermissionRequest)
DRAV_JSON_INSTANTIATE(PermissionResolution)
DRAV_JSON_INSTANTIATE(RespondToPermissionRequest)
DRAV_JSON_INSTANTIATE(AcpInteractionOption)
DRAV_JSON_INSTANTIATE(AcpInteractionRequest)
DRAV_JSON_INSTANTIATE(AcpInteractionDecision)
DRAV_JSON_INSTANTIATE(AcpInteractionResolution)
DRAV_JSON_INSTANTIATE(AcpAutoApprovalNotice)
DRAV_JSON_INSTANTIATE(AcpEventEnvelope)
DRAV_JSON_INSTANTIATE(std::vector<AcpEventEnvelope>)
DRAV_JSON_INSTANTIATE(AcpBatchAck)
DRAV_JSON_INSTANTIATE(AcpSourceClaimOutcome)
DRAV_JSON_INSTANTIATE(AcpBindOutcome)
DRAV_JSON_INSTANTIATE(AcpLaunchConfirmOutcome)
