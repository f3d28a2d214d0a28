#include "core/contracts/sign_in_records.h"

#include "core/base/ascii_text.h"
#include "core/contracts/machine_records.h"
#include "core/json/codec.h"

namespace drav {

bool DiscoveredTenant::IsWorkOS() const { return provider && EqualsIgnoreAsciiCase(*provider, kWorkOSProvider); }

std::string DiscoveredTenant::ProfileName() const {
  if (profile_name) return *profile_name;
  if (!IsWorkOS()) return org_login;
  if (slug) return *slug;
  if (organization_id) return *organization_id;
  return "tenant";
}

std::string DiscoveredTenant::Label() const {
  return display_name && !display_name->empty() ? *display_name : org_login;
}

}  // namespace drav

DRAV_JSON_INSTANTIATE(StoredTokens)
DRAV_JSON_INSTANTIATE(RefreshTokenRequest)
DRAV_JSON_INSTANTIATE(TokenExchangeResponse)
DRAV_JSON_INSTANTIATE(WorkOSAuthResponse)
DRAV_JSON_INSTANTIATE(MachineTokenResponse)
DRAV_JSON_INSTANTIATE(AuthDiscoveryResponse)
// Answers and files that hold the literal null read as none.
DRAV_JSON_INSTANTIATE(std::optional<StoredTokens>)
DRAV_JSON_INSTANTIATE(std::optional<TokenExchangeResponse>)
DRAV_JSON_INSTANTIATE(std::optional<WorkOSAuthResponse>)
DRAV_JSON_INSTANTIATE(std::optional<MachineTokenResponse>)
// The tool's interactive sign-in, tenant picker and provisioning.
DRAV_JSON_INSTANTIATE(GitHubCodeExchangeRequest)
DRAV_JSON_INSTANTIATE(TokenExchangeRequest)
DRAV_JSON_INSTANTIATE(AuthErrorResponse)
DRAV_JSON_INSTANTIATE(DeviceCodeResponse)
DRAV_JSON_INSTANTIATE(GitHubTokenResponse)
DRAV_JSON_INSTANTIATE(ProxyConfigResponse)
DRAV_JSON_INSTANTIATE(DiscoveredTenant)
DRAV_JSON_INSTANTIATE(std::vector<DiscoveredTenant>)
DRAV_JSON_INSTANTIATE(CliPickerPrepareRequest)
DRAV_JSON_INSTANTIATE(CliPickerTenant)
DRAV_JSON_INSTANTIATE(CliPickerPrepareResponse)
DRAV_JSON_INSTANTIATE(CliPickerResultRequest)
DRAV_JSON_INSTANTIATE(CliPickerResultResponse)
DRAV_JSON_INSTANTIATE(ProvisionRequest)
DRAV_JSON_INSTANTIATE(ProvisionResponse)
DRAV_JSON_INSTANTIATE(StatusResponse)
DRAV_JSON_INSTANTIATE(AvailabilityResponse)
// Machine registration and feedback.
DRAV_JSON_INSTANTIATE(FeedbackSubmitContext)
DRAV_JSON_INSTANTIATE(FeedbackSubmitRequest)
DRAV_JSON_INSTANTIATE(FeedbackSubmitResponse)
DRAV_JSON_INSTANTIATE(CreateMachineApplicationRequest)
DRAV_JSON_INSTANTIATE(CreateMachineApplicationResponse)
DRAV_JSON_INSTANTIATE(RegisterMachineRequest)
DRAV_JSON_INSTANTIATE(RegisterMachineResponse)
DRAV_JSON_INSTANTIATE(MachineSummary)
DRAV_JSON_INSTANTIATE(std::vector<MachineSummary>)
DRAV_JSON_INSTANTIATE(std::optional<AuthDiscoveryResponse>)
