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
  if (!document) {
    read.rejection =
        ProjectionResult::Reject(std::string(ProjectionResult::kNotJsonPrefix) + document.error().message);
    return read;
  }
  if (document->Root().kind() != JsonNode::Kind::kObject) {
    read.rejection = ProjectionResult::Reject(std::string(ProjectionResult::kNotAnObject));
    return read;
  }
  read.document.emplace(std::move(*document));
  return read;
}

}  // namespace drav
