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
#include <vector>

#include "transcripts/cursor/cursor_transcript_events.h"

namespace {

std::vector<drav::json::Guid> ProjectCursorLines(const std::vector<std::string_view>& lines) {
  const auto& projector = drav::CursorTranscriptEvents::Instance();
  auto context = projector.CreateContext(std::string("c0ffee00-1111-4222-8333-444455556666"), std::string("a1"));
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
  if (ProjectCursorLines(lines) != ProjectCursorLines(lines)) std::abort();
  return 0;
}
