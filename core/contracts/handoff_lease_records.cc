#include "core/contracts/handoff_lease_records.h"

#include <optional>

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(HandoffTakeoverBeginRequest)
DRAV_JSON_INSTANTIATE(SourceResumeBeginRequest)
DRAV_JSON_INSTANTIATE(HandoffTakeoverAdmission)
DRAV_JSON_INSTANTIATE(std::optional<HandoffTakeoverAdmission>)
