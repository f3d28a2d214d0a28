#pragma once

// The "codex" projector: each line of a Codex rollout (one JSON object per
// line, appended by the Codex command-line program) becomes zero or more
// canonical events, or an amendment of an event already emitted. An event's
// id is the XXH3-128 digest of its line, so projecting a rollout again gives
// the same ids. Codex facts without a schema field travel in the events'
// "codex" extension (codex_extensions.h); a turn's token usage, reported
// after its events, becomes a UsageApplied event that names them.
//
// Three faults reject a line: "empty line", "not a JSON object" and
// "not JSON: <parser message>"; a member of the wrong kind reads as absent.
// A value that cannot become a Struct (a number beyond a double's range)
// rejects the line that holds it with the converter's message, whatever
// the lines before it were.

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <google/protobuf/struct.pb.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"
#include "transcripts/codex/codex_extensions.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/line_arena.h"

namespace drav {

// What the projection carries from line to line of one rollout; one caller
// at a time, in line order. Keys compare exactly.
class CodexRolloutContext final : public TranscriptContext {
 public:
  // One event of the current usage cluster.
  struct ClusterMember {
    json::Guid event_id;
    // One of the event-type table's names (CanonicalEvent::event_type).
    std::string_view event_type;
    // The first tool call's name ("" when it has none) of a tool-calls
    // event; none for every other event.
    std::optional<std::string> tool_name;

    bool operator==(const ClusterMember&) const = default;
    // "ClusterMember { EventId = <guid>, EventType = <type>, ToolName = <name> }".
    std::string ToString() const;
  };

  // Patch results waiting for their output item, at most.
  static constexpr size_t kMaxPendingPatchResults = 64;

  // Forgets the exec results and result event ids of the batch; patch
  // results, the cluster and the web-search ids stay.
  void BeginBatch() override;

  // Adds an assistant event to the usage cluster; an event already held is
  // ignored, and the first event after a closed cluster opens a new one.
  void Track(const CanonicalEvent& event);

  // Keeps a patch result ({"patch": ...}) until its output item comes; the
  // oldest entry leaves when the bound is reached, an existing one is
  // replaced in place.
  void StashPatch(const std::string& call_id, std::shared_ptr<google::protobuf::Struct> result);
  // The patch result waiting for `call_id`, taken out; null when none.
  std::shared_ptr<google::protobuf::Struct> TakePatch(const std::string& call_id);

  // The model named by the latest "turn_context" line.
  std::optional<std::string> model;
  // Assistant events since the last applied usage, in order.
  std::vector<ClusterMember> cluster;
  bool cluster_closed = false;
  // Call ids announced by "web_search_end", not yet given to a call item.
  std::deque<std::string> pending_web_search_calls;
  // Every id ever queued: an id is queued at most once. These two grow with
  // the rollout, so they are flat tables: no node per entry.
  boost::unordered_flat_set<std::string> seen_web_search_calls;
  // Record id (its bytes) of a call item without an id -> the id it got.
  boost::unordered_flat_map<std::array<uint8_t, 16>, std::string> web_search_call_ids;
  // The results waiting for their output item are held packed ({"exec": ...},
  // {"patch": ...}): a value that cannot become a Struct rejects its end
  // line, never the output line that comes later. Each is made in an arena
  // of its own, which its output's message then shares.
  boost::unordered_flat_map<std::string, std::shared_ptr<google::protobuf::Struct>> pending_exec_results;
  // Insertion order, oldest first.
  std::vector<std::pair<std::string, std::shared_ptr<google::protobuf::Struct>>> pending_patch_results;
  // Call id -> the tool-result event emitted for it in this batch.
  boost::unordered_flat_map<std::string, json::Guid> result_event_ids;
};

class CodexRolloutEvents final : public ITranscriptProjection {
 public:
  // The one shared instance.
  static const CodexRolloutEvents& Instance();

  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& agent_id) const override;
  // `context` must come from CreateContext of this projector; the line
  // number is not used.
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t line_number,
                                                  const json::DateTimeOffset& fallback_time,
                                                  TranscriptContext& context) const override;

  // The facts of one line that its events share.
  struct Record {
    // The line's own time text, viewed where it lies: the line outlives
    // its record.
    std::optional<std::string_view> raw_timestamp;
    json::Guid id;
    json::DateTimeOffset time;
    // The line's messages are made here and filled in place.
    LineArena arena;

    // The line's event carrying `payload`: its type, the record's id, time
    // and raw timestamp; nothing else set.
    CanonicalEvent Event(CanonicalPayload payload) const;
  };

  struct TurnUsage {
    std::shared_ptr<const schema::TokenUsage> usage;
    std::optional<int64_t> cache_creation_tokens;
  };

  // The usage of a "last_token_usage" object: net input (cached and
  // cache-write tokens taken out, never below 0), a total that leaves
  // reasoning out, the remembered model and the context window.
  static TurnUsage Usage(const JsonNode& last_usage, std::optional<int64_t> context_window,
                         const std::optional<std::string>& model);
};

struct CodexTranscripts {
  // Installs the "codex" projector in the registry; called once at start-up.
  static void Register();
};

}  // namespace drav
