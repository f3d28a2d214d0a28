/*
 * Emits the journal's JSON codecs here; nested types have no line.
 */
#include "core/contracts/input_log_records.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(InputLogState)
DRAV_JSON_INSTANTIATE(InputLogRecord)
