/*
 * Builds a run's own record of an evidence source, with availability fixed as a plain value by
 * calling IsAvailable() once, here.
 */
#include "core/eval/evidence_run_records.h"

namespace drav {

EvidenceRunSource EvidenceRunSource::From(const EvidenceSourceDto& source) {
  return EvidenceRunSource{.source_id = source.source_id,
                           .kind = source.kind,
                           .available = source.IsAvailable(),
                           .first_revision = source.first_revision,
                           .revision_cutoff = source.revision_cutoff,
                           .turn_count = source.turn_count};
}

}  // namespace drav
