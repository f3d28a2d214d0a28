// Arbitrary bytes as OpenCode transcript lines through the "opencode"
// projector and its line-signal reader: nothing crashes, a rejection carries
// a reason and no events, every event's type is its
// payload's, events of a line keep their order in time, projecting the same
// lines again gives the same ids, and a title sighting is a cleaned,
// non-empty "rename" title.
//
// The input is split at line feeds; each line goes through the projector
// (which keeps nothing between lines) and the signal reader, for the main
// transcript and for a subagent's (which names no title).

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/fuzz/projection_fuzz.h"
#include "transcripts/opencode/opencode_line_signals.h"
#include "transcripts/opencode/opencode_transcript_events.h"

namespace {

// The events of a line keep their order in time; a title sighting is a
// cleaned, non-empty "rename" title, and a subagent's transcript names none.
bool OpenCodeLineHolds(std::string_view line, const drav::ProjectionResult& result) {
  int64_t previous = INT64_MIN;
  for (const drav::CanonicalEvent& event : result.events()) {
    if (event.timestamp.utc_ticks <= previous) return false;
    previous = event.timestamp.utc_ticks;
  }
  const auto& reader = drav::OpenCodeLineSignals::Instance();
  auto signals = reader.Read(line, std::string("ses_fuzz"), std::nullopt);
  if (signals->title &&
      (signals->title->kind != "rename" || !signals->title->title || signals->title->title->empty())) {
    return false;
  }
  return !reader.Read(line, std::string("ses_fuzz"), std::string("child"))->title;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lines = drav::fuzz::SplitFuzzLines(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto project = [&] {
    return drav::fuzz::ProjectFuzzLines(drav::OpenCodeTranscriptEvents::Instance(), {.session_id = "ses_fuzz"},
                                        lines, OpenCodeLineHolds);
  };
  if (project() != project()) std::abort();
  return 0;
}
