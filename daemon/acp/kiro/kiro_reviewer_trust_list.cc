/*
 * Turns the MCP servers injected into a Kiro reviewer into the tools it may use unattended.
 * ToolsFor resolves one server to its tool names, NamespacedEntries does so for a list of servers
 * and adds the prefix, Build joins the entries behind the built-in tools and BuildArgv puts the
 * text after its flag. AdmittedFor passes the same ToolsFor to the admission code, so the argument
 * and the permission answers rest on one lookup. An error from ToolsFor goes up this chain
 * unchanged.
 */
#include "daemon/acp/kiro/kiro_reviewer_trust_list.h"

#include <algorithm>

#include "core/mcp/drav_mcp_servers.h"

namespace drav {

Result<std::vector<std::string>> KiroReviewerTrustList::ToolsFor(const AcpMcpServerSpec& server,
                                                                 const LaunchIdentity& identity) {
  const std::string name = server.name.value_or("");
  std::vector<std::string> tools;
  // The comparison uses this launch's wire name: in a suffixed launch a server carrying the bare
  // "drav-flow-result" does not match and falls to the table lookup.
  if (name == identity.ResultChannelWireName()) {
    for (const ReservedResultChannelTool& tool : DravMcpRegistry::ReservedResultChannelTools()) {
      if (tool.unattended_safe) tools.emplace_back(tool.name);
    }
  } else {
    // The lookup goes from the table to the name: an id is turned into its wire name for this
    // launch and compared whole, so the random suffix need not be cut off the server's name.
    for (std::string_view id : DravMcpRegistry::ReviewFlowServerIds()) {
      std::vector<std::string_view> safe = DravMcpRegistry::ReadOnlyReviewToolsOf(id);
      // An id without read-only tools is passed over even when its name matches, so such a server
      // ends in the refusal below and not in an empty list.
      if (safe.empty() || identity.AllowlistWireName(id) != name) continue;
      tools.assign(safe.begin(), safe.end());
      break;
    }
    if (tools.empty()) {
      return Error::Make(ErrorReason::kInvalidOperation,
                         "kiro_reviewer_trust_list_unknown_server: injected MCP server '" + name +
                             "' has no entry in the review-flow unattended-safe tool table, so its tools cannot be "
                             "trusted. Failing the launch rather than injecting a server whose first tool call would "
                             "wedge the round.");
    }
  }
  std::sort(tools.begin(), tools.end());
  return tools;
}

Result<std::vector<std::string>> KiroReviewerTrustList::NamespacedEntries(const std::vector<AcpMcpServerSpec>& servers,
                                                                          const LaunchIdentity& identity) {
  std::vector<std::string> entries;
  for (const AcpMcpServerSpec& server : servers) {
    Result<std::vector<std::string>> tools = ToolsFor(server, identity);
    // One unresolved server discards the entries gathered so far; a partial list is not returned.
    if (!tools) return tools.error();
    for (const std::string& tool : *tools) entries.push_back("@" + server.name.value_or("") + "/" + tool);
  }
  return entries;
}

Result<std::string> KiroReviewerTrustList::Build(const std::vector<AcpMcpServerSpec>& servers,
                                                 const LaunchIdentity& identity) {
  Result<std::vector<std::string>> entries = NamespacedEntries(servers, identity);
  if (!entries) return entries.error();
  std::string list;
  for (std::string_view tool : kBuiltInTools) {
    if (!list.empty()) list += ",";
    list += tool;
  }
  // The comma can lead here because the two built-in tools have already filled the list. A server
  // "s" with the tools "b" and "a" gives "fs_read,thinking,@s/a,@s/b".
  for (const std::string& entry : *entries) list += "," + entry;
  return list;
}

Result<std::vector<std::string>> KiroReviewerTrustList::BuildArgv(const std::vector<AcpMcpServerSpec>& servers,
                                                                  const LaunchIdentity& identity) {
  Result<std::string> list = Build(servers, identity);
  if (!list) return list.error();
  return std::vector<std::string>{"--trust-tools", std::move(*list)};
}

Result<ToolKindSet> KiroReviewerTrustList::AdmittedFor(const std::vector<AcpMcpServerSpec>& injected,
                                                       const LaunchIdentity& identity) {
  return UnattendedToolAdmission::AdmittedFor(kBuiltInTools, injected, identity, &ToolsFor);
}

}  // namespace drav
