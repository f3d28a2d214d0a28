// The JSON codec of the start-up recovery files.

#include "core/contracts/startup_candidate_records.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(MarkerCandidate)
DRAV_JSON_INSTANTIATE(ResolvedCandidatesLedgerFile)
DRAV_JSON_INSTANTIATE(HandoffOutcomeDto)
DRAV_JSON_INSTANTIATE(std::vector<HandoffOutcomeEntry>)
