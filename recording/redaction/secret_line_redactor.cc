#include "recording/redaction/secret_line_redactor.h"

#include "recording/redaction/secret_redactor.h"

namespace drav {

std::string SecretLineRedactor::Redact(std::string text) const {
  RedactionOutcome outcome = SecretRedactor::RedactLineWithOutcome(std::move(text));
  // A text that is not one JSON value (a shell command, a URL) keeps its
  // plain-text redaction.
  if (outcome.loss && *outcome.loss != RedactionLossReason::kMalformedInput) return std::string(kLostText);
  return std::move(outcome.line);
}

}  // namespace drav
