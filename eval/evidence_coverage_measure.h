#pragma once

// How much of the held evidence scope a question's judge saw and what it
// left unread, under the coverage policy "coverage-v2": the sources it
// consulted, those it could not use, the certified citations the answer
// keeps, the omissions and a stop reason; for the retrieval route also the
// question's trace coverage, and the failure record of a judge that ran out
// of iterations. Pure functions over the scope, the question's ledger and
// its certified citations.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/wire/eval_assessment_records.h"
#include "eval/evidence_scope_client.h"
#include "eval/judge_ledger.h"

namespace drav {

class EvidenceCoverageMeasure {
 public:
  struct OutlinedTurn {
    std::string range_state;
    int64_t start_revision = 0;
    int64_t end_revision = 0;

    bool operator==(const OutlinedTurn&) const = default;
  };
  // (source id, turn index) to the turn as the last "list_turns" page of
  // that source outlined it.
  using OutlinedTurnMap = std::map<std::pair<std::string, int32_t>, OutlinedTurn>;

  static EvalEvidenceCoverage ForRetrieval(const EvidenceScopeState& scope, const JudgeLedger& ledger,
                                           std::span<const EvalEvidenceCitation> citations);
  static EvalEvidenceCoverage ForOneShot(const EvidenceScopeState& scope,
                                         std::span<const EvalEvidenceCitation> citations);
  // Fails ("invalid") when the ledger has no header. A negative maximum
  // counts as 0.
  static Result<EvalTraceCoverage> RetrievalTraceCoverage(const JudgeLedger& ledger, int32_t iterations_used,
                                                          int32_t iteration_cap);
  static EvalQuestionFailure IterationCap(std::string category, std::string question_id,
                                          const EvidenceScopeState& scope, const JudgeLedger& ledger,
                                          int32_t iteration_cap);

  static OutlinedTurnMap OutlinedTurns(const JudgeLedger& ledger);
  // Bodies some page listed that no "read_body" page returned.
  static std::set<std::string> UnopenedBodies(const JudgeLedger& ledger);
  static bool Covered(const JudgeLedger& ledger, const std::string& source_id, int64_t from, int64_t to);
  static std::vector<EvalEvidenceOmission> ScopeOmissions(const EvidenceScopeState& scope);
  static std::vector<std::string> Unavailable(const EvidenceScopeState& scope, const std::set<std::string>& refused);
};

}  // namespace drav
