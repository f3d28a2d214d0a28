// Arbitrary bytes as Copilot CLI transcript lines through the "copilot"
// projector: nothing crashes, a rejection carries one of the three known
// reasons and no events, every event's type is its payload's, and
// projecting the same lines again in a fresh context gives the same ids.
//
// The input is split at line feeds; all lines go through one context in
// order (line numbers counting up, so that the copied-line and migration
// state is exercised across lines), under a session id the fork and move
// links of the seeds name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/fuzz/projection_fuzz.h"
#include "transcripts/copilot/copilot_transcript_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lines = drav::fuzz::SplitFuzzLines(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto project = [&] {
    return drav::fuzz::ProjectFuzzLines(
        drav::CopilotTranscriptEvents::Instance(), {.session_id = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"}, lines,
        [](std::string_view, const drav::ProjectionResult& result) {
          return !result.rejected() || drav::fuzz::IsLineShapeRejection(*result.rejected());
        });
  };
  if (project() != project()) std::abort();
  return 0;
}
