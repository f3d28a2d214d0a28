// The JSON codec of the usage-reporting state records.

#include "core/config/telemetry_state.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(drav::TelemetryStateFile)
DRAV_JSON_INSTANTIATE(drav::TelemetryDeviceIdFile)
