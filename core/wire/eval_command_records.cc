/*
 * Builds the daemon's replies to the prepare, question and finalize commands as plain values, with
 * no state kept between calls. Failures known in advance arrive as an enum value and unexpected
 * ones as an exception; both end in one of three small helpers that fill only the error text, so
 * success keeps its default of false. Successful prepares fill a different set of fields for each
 * route. A finished question is turned into a verdict first, and its reply succeeds only if that
 * conversion yields one.
 */
#include "core/wire/eval_command_records.h"

#include <typeinfo>

#include "core/base/type_name.h"

namespace drav {
namespace {

PrepareResult PrepareError(std::string error) {
  PrepareResult result;
  result.error = std::move(error);
  return result;
}

QuestionResult QuestionError(std::string error) {
  QuestionResult result;
  result.error = std::move(error);
  return result;
}

FinalizeResult FinalizeError(std::string error) {
  FinalizeResult result;
  result.error = std::move(error);
  return result;
}

}  // namespace

// The parameter is a reference to a polymorphic class, so typeid yields the thrown object's own
// type, not std::exception. Passing the exception by value would slice it and lose both that type
// and its message.
std::string UnexpectedEvalErrorText(const std::exception& error) {
  return TypeName(typeid(error)) + ": " + error.what();
}

// The chain flag wins over the offer: with chain true the answer is false even when the catalog
// offers the route.
bool UsesEvidenceRoute(const EvalCatalogDto& catalog, const PrepareEvalCommand& command) {
  return catalog.OffersEvidenceRoute() && !command.chain;
}

PrepareResult PrepareFailed(PrepareEvalFailure why) {
  switch (why) {
    case PrepareEvalFailure::kNoHandler:
      return PrepareError("no handler");
    case PrepareEvalFailure::kRenaming:
      return PrepareError("daemon is being renamed");
    case PrepareEvalFailure::kCatalogLoadFailed:
      return PrepareError("catalog load failed");
    case PrepareEvalFailure::kEvidenceScopeFailed:
      return PrepareError("evidence scope preparation failed");
    case PrepareEvalFailure::kEvidenceBudgetExceeded:
      return PrepareError("evidence prepare exceeded its budget");
    case PrepareEvalFailure::kContextLoadFailed:
      // Leaves the switch for the shared return below, which also answers a value outside the
      // enumerators, so the function returns a reply on every path.
      break;
  }
  return PrepareError("context load failed");
}

PrepareResult PrepareFailed(const std::exception& unexpected) {
  return PrepareError(UnexpectedEvalErrorText(unexpected));
}

// The evidence fields stay null and are therefore omitted from the JSON, while the route is
// written as "legacy".
PrepareResult LegacyPrepared(const EvalContextResult& context, int32_t trace_chars) {
  PrepareResult result;
  result.success = true;
  result.canonical_session_id = context.session_id;
  result.trace_entries = static_cast<int32_t>(context.trace.size());
  result.trace_chars = trace_chars;
  result.tool_results_total = context.compaction.tool_results_total;
  result.tool_results_truncated = context.compaction.tool_results_truncated;
  result.bytes_saved = context.compaction.bytes_saved;
  result.route = std::string(kEvalRouteLegacy);
  return result;
}

// The tool result counters and bytes_saved keep their zeros, since nothing in the scope supplies
// them. The scope's root session becomes the canonical session id.
PrepareResult EvidencePrepared(const EvidenceScopeFacts& scope, bool retrieval, int32_t trace_entries,
                               int32_t trace_chars) {
  PrepareResult result;
  result.success = true;
  result.canonical_session_id = scope.root_session_id;
  result.trace_entries = trace_entries;
  result.trace_chars = trace_chars;
  result.evidence_scope_version = scope.scope_version;
  result.route = std::string(retrieval ? kEvalRouteEvidenceRetrieval : kEvalRouteEvidenceOneShot);
  result.source_count = scope.source_count;
  result.expires_at = scope.expires_at;
  return result;
}

// A null outcome also compares unequal to the assessed one and gives no verdict. An assessed
// question without a score gets 0, and one without a verdict word gets an empty string, so a
// reader can't tell a missing score from a real 0.
std::optional<EvalQuestionVerdict> VerdictFromAssessment(const EvalQuestionAssessment& assessment) {
  if (assessment.outcome != kAssessedOutcome) return std::nullopt;
  return EvalQuestionVerdict{.category = assessment.category,
                             .question_id = assessment.question_id,
                             .score = assessment.score.value_or(0),
                             .verdict = assessment.verdict.value_or(""),
                             .finding = assessment.finding,
                             .evidence = assessment.evidence,
                             .recommendation = assessment.recommendation,
                             .tools_used = assessment.tools_used,
                             .prompt_version = assessment.prompt_version};
}

std::string NotAssessedReason(std::string_view outcome) {
  return "question not assessed: " + std::string(outcome);
}

// Every value except kNoHandler gets the cache text, so a new enumerator needs its own branch
// here.
QuestionResult RunQuestionFailed(RunQuestionFailure why) {
  if (why == RunQuestionFailure::kNoHandler) return QuestionError("no handler");
  return QuestionError("context not cached (prepare missing or expired)");
}

QuestionResult RunQuestionFailed(const std::exception& unexpected) {
  return QuestionError(UnexpectedEvalErrorText(unexpected));
}

QuestionResult QuestionNotInReconciledCatalog(std::string_view question_id) {
  return QuestionError("question '" + std::string(question_id) + "' not in reconciled catalog");
}

// The failure code counts only when there is no assessment; without either, the error is "verdict
// null". An assessment with outcome "skipped" gives "question not assessed: skipped", and a null
// outcome leaves nothing after the colon. The token counts stay 0 in each case.
QuestionResult QuestionAnswered(const std::optional<EvalQuestionAssessment>& assessment,
                                const std::optional<std::string>& failure_code) {
  if (!assessment) return QuestionError(failure_code.value_or("verdict null"));
  auto verdict = VerdictFromAssessment(*assessment);
  if (!verdict) return QuestionError(NotAssessedReason(assessment->outcome.value_or("")));
  QuestionResult result;
  result.success = true;
  result.verdict = std::move(verdict);
  return result;
}

FinalizeResult FinalizeFailed(FinalizeEvalFailure why) {
  switch (why) {
    case FinalizeEvalFailure::kNoHandler:
      return FinalizeError("no handler");
    case FinalizeEvalFailure::kContextNotCached:
      return FinalizeError("context not cached");
    case FinalizeEvalFailure::kBudgetExceeded:
      return FinalizeError("the finalize phase exceeded its budget");
    case FinalizeEvalFailure::kCancelledOrReplaced:
      return FinalizeError("the eval run was cancelled or replaced");
    case FinalizeEvalFailure::kFinalizeFailed:
      break;
  }
  return FinalizeError("finalize failed");
}

FinalizeResult FinalizeFailed(const std::exception& unexpected) {
  return FinalizeError(UnexpectedEvalErrorText(unexpected));
}

// Success stays false although the result was stored, because the run itself failed.
FinalizeResult FailedRunPersisted(std::string_view summary) {
  return FinalizeError("the failed run was persisted: " + std::string(summary));
}

// The error and the aggregate stay null.
FinalizeResult FinalizeSucceeded() { return FinalizeResult{.success = true}; }

}  // namespace drav
