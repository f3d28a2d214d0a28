#pragma once

// The words and the identifier of an obligation that a reporting question
// settles.

#include <string>
#include <string_view>

#include "core/eval/eval_vocabularies.h"

namespace drav {

inline constexpr std::string_view kEvalObligationOriginWords[] = {"plan", "request", "scope_change"};
inline constexpr std::string_view kEvalObligationStatusWords[] = {"verified", "claimed", "not_done", "dropped",
                                                                  "unverified"};

struct EvalObligationContract {
  static constexpr EvalWordSet kOrigins{kEvalObligationOriginWords, 3};
  static constexpr EvalWordSet kStatuses{kEvalObligationStatusWords, 5};
};

class EvalObligationRules {
 public:
  // Every status but "unverified": the judge reached a decision, which needs
  // a citation besides the anchor.
  static bool IsDecisive(std::string_view status);
  // "ob:" and the first 8 bytes, in lower-case hexadecimal, of the SHA-256 of
  // the anchor's ref, a line feed and the title with its white space
  // collapsed: the same anchor and title, up to spacing, give the same id.
  static std::string DeriveId(std::string_view anchor_ref, std::string_view title);
};

}  // namespace drav
