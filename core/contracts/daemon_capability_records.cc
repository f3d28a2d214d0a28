/*
 * Instantiates the JSON codec for the unattended vendor capability record.
 */
#include "core/contracts/daemon_capability_records.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(UnattendedVendorCapability)
