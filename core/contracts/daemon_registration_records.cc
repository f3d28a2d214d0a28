/*
 * Fills the fixed part of a registration, builds the capability token list and copies the
 * capability members of a registration into a smaller update. The copy takes the members as they
 * stand, so the registration's own values have to be set before it.
 */
#include "core/contracts/daemon_registration_records.h"

namespace drav {

DaemonConnect DaemonConnectConstants() {
  DaemonConnect connect;
  connect.supports_sequenced_commands = true;
  connect.eval_protocol_version = kEvalProtocolVersion;
  connect.supports_branch_base_ref = true;
  connect.supports_abbreviated_sha_base_ref = true;
  connect.acp_presets = std::vector<std::string>{"explore", "edit", "auto"};
  connect.supports_account_launches = true;
  connect.supports_scratch_workspace = true;
  connect.supports_handoff_launch = true;
  connect.supports_resume_in_place = true;
  connect.supports_deny_message = true;
  connect.supports_input_acks = true;
  return connect;
}

std::optional<std::vector<std::string>> CapabilityTokens(bool steering_allowed, bool compact_handler) {
  std::vector<std::string> tokens;
  // std::string takes a string_view explicitly, hence emplace_back. Both flags true give
  // steering/1, then compact/1; both false leave the list empty, and null is returned.
  if (steering_allowed) tokens.emplace_back(kSteeringCapability);
  if (compact_handler) tokens.emplace_back(kCompactCapability);
  if (tokens.empty()) return std::nullopt;
  return tokens;
}

DaemonCapabilitiesUpdate CapabilitiesUpdateOf(const DaemonConnect& connect) {
  // Designated initialisers must follow the declaration order of DaemonCapabilitiesUpdate; a
  // member left out would silently get its default.
  return DaemonCapabilitiesUpdate{
      .max_agents = connect.max_agents,
      .supported_vendors = connect.supported_vendors,
      .unattended_vendors = connect.unattended_vendors,
      .unattended_vendor_capabilities = connect.unattended_vendor_capabilities,
      .acp_preset_vendors = connect.acp_preset_vendors,
      .permission_mode_vendors = connect.permission_mode_vendors,
      .pr_review_vendors = connect.pr_review_vendors,
      .vendor_models = connect.vendor_models,
      .vendor_models_by_account = connect.vendor_models_by_account,
      .headless_vendors = connect.headless_vendors,
      .capabilities = connect.capabilities,
  };
}

}  // namespace drav
