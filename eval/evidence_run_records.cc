/*
 * Copies a source from the server's manifest into the run's own record and writes that record as
 * JSON, its id under the name the caller picks.
 */
#include "eval/evidence_run_records.h"

#include "core/json/writer.h"

namespace drav {

EvidenceRunSource EvidenceRunSource::From(const EvidenceSourceDto& source) {
  return EvidenceRunSource{.source_id = source.source_id,
                           .kind = source.kind,
                           .available = source.IsAvailable(),
                           .first_revision = source.first_revision,
                           .revision_cutoff = source.revision_cutoff,
                           .turn_count = source.turn_count};
}

void EvidenceRunSource::WriteTo(json::Writer& writer, std::string_view id_member) const {
  writer.BeginObject();
  writer.PlainName(id_member);
  writer.String(source_id);
  writer.PlainName("kind");
  writer.String(kind);
  writer.PlainName("available");
  writer.Bool(available);
  writer.PlainName("first_revision");
  writer.Int64(first_revision);
  writer.PlainName("revision_cutoff");
  writer.Int64(revision_cutoff);
  writer.PlainName("turn_count");
  // A known count of 0 is written as 0 and only an absent one becomes null, so a reader can tell
  // the two apart.
  if (turn_count) {
    writer.Int64(*turn_count);
  } else {
    writer.Null();
  }
  writer.EndObject();
}

}  // namespace drav
