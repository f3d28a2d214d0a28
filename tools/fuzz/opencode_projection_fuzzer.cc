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
#include <vector>

#include "transcripts/opencode/opencode_line_signals.h"
#include "transcripts/opencode/opencode_transcript_events.h"

namespace {

std::vector<drav::json::Guid> ProjectOpenCodeLines(const std::vector<std::string_view>& lines) {
  const auto& projector = drav::OpenCodeTranscriptEvents::Instance();
  auto context = projector.CreateContext(std::string("ses_fuzz"), std::nullopt);
  std::vector<drav::json::Guid> ids;
  int32_t number = 0;
  for (std::string_view line : lines) {
    auto result = projector.Project(line, number++, drav::json::DateTimeOffset{}, *context);
    if (result->rejected()) {
      // The fixed reasons, or the converter's message for tool input too
      // deep for a Struct: never empty.
      if (!result->events().empty() || result->rejected()->empty()) std::abort();
    }
    int64_t previous = INT64_MIN;
    for (const drav::CanonicalEvent& event : result->events()) {
      if (event.event_type != drav::CanonicalEventTypes::Of(event.payload)) std::abort();
      if (event.timestamp.utc_ticks <= previous) std::abort();
      previous = event.timestamp.utc_ticks;
      ids.push_back(event.event_id);
    }
    const auto& reader = drav::OpenCodeLineSignals::Instance();
    auto signals = reader.Read(line, std::string("ses_fuzz"), std::nullopt);
    if (signals->title) {
      if (signals->title->kind != "rename" || !signals->title->title || signals->title->title->empty()) std::abort();
    }
    if (reader.Read(line, std::string("ses_fuzz"), std::string("child"))->title) std::abort();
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
  if (ProjectOpenCodeLines(lines) != ProjectOpenCodeLines(lines)) std::abort();
  return 0;
}
