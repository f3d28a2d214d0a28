/*
 * Supplies the stateless helpers around a judge's run: writing the complete ledger of a one-shot
 * judge, picking citations and obligations out of an answer, and turning a run's result into a
 * failure code and cause. Both answer readers go through AnswerRoot, so they accept the same
 * wrapping around the JSON object and treat anything else as absent, not as an error.
 */
#include "eval/evidence_question_steps.h"

#include <set>

#include "core/base/unicode_space.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/wire/eval_records.h"
#include "eval/judge_ledger_writer.h"

namespace drav {
namespace {

// The answer's root object, read as the verdict reader reads it.
std::optional<json::JsonElement> AnswerRoot(std::string_view raw) {
  // White space is trimmed before code fences are stripped, so a fenced answer with blank lines
  // around it still parses. A valid JSON array or string is rejected below just like broken JSON.
  Result<json::JsonElement> parsed = json::ParseElement(StripCodeFences(TrimWhiteSpace(raw)));
  if (!parsed || parsed->kind() != json::JsonElement::Kind::kObject) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// Folds neighbouring spans into ranges. For source a with revisions 3, 4, 5, 7 and then source b
// with 8, the result is a 3-5, a 7-7, b 8-8. Nothing is sorted, so out-of-order or repeated
// revisions start a new range.
std::vector<RevisionRun> EvidenceQuestionSteps::Runs(const std::vector<EvidenceTraceSpan>& detail) {
  std::vector<RevisionRun> runs;
  for (const EvidenceTraceSpan& span : detail) {
    if (!runs.empty() && runs.back().source_id == span.source_id && runs.back().to + 1 == span.revision) {
      runs.back().to = span.revision;
    } else {
      runs.push_back(RevisionRun{span.source_id, span.revision, span.revision});
    }
  }
  return runs;
}

Result<void> EvidenceQuestionSteps::WriteOneShotLedger(const std::string& path, const OneShotLedgerInput& input,
                                                       const EvidenceTraceResult& trace,
                                                       const EvidenceOrientation& orientation, const Clock& clock) {
  const JudgeLedgerHeader header{.eval_run_id = input.eval_run_id,
                                 .question_id = input.question_id,
                                 .scope_version = input.scope_version,
                                 .budgets = input.budgets,
                                 .soft_deadline = std::nullopt,
                                 .started_at = json::DateTimeOffset::FromSystemTime(clock.UtcNow())};
  Result<JudgeLedgerWriter> writer = JudgeLedgerWriter::Create(path, header);
  if (!writer) return writer.error();
  // The ledger's only page. Its handle "e" is also the prefix of the citation handles e0, e1 and
  // so on that are copied into it below.
  JudgeLedgerPage page;
  page.seq = 0;
  page.handle = "e";
  page.tool = "one_shot";
  page.args_json = "{}";
  page.text = trace.trace_json;
  page.revisions = Runs(trace.detail);
  page.turns = orientation.OutlineTurns();
  page.detail = trace.detail;
  // In the order the entries were numbered; the handles are distinct.
  for (size_t k = 0; k < trace.cites.size(); ++k) {
    // Lookup by number puts e2 before e10, which text order would reverse. The loop covers e0 up
    // to the entry count less one, so it relies on numbering from zero without gaps.
    const auto cite = trace.cites.find("e" + std::to_string(k));
    if (cite != trace.cites.end()) page.cites.entries().emplace_back(cite->first, cite->second);
  }
  Result<void> appended = writer->Append(page);
  if (appended) {
    // Written only after the page went in. It has no stop reason, so JudgeAsync finds neither a
    // moved scope nor a budget stop for a one-shot judge.
    appended = writer->Append(JudgeLedgerFooter{.tool_calls = 0,
                                                .delivered_bytes = page.Bytes(),
                                                .stop_reason = std::nullopt,
                                                .sources_refused = {},
                                                .ended_at = json::DateTimeOffset::FromSystemTime(clock.UtcNow())});
  }
  // Closes the ledger on success and on failure, before the judge starts.
  writer->Dispose();
  return appended;
}

std::vector<std::string> EvidenceQuestionSteps::ParseCitationTokens(std::string_view raw) {
  const std::optional<json::JsonElement> root = AnswerRoot(raw);
  if (!root) return {};
  std::vector<std::string> tokens;
  const std::optional<std::vector<std::string_view>> items = json::MemberViews(*root).Items("citations");
  if (!items) return tokens;
  // Items that are not strings are skipped: "e1", 5, "e2" yields e1 and e2. Repeated handles are
  // kept.
  for (std::string_view item : *items) {
    if (std::optional<std::string> token = json::MemberViews::StringOfValue(item)) tokens.push_back(std::move(*token));
  }
  return tokens;
}

std::optional<std::string> EvidenceQuestionSteps::ObligationsMember(std::string_view raw) {
  const std::optional<json::JsonElement> root = AnswerRoot(raw);
  if (!root) return std::nullopt;
  const std::optional<std::string_view> member = json::MemberViews(*root).Find("obligations");
  // An explicit null counts as absent, so it is not later taken for obligations that failed to
  // parse.
  if (!member || json::MemberViews::KindOfValue(*member) == json::JsonElement::Kind::kNull) return std::nullopt;
  // Copied because the view must not outlive the parsed root, which is destroyed on return.
  return std::string(*member);
}

std::map<std::string, std::vector<EvalEvidenceCitation>, std::less<>> EvidenceQuestionSteps::ObligationCitations(
    const std::vector<EvalQuestionAssessment>& assessments) {
  std::map<std::string, std::vector<EvalEvidenceCitation>, std::less<>> by_question;
  for (const EvalQuestionAssessment& assessment : assessments) {
    // Questions without obligations get no entry in the map. One with obligations does, even if
    // its list stays empty, and a citation used by several obligations appears once for each.
    if (!assessment.obligations || assessment.obligations->empty()) continue;
    std::vector<EvalEvidenceCitation>& citations = by_question[assessment.question_id];
    for (const EvalObligationResult& obligation : *assessment.obligations) {
      if (obligation.anchor) citations.push_back(*obligation.anchor);
      if (obligation.citations)
        citations.insert(citations.end(), obligation.citations->begin(), obligation.citations->end());
    }
  }
  return by_question;
}

std::optional<EvalEvidenceCoverage> EvidenceQuestionSteps::ReconcileEvidenceCoverage(
    const std::optional<std::string>& outcome, std::optional<EvalEvidenceCoverage> coverage) {
  // Complete coverage would contradict a verdict of insufficient evidence, so it is dropped.
  // Partial coverage stays, as does any coverage under another outcome.
  if (outcome == "insufficient_evidence" && coverage && coverage->IsComplete()) return std::nullopt;
  return coverage;
}

// The order decides when several conditions hold: a run out of turns whose output is also
// unparseable gives "iteration_cap", not "verdict_parse_failed", which JudgeAsync would let
// through. The returned views are of literals and stay valid.
std::string_view EvidenceQuestionSteps::FailureCode(const ClaudeCliOutcome& outcome) {
  if (outcome.failure == ClaudeCliFailure::kTimeout) return "judge_timeout";
  if (outcome.failure == ClaudeCliFailure::kSpendBudget) return "spend_budget";
  if (outcome.subtype == "error_max_turns") return "iteration_cap";
  if (outcome.failure == ClaudeCliFailure::kOutputUnparseable) return "verdict_parse_failed";
  return "chat_error";
}

std::string EvidenceQuestionSteps::JudgeCause(const ClaudeCliOutcome& outcome) {
  // The most specific text wins: the run's own cause, then the name of its failure, then the
  // general text for an unreadable verdict.
  if (outcome.cause) return "judge " + *outcome.cause;
  if (outcome.failure) return "judge failed: " + std::string(ClaudeCliFailureName(*outcome.failure));
  return std::string(kUnreadableVerdictCause);
}

}  // namespace drav
