// The JSON codec of the daemon store's own records.

#include "core/json/codec.h"
#include "core/store/boot_refusal_marker.h"
#include "core/store/daemon_markers.h"
#include "core/config/machine_id.h"

DRAV_JSON_INSTANTIATE(drav::BootRefusalRecord)
DRAV_JSON_INSTANTIATE(drav::DaemonRestartMarker)
DRAV_JSON_INSTANTIATE(drav::MachineIdFile)
