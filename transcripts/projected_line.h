#pragma once

// The first step every projector takes with a line: read it as a JSON object
// over its own text, or give the shared rejection (an empty line, a line
// that is no JSON, a value that is no object), so that each vendor's
// projector words these the same way.

#include <memory>
#include <optional>
#include <string_view>

#include "transcripts/canonical_event.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

struct ProjectedLine {
  // Set when the line is a JSON object; a view that the line outlives.
  std::optional<JsonDocument> document;
  // Set otherwise: the rejection to return for the line.
  std::shared_ptr<const ProjectionResult> rejection;

  static ProjectedLine Read(std::string_view line);
  // The same check of a document already read from `line`: the rejection,
  // or none when it is an object to project.
  static std::shared_ptr<const ProjectionResult> Rejection(std::string_view line, const Result<JsonDocument>& document);
};

}  // namespace drav
