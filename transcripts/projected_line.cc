#include "transcripts/projected_line.h"

#include <string>
#include <utility>

#include "core/base/unicode_space.h"

namespace drav {

ProjectedLine ProjectedLine::Read(std::string_view line) {
  ProjectedLine read;
  // A blank line is no JSON either, so the reading comes first: the line's
  // text is fetched once, by the reader, which asks for its first KiB ahead,
  // rather than waited for byte by byte by a blank check.
  auto document = JsonDocument::View(line);
  read.rejection = Rejection(line, document);
  if (!read.rejection) read.document.emplace(std::move(*document));
  return read;
}

std::shared_ptr<const ProjectionResult> ProjectedLine::Rejection(std::string_view line,
                                                                 const Result<JsonDocument>& document) {
  if (!document) {
    // A JSON text is never blank: only a line that failed to read can be.
    if (IsBlankText(line)) return ProjectionResult::Reject(std::string(ProjectionResult::kEmptyLine));
    return ProjectionResult::Reject(std::string(ProjectionResult::kNotJsonPrefix) + document.error().message);
  }
  if (document->Root().kind() != JsonNode::Kind::kObject) {
    return ProjectionResult::Reject(std::string(ProjectionResult::kNotAnObject));
  }
  return nullptr;
}

}  // namespace drav
