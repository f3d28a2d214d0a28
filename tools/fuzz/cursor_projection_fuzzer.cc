// Arbitrary bytes as Cursor agent transcript lines through the "cursor"
// projector: nothing crashes, a rejection carries one of the four known
// reasons and no events, every event's type is its payload's, and
// projecting the same lines again in a fresh context gives the same ids.
// The input is split at line feeds; all lines go through one context.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/fuzz/projection_fuzz.h"
#include "transcripts/cursor/cursor_transcript_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lines = drav::fuzz::SplitFuzzLines(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto project = [&] {
    return drav::fuzz::ProjectFuzzLines(
        drav::CursorTranscriptEvents::Instance(),
        {.session_id = "c0ffee00-1111-4222-8333-444455556666", .agent_id = "a1"}, lines,
        [](std::string_view, const drav::ProjectionResult& result) {
          return !result.rejected() || drav::fuzz::IsLineShapeRejection(*result.rejected());
        });
  };
  if (project() != project()) std::abort();
  return 0;
}
