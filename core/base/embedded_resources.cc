#include "core/base/embedded_resources.h"

#include "drav/embedded_resources.h"

namespace drav {

Result<std::string> EmbeddedResources::Load(std::string_view name) {
  if (name == "prompt-review.txt") {
    return std::string(reinterpret_cast<const char*>(embedded::kPromptReview), sizeof(embedded::kPromptReview));
  }
  if (name == "prompt-eval-question-tools.txt") {
    return std::string(reinterpret_cast<const char*>(embedded::kPromptEvalQuestionTools),
                       sizeof(embedded::kPromptEvalQuestionTools));
  }
  return Error::Make(ErrorReason::kNotFound, "embedded resource '" + std::string(name) + "' is missing");
}

}  // namespace drav
