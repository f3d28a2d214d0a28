/*
 * Names the statuses that count as a decision and derives an obligation's id from its content
 * alone.
 */
#include "core/eval/eval_obligation_rules.h"

#include "core/base/sha256_hex.h"
#include "core/base/text_rewrite.h"

namespace drav {

bool EvalObligationRules::IsDecisive(std::string_view status) {
  return status == "verified" || status == "claimed" || status == "not_done" || status == "dropped";
}

std::string EvalObligationRules::DeriveId(std::string_view anchor_ref, std::string_view title) {
  std::string text(anchor_ref);
  // The line feed keeps "ab" with "c" apart from "a" with "bc".
  text.push_back('\n');
  text += CollapseWhiteSpace(title);
  return "ob:" + Sha256Hex(text).substr(0, 16);
}

}  // namespace drav
