/*
 * Writes the side-event records as JSON text, with the same context options for each type, and
 * works out the token figure a backfilled usage record offers as a peak.
 */
#include "transcripts/side_events.h"

#include "core/json/codec.h"

// Each record type with a Write overload below has its line here.
DRAV_JSON_INSTANTIATE(drav::ContextCompactedEvent)
DRAV_JSON_INSTANTIATE(drav::UserMessageRetractedEvent)
DRAV_JSON_INSTANTIATE(drav::CodexUsageBackfilledEvent)
DRAV_JSON_INSTANTIATE(drav::AntigravityUsageBackfill)
DRAV_JSON_INSTANTIATE(drav::CopilotUsageBackfill)
DRAV_JSON_INSTANTIATE(drav::CopilotSessionMetrics)
DRAV_JSON_INSTANTIATE(drav::KiroUsageBackfill)
DRAV_JSON_INSTANTIATE(drav::MuseUsageBackfill)

namespace drav {

// A recorded occupancy wins, even when it is 0. Otherwise a record with targets gives the sum of
// its input and cache tokens: input 1000, cache read 200 and no cache write give 1200. Without
// targets the result is 0.
int64_t CodexUsageBackfilledEvent::PeakCandidateTokens() const {
  if (occupancy_tokens) return *occupancy_tokens;
  if (!targets.empty()) return input_tokens + cache_read_tokens + cache_write_tokens.value_or(0);
  return 0;
}

// A failure to write comes back in the Result, here and in the overloads below.
Result<std::string> TranscriptEventJsonContext::Write(const ContextCompactedEvent& record) {
  return json::Write(record, json::ContextOptions());
}
Result<std::string> TranscriptEventJsonContext::Write(const UserMessageRetractedEvent& record) {
  return json::Write(record, json::ContextOptions());
}
Result<std::string> TranscriptEventJsonContext::Write(const CodexUsageBackfilledEvent& record) {
  return json::Write(record, json::ContextOptions());
}
Result<std::string> TranscriptEventJsonContext::Write(const AntigravityUsageBackfill& record) {
  return json::Write(record, json::ContextOptions());
}
Result<std::string> TranscriptEventJsonContext::Write(const CopilotUsageBackfill& record) {
  return json::Write(record, json::ContextOptions());
}
Result<std::string> TranscriptEventJsonContext::Write(const CopilotSessionMetrics& record) {
  return json::Write(record, json::ContextOptions());
}
Result<std::string> TranscriptEventJsonContext::Write(const KiroUsageBackfill& record) {
  return json::Write(record, json::ContextOptions());
}
Result<std::string> TranscriptEventJsonContext::Write(const MuseUsageBackfill& record) {
  return json::Write(record, json::ContextOptions());
}

}  // namespace drav
