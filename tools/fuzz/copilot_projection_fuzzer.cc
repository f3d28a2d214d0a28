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
#include <vector>

#include "transcripts/copilot/copilot_transcript_events.h"

namespace {

std::vector<drav::json::Guid> ProjectCopilotLines(const std::vector<std::string_view>& lines) {
  const auto& projector = drav::CopilotTranscriptEvents::Instance();
  auto context = projector.CreateContext(std::string("6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"), std::nullopt);
  std::vector<drav::json::Guid> ids;
  int32_t number = 0;
  for (std::string_view line : lines) {
    auto result = projector.Project(line, number++, drav::json::DateTimeOffset{}, *context);
    if (result->rejected()) {
      const std::string& reason = *result->rejected();
      if (!result->events().empty()) std::abort();
      if (reason != "empty line" && reason != "not a JSON object" && !reason.starts_with("not JSON: ")) std::abort();
    }
    for (const drav::CanonicalEvent& event : result->events()) {
      if (event.event_type != drav::CanonicalEventTypes::Of(event.payload)) std::abort();
      ids.push_back(event.event_id);
    }
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= input.size();) {
    const size_t end = std::min(input.find('\n', start), input.size());
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  if (ProjectCopilotLines(lines) != ProjectCopilotLines(lines)) std::abort();
  return 0;
}
