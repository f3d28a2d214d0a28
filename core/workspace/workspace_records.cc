/*
 * Instantiates the JSON code of two records and decides which spans a cutoff covers.
 */
#include "core/workspace/workspace_records.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(WorkspaceChangesRequest)
DRAV_JSON_INSTANTIATE(WorkspaceSpan)

namespace drav {

// The run id decides only if the span has a run; otherwise the time does, its own instant
// included.
bool WorkspaceRunCutoff::Covers(const WorkspaceSpan& span) const {
  if (run_id && span.run) return span.run->id == run_id;
  if (opened_by) return span.opened_at.utc_ticks <= opened_by->utc_ticks;
  return true;
}

}  // namespace drav
