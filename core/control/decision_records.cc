/*
 * Instantiates the JSON codec of both decision log records.
 */
#include "core/control/decision_records.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(ConsentDecisionRecord)
DRAV_JSON_INSTANTIATE(PermissionDecisionRecord)
