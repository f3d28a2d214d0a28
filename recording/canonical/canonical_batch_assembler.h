#pragma once

// Turns raw transcript batches of one recorded transcript (a session's main
// transcript or one subagent's) into canonical batches: projects each line
// through the vendor's projector, reads its signals, moves usage reported by
// a later line onto the events it belongs to (or, for events the server
// already holds, into a backfill event), applies amendments and stamps user
// prompts with the dispatch that typed them. The projection context and the
// set of events the server holds live across batches; lines the server
// already holds can be replayed into them without sending anything.
//
// One assembler per canonical route, used by one caller at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/base/error.h"
#include "core/contracts/canonical_batch_records.h"
#include "recording/canonical/capture_rule.h"
#include "transcripts/canonical_event.h"
#include "transcripts/transcript_ids.h"

namespace drav {

// The recorder's stamp of each line, by line number.
using LineStamps = std::map<int32_t, LineStamp>;

class CanonicalBatchAssembler {
 public:
  // One event waiting to be written, with the line it belongs to.
  struct Pending {
    CanonicalEvent event;
    int32_t line = 0;
    std::optional<CanonicalBatchStamp> stamp;
  };

  // A line of the last assembled batch that the projector rejected: it
  // goes in the batch's lines without events.
  struct Rejection {
    int32_t line = 0;
    std::string reason;
    bool operator==(const Rejection&) const = default;
  };

  // The working set of one assembly or one replayed line; a later event
  // with the same id takes over the index entry. The index is open
  // addressing, so that once its room is made an entry costs no allocation.
  struct Batch {
    std::vector<Pending> pending;
    boost::unordered_flat_map<json::Guid, size_t, GuidHash> index;
  };

  // The projector, reader and capture outlive the assembler. The ids are
  // stored as given (the route canonicalises them). `wire` is the escaping
  // the batches will be written with: their payloads are escaped for it as
  // they are made (any output writes the same bytes; that one copies them).
  // `capture` gives the record of a line lost to the projection's depth.
  CanonicalBatchAssembler(const ITranscriptProjection& projector, const ILineSignalReader& reader,
                          const LineCaptureDecider& capture, std::string session_id,
                          std::optional<std::string> agent_id, std::string vendor, json::Escaping wire);

  // Fails ("A canonical batch needs a line number for every line", reason
  // "argument") unless every line has a number; a payload that cannot be
  // written fails too. `stamps` may be null.
  Result<CanonicalTranscriptBatch> Assemble(const TranscriptBatch& raw, const LineStamps* stamps,
                                            const json::DateTimeOffset& received);

  // Feeds one line the server already holds into the projection state.
  // False when the line's capture cannot be decided (the replay must stop).
  bool Replay(std::string_view line, int32_t number, const json::DateTimeOffset& received,
              const LineCaptureDecider* decider, const CancelToken& cancel);

  // The server holds these events; `advance` begins a new projection batch.
  void Persisted(const std::vector<json::Guid>& ids, bool advance);

  // The last assembled batch's event ids and whether it carried any event
  // or capture loss; they wait for the acknowledgement.
  const std::vector<json::Guid>& last_batch_ids() const { return last_batch_ids_; }
  // The lines of the last assembled batch that were rejected, in order.
  const std::vector<Rejection>& last_batch_rejections() const { return last_batch_rejections_; }
  bool last_batch_advances() const { return last_batch_advances_; }
  void ResetLastBatch();

  bool IsPersisted(const json::Guid& id) const { return persisted_.contains(id); }

 private:
  struct LineFacts;
  // Projects a batch's lines into `batch`, and gathers what they say
  // besides their events into `facts`.
  void ReadLines(const TranscriptBatch& raw, const LineStamps* stamps, const json::DateTimeOffset& received,
                 Batch& batch, LineFacts& facts);
  // False when the line is rejected; its reason then goes to `rejections`
  // when given.
  bool ProjectLine(Batch& batch, std::string_view line, int32_t number, const json::DateTimeOffset& received,
                   std::vector<Rejection>* rejections);
  std::optional<Pending> ApplyUsage(const UsageApplied& usage, const CanonicalEvent& carrier, int32_t number,
                                    Batch& batch) const;

  const ITranscriptProjection& projector_;
  const ILineSignalReader& reader_;
  const LineCaptureDecider& capture_;
  std::string session_id_;
  std::optional<std::string> agent_id_;
  std::string vendor_;
  json::Escaping wire_;
  std::unique_ptr<TranscriptContext> context_;
  std::unordered_set<json::Guid, GuidHash> persisted_;
  std::vector<json::Guid> last_batch_ids_;
  std::vector<Rejection> last_batch_rejections_;
  bool last_batch_advances_ = false;
  // The working set of Assemble, empty between calls.
  Batch working_;
};

// Writes one pending event into `out` as it goes on the wire (its texts
// moved there), its payload and usage escaped for `wire`; `out` is a fresh
// event, filled in place. Fails when the payload or the usage cannot be
// written as JSON.
Result<void> WireEvent(CanonicalBatchAssembler::Pending&& pending, json::Escaping wire, CanonicalBatchEvent& out);

}  // namespace drav
