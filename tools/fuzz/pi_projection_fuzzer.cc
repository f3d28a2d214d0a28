// Arbitrary bytes as Pi session lines through the "pi" projector: nothing
// crashes (deep, cyclic or long parent chains included), a rejection
// carries a reason and no events, every event's type is its payload's, and
// projecting the same lines again in a fresh context gives the same ids.
//
// The input is split at line feeds; all lines go through one context in
// order, so that the entry tree and the render parents build up.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/fuzz/projection_fuzz.h"
#include "transcripts/pi/pi_transcript_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto lines = drav::fuzz::SplitFuzzLines(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto project = [&] {
    return drav::fuzz::ProjectFuzzLines(drav::PiTranscriptEvents::Instance(), {.session_id = "pi-fuzz"}, lines,
                                        [](std::string_view, const drav::ProjectionResult&) { return true; });
  };
  if (project() != project()) std::abort();
  return 0;
}
