/*
 * Instantiates the JSON codec of the consent messages from the kJson tables in their header.
 */
#include "core/control/consent_messages.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(ConsentPendingDto)
DRAV_JSON_INSTANTIATE(ConsentRuleDto)
DRAV_JSON_INSTANTIATE(ConsentResolveDto)
DRAV_JSON_INSTANTIATE(ConsentPolicyDto)
DRAV_JSON_INSTANTIATE(ConsentPolicyPutV2Dto)
DRAV_JSON_INSTANTIATE(ConsentAckDto)
