#pragma once

// What the projector fuzz targets share: the input split into lines, and
// one projection of those lines through a fresh context that aborts when a
// rejected line still carries events or a reason is empty, or an event's
// type is not its payload's. A target adds its own rules per line and
// checks that projecting the same lines again gives the same ids.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcripts/canonical_event.h"

namespace drav::fuzz {

// The input at its line feeds; the piece after the last one is a line too.
inline std::vector<std::string_view> SplitFuzzLines(std::string_view input) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= input.size();) {
    const size_t end = std::min(input.find('\n', start), input.size());
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The reasons every projector gives for a line that is no JSON object.
inline bool IsLineShapeRejection(const std::string& reason) {
  return reason == "empty line" || reason == "not a JSON object" || reason.starts_with("not JSON: ");
}

struct ProjectionFuzzSetup {
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
  int32_t first_line_number = 0;
  json::DateTimeOffset fallback{};
};

// The ids of the events of `lines`, in order, projected through one
// context; `check(line, result)` returning false aborts.
template <typename LineCheck>
std::vector<json::Guid> ProjectFuzzLines(const ITranscriptProjection& projector, const ProjectionFuzzSetup& setup,
                                         const std::vector<std::string_view>& lines, LineCheck&& check) {
  auto context = projector.CreateContext(setup.session_id, setup.agent_id);
  std::vector<json::Guid> ids;
  int32_t number = setup.first_line_number;
  for (std::string_view line : lines) {
    auto result = projector.Project(line, number++, setup.fallback, *context);
    if (result->rejected() && (!result->events().empty() || result->rejected()->empty())) std::abort();
    for (const CanonicalEvent& event : result->events()) {
      if (event.event_type != CanonicalEventTypes::Of(event.payload)) std::abort();
      ids.push_back(event.event_id);
    }
    if (!check(line, *result)) std::abort();
  }
  return ids;
}

}  // namespace drav::fuzz
