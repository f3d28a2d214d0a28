#include "core/contracts/acp_records.h"

#include "core/json/codec.h"

namespace drav {

InitializeParams OurInitializeParams(bool with_elicitation) {
  InitializeParams params;
  params.protocol_version = 1;
  ClientCapabilities capabilities;
  capabilities.fs = FsCapabilities{};
  capabilities.terminal = false;
  if (with_elicitation) capabilities.elicitation = ElicitationCapabilities{ElicitationFormCapabilities{}};
  params.client_capabilities = capabilities;
  return params;
}

}  // namespace drav

DRAV_JSON_INSTANTIATE(AcpRequest)
DRAV_JSON_INSTANTIATE(AcpNotification)
DRAV_JSON_INSTANTIATE(AcpError)
DRAV_JSON_INSTANTIATE(AcpResponse)
DRAV_JSON_INSTANTIATE(InitializeParams)
DRAV_JSON_INSTANTIATE(InitializeResult)
DRAV_JSON_INSTANTIATE(ClientCapabilities)
DRAV_JSON_INSTANTIATE(AcpMcpServerSpec)
DRAV_JSON_INSTANTIATE(SessionNewParams)
DRAV_JSON_INSTANTIATE(SessionLoadParams)
DRAV_JSON_INSTANTIATE(SessionPromptParams)
DRAV_JSON_INSTANTIATE(SessionCancelParams)
DRAV_JSON_INSTANTIATE(SessionModelsInfo)
DRAV_JSON_INSTANTIATE(SessionConfigOptionDto)
DRAV_JSON_INSTANTIATE(SetModelParams)
DRAV_JSON_INSTANTIATE(SetConfigOptionParams)
DRAV_JSON_INSTANTIATE(SessionRequestPermissionParams)
DRAV_JSON_INSTANTIATE(PermissionOutcomeResult)
DRAV_JSON_INSTANTIATE(ElicitationCreateParams)
DRAV_JSON_INSTANTIATE(ElicitationResponse)
DRAV_JSON_INSTANTIATE(ElicitationCapabilities)
