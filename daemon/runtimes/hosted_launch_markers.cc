/*
 * Builds the markers of a launch in one place and writes them into a child's environment. Markers
 * computes the list from the start context, and the Apply variants differ in what they clear
 * beforehand and what they add afterwards.
 */
#include "daemon/runtimes/hosted_launch_markers.h"

#include "core/process/agent_environment.h"

namespace drav {

namespace {

void SetMarkers(EnvironmentMap& environment, const EnvironmentMarkers& markers) {
  // Replaces a value already there, and for a name listed twice the later entry wins.
  for (const auto& [name, value] : markers) environment[name] = value;
}

}  // namespace

EnvironmentMarkers HostedLaunchMarkers::Markers(const RuntimeStartContext& context) {
  std::optional<std::string_view> flow_role;
  // The view borrows the context's string, which must outlive the marker call below.
  if (context.flow_role) flow_role = *context.flow_role;
  EnvironmentMarkers markers = HostedAgent::LaunchMarkers(context.is_review_flow, flow_role);
  if (!context.is_private) {
    std::optional<std::string_view> daemon_name;
    if (context.daemon_name) daemon_name = *context.daemon_name;
    EnvironmentMarkers lookup = HostedAgent::DaemonLookupMarkers(context.agent_id.value_or(""), daemon_name);
    markers.insert(markers.end(), lookup.begin(), lookup.end());
  }
  return markers;
}

void HostedLaunchMarkers::Apply(EnvironmentMap& environment, const RuntimeStartContext& context) {
  // Clearing comes before setting: a private launch adds no lookup markers, and a launch may have
  // no role, so a value inherited from the daemon would otherwise pass for the child's own.
  environment.erase("DRAV_FLOW_ROLE");
  environment.erase("DRAV_DAEMON_AGENT_ID");
  InheritedHarnessSessions::Remove(environment);
  SetMarkers(environment, Markers(context));
}

void HostedLaunchMarkers::ApplyWithAgentEnvironment(EnvironmentMap& environment, const RuntimeStartContext& context) {
  Apply(environment, context);
  // The server address is passed on even for a private agent.
  AgentEnvironment{.agent_id = context.is_private ? std::nullopt : context.agent_id,
                   .daemon_id = context.is_private ? std::nullopt : context.daemon_id,
                   .daemon_epoch = context.is_private ? std::nullopt : context.daemon_epoch,
                   .server_url = context.server_url}
      .ApplyTo(environment);
}

void HostedLaunchMarkers::ApplyOverlay(EnvironmentMap& overlay, const RuntimeStartContext& context) {
  // Erases nothing, so names that the markers do not mention keep whatever the overlay holds.
  SetMarkers(overlay, Markers(context));
}

void HostedLaunchMarkers::ApplyLocal(EnvironmentMap& environment, std::string_view agent_id,
                                     std::optional<std::string_view> daemon_name) {
  environment["DRAV_SESSION_KIND"] = std::string(*HostedSessionKinds::ToWire(HostedSessionKind::kHostedAgent));
  SetMarkers(environment, HostedAgent::DaemonLookupMarkers(agent_id, daemon_name));
}

}  // namespace drav
