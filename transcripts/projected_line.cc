#include "transcripts/projected_line.h"

#include <string>
#include <utility>

#include "core/base/unicode_space.h"

namespace drav {

ProjectedLine ProjectedLine::Read(std::string_view line) {
  ProjectedLine read;
  if (IsBlankText(line)) {
    read.rejection = ProjectionResult::Reject(std::string(ProjectionResult::kEmptyLine));
    return read;
  }
  auto document = JsonDocument::View(line);
  read.rejection = Rejection(line, document);
  if (!read.rejection) read.document.emplace(std::move(*document));
  return read;
}

std::shared_ptr<const ProjectionResult> ProjectedLine::Rejection(std::string_view line,
                                                                 const Result<JsonDocument>& document) {
  if (IsBlankText(line)) return ProjectionResult::Reject(std::string(ProjectionResult::kEmptyLine));
  if (!document) {
    return ProjectionResult::Reject(std::string(ProjectionResult::kNotJsonPrefix) + document.error().message);
  }
  if (document->Root().kind() != JsonNode::Kind::kObject) {
    return ProjectionResult::Reject(std::string(ProjectionResult::kNotAnObject));
  }
  return nullptr;
}

}  // namespace drav
