#include "core/contracts/acp_records.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(AcpRequest)
DRAV_JSON_INSTANTIATE(AcpNotification)
DRAV_JSON_INSTANTIATE(AcpError)
DRAV_JSON_INSTANTIATE(AcpResponse)
