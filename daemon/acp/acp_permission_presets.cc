#include "daemon/acp/acp_permission_presets.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json/element_access.h"

namespace drav {
namespace {

AcpLaunchPermissionPreset MakePreset(std::string token, ToolKindSet kinds, bool every) {
  return AcpLaunchPermissionPreset(std::move(token), std::make_shared<const ToolKindSet>(std::move(kinds)), every);
}

}  // namespace

std::string_view AcpUnattendedInteractionPolicyName(AcpUnattendedInteractionPolicy policy) {
  switch (policy) {
    case AcpUnattendedInteractionPolicy::kDisabled: return "Disabled";
    case AcpUnattendedInteractionPolicy::kAutoApprove: return "AutoApprove";
    case AcpUnattendedInteractionPolicy::kFail: return "Fail";
    case AcpUnattendedInteractionPolicy::kAllowlistedAutoApprove: return "AllowlistedAutoApprove";
  }
  return "Disabled";
}

bool AcpLaunchPermissionPreset::Covers(const std::optional<std::string>& kind) const {
  if (approves_every_request_) return true;
  return kind && kinds_->contains(*kind);
}

std::string ToString(const AcpLaunchPermissionPreset& preset) {
  return fmt::format("AcpLaunchPermissionPreset {{ Token = {}, AutoApprovedKinds = [{}], ApprovesEveryRequest = {} }}",
                     preset.Token(), fmt::join(preset.AutoApprovedKinds(), ", "), preset.ApprovesEveryRequest());
}

const AcpLaunchPermissionPreset& AcpPermissionPresets::Explore() {
  static const AcpLaunchPermissionPreset preset = MakePreset("explore", {"read", "search"}, false);
  return preset;
}

const AcpLaunchPermissionPreset& AcpPermissionPresets::Edit() {
  static const AcpLaunchPermissionPreset preset =
      MakePreset("edit", {"read", "search", "edit", "move", "delete"}, false);
  return preset;
}

const AcpLaunchPermissionPreset& AcpPermissionPresets::Auto() {
  static const AcpLaunchPermissionPreset preset = MakePreset("auto", {}, true);
  return preset;
}

const std::vector<std::string>& AcpPermissionPresets::Names() {
  static const std::vector<std::string> names = {"explore", "edit", "auto"};
  return names;
}

std::optional<AcpLaunchPermissionPreset> AcpPermissionPresets::TryResolve(const std::optional<std::string>& name) {
  if (name == "explore") return Explore();
  if (name == "edit") return Edit();
  if (name == "auto") return Auto();
  return std::nullopt;
}

bool AcpPermissionPresets::IsKnown(const std::optional<std::string>& name) { return TryResolve(name).has_value(); }

Result<ToolKindSet> UnattendedToolAdmission::AdmittedFor(std::span<const std::string_view> built_in,
                                                         const std::vector<AcpMcpServerSpec>& injected,
                                                         const LaunchIdentity& identity, const ToolsFor& tools_for) {
  ToolKindSet admitted(built_in.begin(), built_in.end());
  for (const AcpMcpServerSpec& server : injected) {
    Result<std::vector<std::string>> tools = tools_for(server, identity);
    if (!tools) return tools.error();
    for (const std::string& tool : *tools) admitted.insert("@" + server.name.value_or("") + "/" + tool);
  }
  return admitted;
}

bool UnattendedToolAdmission::IsAdmitted(const json::JsonElement& tool_call, const ToolKindSet& admitted) {
  if (admitted.empty() || !tool_call.IsDefined()) return false;
  const std::optional<std::string> title = json::StringMemberOf(tool_call, "title");
  if (!title || title->empty()) return false;
  std::string_view text(*title);
  constexpr std::string_view kRunning = "Running: ";
  if (text.starts_with(kRunning)) text.remove_prefix(kRunning.size());
  return admitted.contains(text);
}

}  // namespace drav
