#pragma once

// The words the evaluation contracts accept: a question's outcomes, why
// evidence reading stopped and what kind of evidence was left unread. Each
// newer coverage policy admits a superset of the older one's words, so the
// sets are prefixes of one ordered list. Words compare exactly, case
// included.

#include <cstddef>
#include <string_view>

namespace drav {

class EvalWordSet {
 public:
  constexpr EvalWordSet(const std::string_view* words, size_t count) : words_(words), count_(count) {}

  bool Contains(std::string_view word) const {
    for (size_t i = 0; i < count_; ++i) {
      if (words_[i] == word) return true;
    }
    return false;
  }
  size_t size() const { return count_; }

 private:
  const std::string_view* words_;
  size_t count_;
};

inline constexpr std::string_view kEvalOutcomeWords[] = {"assessed", "insufficient_evidence", "not_applicable"};

inline constexpr std::string_view kEvalStopReasonWords[] = {"byte_budget",  "iteration_cap",  "tool_call_budget",
                                                            "time_budget",  "judge_stopped",  // coverage-v1
                                                            "token_budget", "no_tool_calling"};

inline constexpr std::string_view kEvalOmissionKindWords[] = {
    "turn_index_elided",    "turns_not_fetched",       "tool_result_truncated",     "field_elided",
    "entries_elided",       "plan_artifact_truncated", "plan_artifact_unavailable", "plan_artifact_dropped",
    "trace_tail_trimmed",  // coverage-v1
    "scope_incomplete",     "sources_not_consulted",   "pages_not_fetched",
    "bodies_not_fetched",  // coverage-v2
    "chunks_not_extracted", "records_not_delivered"};

struct EvalOutcomes {
  static constexpr EvalWordSet kKnown{kEvalOutcomeWords, 3};
};

struct EvalStopReasons {
  static constexpr EvalWordSet kCoverageV1{kEvalStopReasonWords, 5};
  static constexpr EvalWordSet kKnown{kEvalStopReasonWords, 7};
  // "coverage-v1" keeps the first words; every other policy takes them all.
  static EvalWordSet ForPolicy(std::string_view policy_version) {
    return policy_version == "coverage-v1" ? kCoverageV1 : kKnown;
  }
};

struct EvalOmissionKinds {
  static constexpr EvalWordSet kCoverageV1{kEvalOmissionKindWords, 9};
  static constexpr EvalWordSet kCoverageV2{kEvalOmissionKindWords, 13};
  static constexpr EvalWordSet kCoverageV3{kEvalOmissionKindWords, 15};
  // "coverage-v1" and "coverage-v2" their own kinds; any other policy the
  // third set.
  static EvalWordSet ForPolicy(std::string_view policy_version) {
    if (policy_version == "coverage-v1") return kCoverageV1;
    if (policy_version == "coverage-v2") return kCoverageV2;
    return kCoverageV3;
  }
};

}  // namespace drav
