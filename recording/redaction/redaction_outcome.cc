/*
 * Maps each loss reason to a string literal, so the returned view never dangles.
 */
#include "recording/redaction/redaction_outcome.h"

namespace drav {

std::string_view RedactionLossReasonWireName(RedactionLossReason reason) {
  switch (reason) {
    case RedactionLossReason::kInputLimit:
      return "input_limit";
    case RedactionLossReason::kMalformedInput:
      return "malformed_input";
    case RedactionLossReason::kRegexTimeout:
      return "regex_timeout";
    case RedactionLossReason::kRecordBudget:
      return "record_budget";
    case RedactionLossReason::kOutputLimit:
      return "output_limit";
  }
  // Reached only by a value that is no enumerator, such as 5 cast to the type.
  return "malformed_input";
}

}  // namespace drav
