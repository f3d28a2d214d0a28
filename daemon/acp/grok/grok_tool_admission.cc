#include "daemon/acp/grok/grok_tool_admission.h"

#include <string>
#include <string_view>

#include "core/harness/grok/grok_protocol_names.h"
#include "core/json/element_access.h"

namespace drav {

Result<ToolKindSet> GrokToolAdmission::AdmittedFor(const std::vector<AcpMcpServerSpec>& servers,
                                                   const LaunchIdentity&) {
  ToolKindSet admitted;
  for (const AcpMcpServerSpec& server : servers) {
    if (server.name) admitted.insert(*server.name);
  }
  return admitted;
}

bool GrokToolAdmission::IsAdmitted(const json::JsonElement& tool_call, const ToolKindSet& admitted) {
  using Kind = json::JsonElement::Kind;
  if (tool_call.kind() != Kind::kObject) return false;
  const json::MemberViews call(tool_call);
  const json::MemberViews tool = call.Object("_meta").Object(GrokProtocolNames::kToolMetaKey);
  if (tool.String("name") != "use_tool") return false;
  const json::MemberViews input = call.Object("rawInput");
  if (input.String("variant") != "UseTool") return false;
  const std::optional<std::string> tool_name = input.String("tool_name");
  if (!tool_name || call.String("title") != *tool_name) return false;
  const size_t separator = tool_name->find("__");
  if (separator == std::string::npos || separator == 0 || separator + 2 == tool_name->size()) return false;
  return admitted.contains(std::string_view(*tool_name).substr(0, separator));
}

}  // namespace drav
