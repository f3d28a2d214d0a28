#include "core/contracts/sign_in_records.h"

#include "core/json/codec.h"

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
DRAV_JSON_INSTANTIATE(std::optional<AuthDiscoveryResponse>)
