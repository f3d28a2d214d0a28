/*
 * Instantiates the JSON codec for the whole-file records, not their nested parts.
 */
#include "core/policy/policy_state_records.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(PolicySnapshotFileV1)
DRAV_JSON_INSTANTIATE(std::optional<PolicySnapshotFileV1>)
DRAV_JSON_INSTANTIATE(ClaudeJudgeScanState)
DRAV_JSON_INSTANTIATE(PolicyJournalFileV1)
