#pragma once

// The small steps of an evidence-route question that need no server: the
// ledger a one-shot question writes before its judge runs (the whole trace
// as one page "e"), reading the citations and the obligations member out of
// a judge's answer, which coverage an assessment keeps, the obligation
// citations the retrospective re-reads, and the failure code of a judge run.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/harness/headless_cli_run.h"
#include "core/wire/eval_assessment_records.h"
#include "eval/evidence_orientation.h"
#include "eval/evidence_run_records.h"
#include "eval/evidence_trace.h"
#include "eval/judge_ledger_records.h"

namespace drav {

// What a one-shot question's ledger says of its run.
struct OneShotLedgerInput {
  std::string eval_run_id;
  std::string question_id;
  std::string scope_version;
  EvidenceRunBudgets budgets;
};

class EvidenceQuestionSteps {
 public:
  // The contiguous revisions of one source, in trace order; a source that
  // comes back after another starts a new run.
  static std::vector<RevisionRun> Runs(const std::vector<EvidenceTraceSpan>& detail);
  // Writes header, the one page "e" and the footer to `path` (created new,
  // 0600); the file is closed on every path.
  static Result<void> WriteOneShotLedger(const std::string& path, const OneShotLedgerInput& input,
                                         const EvidenceTraceResult& trace, const EvidenceOrientation& orientation,
                                         const Clock& clock);

  // The string items of the answer's "citations" array, in order; none
  // without one or when the answer is no JSON.
  static std::vector<std::string> ParseCitationTokens(std::string_view raw);
  // The JSON text of the answer's "obligations" member when it is there and
  // not null.
  static std::optional<std::string> ObligationsMember(std::string_view raw);
  // Question id to the anchors and citations, obligation by obligation, of
  // each assessment that settled at least one.
  static std::map<std::string, std::vector<EvalEvidenceCitation>, std::less<>> ObligationCitations(
      const std::vector<EvalQuestionAssessment>& assessments);
  // None for an "insufficient_evidence" outcome over complete coverage, the
  // coverage otherwise.
  static std::optional<EvalEvidenceCoverage> ReconcileEvidenceCoverage(const std::optional<std::string>& outcome,
                                                                       std::optional<EvalEvidenceCoverage> coverage);
  // "judge_timeout", "spend_budget", "iteration_cap" (a run that ended on
  // its turn limit), "verdict_parse_failed" or "chat_error", in that order
  // of rules; only for an outcome that failed.
  static std::string_view FailureCode(const ClaudeCliOutcome& outcome);
  // What a question's reply says ended its judge without a verdict: "judge "
  // and the run's cause ("judge could not start: Argument list too long").
  // It may quote the judge's own output: redact it before it leaves.
  static std::string JudgeCause(const ClaudeCliOutcome& outcome);
  // The cause of a judge that answered, but not with a verdict.
  static constexpr std::string_view kUnreadableVerdictCause = "judge answered without a readable verdict";
};

}  // namespace drav
