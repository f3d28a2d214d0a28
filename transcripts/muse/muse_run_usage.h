#pragma once

// The token usage a Muse run reports per model call, held in the
// transcript's context until the run's next event that can carry it (its
// next assistant message, tool-call batch or failed-turn message) or, when
// the run ends first, sent as a usage backfill.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "transcripts/canonical_event.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

// The summed usage of a run's model calls not yet attached to an event.
struct MusePendingUsage {
  int64_t input = 0;  // input tokens not read from a cache
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t reasoning = 0;
  std::optional<std::string> model;
  // The "model_completed" record ids already summed in, so that a record
  // seen again (a retained frame repeats records) counts once.
  std::set<std::string> report_ids;
  bool operator==(const MusePendingUsage&) const = default;
};

class MuseContext final : public TranscriptContext {
 public:
  // Keyed by run id.
  std::map<std::string, MusePendingUsage> pending;
  // The model of the last model-configuration record seen.
  std::optional<std::string> model;
  // The vendor metadata (run and task ids) of the last run event, which
  // the next one of the same run and task shares.
  std::shared_ptr<const std::map<std::string, std::string>> last_metadata;
};

struct MuseRunUsage {
  // Adds one model call's `usage` object to the run's pending usage; a
  // record id already counted for the run changes nothing.
  static void Record(const JsonNode& usage, const std::optional<std::string>& model, const std::string& run_id,
                     const std::string& record_id, MuseContext& context);
  // Removes and returns the run's pending usage, every count set; none when
  // the run has none (or there is no run).
  static std::shared_ptr<const schema::TokenUsage> Take(const std::optional<std::string>& run_id, MuseContext& context);
};

}  // namespace drav
