/*
 * Checks the records of a judged question for consistency and returns the first fault as text, or
 * nullopt when none is found. The Validate overload for EvalQuestionAssessment ties the checks
 * together: basic fields and score first, then the trace and evidence records on their own, then
 * strategy, obligations and decision, and finally how the two coverage records agree with each
 * other and the outcome. The order decides which fault is reported, and later checks rely on what
 * earlier ones have established. Nothing here changes its input or keeps state between calls.
 */
#include "eval/eval_contracts.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "core/base/unicode_space.h"
#include "core/base/utf16_length.h"
#include "eval/eval_obligations.h"
#include "eval/evidence_ref_text.h"

namespace drav {
namespace {

constexpr size_t kContractMaxSourceListEntries = 2000;
constexpr size_t kContractMaxCoverageCitations = 200;
constexpr size_t kContractMaxCoverageOmissions = 200;
// The limits use different measures: names ending in Units count UTF-16 units, while those ending
// in Bytes count the string's bytes. In UTF-8 an "é" is one unit but two bytes, so the two are not
// interchangeable.
constexpr size_t kContractMaxPolicyVersionUnits = 64;
constexpr size_t kContractMaxOmissionDetailUnits = 500;
constexpr size_t kContractMaxObligations = 50;
constexpr size_t kContractMaxObligationCitations = 4;
constexpr size_t kContractMaxObligationTextBytes = 256;
constexpr size_t kContractMaxStrategyChars = 64;

// Lets a missing list be walked like an empty one without copying. The result refers either to the
// caller's own vector or to a static empty one, so the optional passed in must outlive it.
template <class T>
const std::vector<T>& ContractListOrEmpty(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> empty;
  return list ? *list : empty;
}

bool IsContractEvidenceRef(std::string_view text) { return EvidenceRefText::TryParse(text).has_value(); }

// Begins with a space because it is appended straight to a finished fault message.
std::string ForQuestion(std::string_view question_id) { return " for '" + std::string(question_id) + "'"; }

std::optional<std::string> ValidateOneShotTrace(const EvalTraceCoverage& t) {
  // These tests ask whether each field is present, not what it holds, so trace_trimmed = false
  // satisfies them. They must come first because the range checks below dereference the fields.
  if (!t.trace_trimmed || !t.trace_chars || !t.trace_total_chars || !t.trace_limit_chars) {
    return "one_shot requires all one_shot fields";
  }
  if (t.budget_tripped || t.delivered_bytes || t.budget_bytes || t.turns_fetched || t.turns_total ||
      t.iterations_used || t.max_iterations) {
    return "one_shot must not carry turn_navigating fields";
  }
  if (t.tool_calls || t.max_tool_calls) return "tool_calls and max_tool_calls belong to evidence_retrieval";
  if (EvalContract::HasExtractFields(t)) return "the evidence_extract fields belong to evidence_extract";
  if (*t.trace_chars < 0) return "trace_chars must be non-negative";
  if (*t.trace_total_chars < 0) return "trace_total_chars must be non-negative";
  // A limit of zero is refused, while the two character counts above may be zero for an empty
  // trace.
  if (*t.trace_limit_chars <= 0) return "trace_limit_chars must be positive";
  return std::nullopt;
}

// Expects the budget, iteration and tool call fields together and refuses those of the other
// modes. The turn counters are refused as well, although they sit beside the budget in the same
// record.
std::optional<std::string> ValidateRetrievalTrace(const EvalTraceCoverage& t) {
  if (!t.budget_tripped || !t.delivered_bytes || !t.budget_bytes || !t.iterations_used || !t.max_iterations ||
      !t.tool_calls || !t.max_tool_calls) {
    return "evidence_retrieval requires budget_tripped, delivered_bytes, budget_bytes, iterations_used, "
           "max_iterations, tool_calls and max_tool_calls";
  }
  if (t.turns_fetched || t.turns_total || t.trace_trimmed || t.trace_chars || t.trace_total_chars ||
      t.trace_limit_chars) {
    return "evidence_retrieval must not carry one_shot or turns fields";
  }
  // The upper bound also catches a negative budget: with budget_bytes = -1, a delivered count of 0
  // is already too large. The two checks below work the same way for their maximums.
  if (*t.delivered_bytes < 0 || *t.delivered_bytes > *t.budget_bytes) return "delivered_bytes out of range";
  if (*t.iterations_used < 0 || *t.iterations_used > *t.max_iterations) return "iterations_used out of range";
  if (*t.tool_calls < 0 || *t.tool_calls > *t.max_tool_calls) return "tool_calls out of range";
  if (EvalContract::HasExtractFields(t)) return "the evidence_extract fields belong to evidence_extract";
  return std::nullopt;
}

// Four counters are required. The slice pair, prescreen_candidates and evidence_incomplete may be
// absent, and evidence_incomplete is not judged here because its value has to be compared with the
// evidence record, which CoverageFault does.
std::optional<std::string> ValidateExtractTrace(const EvalTraceCoverage& t) {
  if (!t.chunk_count || !t.chunks_extracted || !t.records_total || !t.records_delivered) {
    return "evidence_extract requires chunk_count, chunks_extracted, records_total and records_delivered";
  }
  if (t.budget_tripped || t.delivered_bytes || t.budget_bytes || t.turns_fetched || t.turns_total ||
      t.iterations_used || t.max_iterations || t.tool_calls || t.max_tool_calls || t.trace_trimmed || t.trace_chars ||
      t.trace_total_chars || t.trace_limit_chars) {
    return "evidence_extract must not carry the fields of another mode";
  }
  if (*t.chunk_count < 0 || *t.chunks_extracted < 0 || *t.chunks_extracted > *t.chunk_count) {
    return "chunks_extracted out of range";
  }
  if (*t.records_total < 0 || *t.records_delivered < 0 || *t.records_delivered > *t.records_total) {
    return "records_delivered out of range";
  }
  // An unsliced judgement leaves slice_count out, so a count of 1 is refused rather than read as
  // unsliced.
  if (t.slice_count && *t.slice_count < 2) return "slice_count must be null or at least 2";
  // The pairing has to be settled before the next check, which dereferences slice_count whenever
  // slices_judged is set. With slice_count = 3, slices_judged may be 0 to 3.
  if (t.slice_count.has_value() != t.slices_judged.has_value()) {
    return "slice_count and slices_judged must be set together";
  }
  if (t.slices_judged && (*t.slices_judged < 0 || *t.slices_judged > *t.slice_count)) {
    return "slices_judged out of range";
  }
  if (t.prescreen_candidates && *t.prescreen_candidates < 0) return "prescreen_candidates must be non-negative";
  return std::nullopt;
}

// `at` is the entry's position, such as "obligations[2]", and starts each message. `seen_ids` is
// shared by the calls for one assessment, so that duplicates are found across entries; an id is
// added only after the entry has passed its other checks.
std::optional<std::string> ValidateObligation(const EvalObligationResult& o, const std::string& at,
                                              std::unordered_set<std::string>& seen_ids) {
  if (IsBlankText(o.title)) return at + ".title must be non-empty";
  if (o.title.size() > kContractMaxObligationTextBytes) {
    return at + ".title exceeds " + std::to_string(kContractMaxObligationTextBytes) + " bytes";
  }
  if (o.note && o.note->size() > kContractMaxObligationTextBytes) {
    return at + ".note exceeds " + std::to_string(kContractMaxObligationTextBytes) + " bytes";
  }
  if (!EvalObligationContract::IsOrigin(o.origin)) return at + ".origin '" + o.origin + "' is unknown";
  if (!EvalObligationContract::IsStatus(o.status)) return at + ".status '" + o.status + "' is unknown";
  if (!o.anchor || !IsContractEvidenceRef(o.anchor->ref)) return at + ".anchor.ref is not an evidence ref";
  // The digest is mandatory for anchors and obligation citations, since IsDigest refuses a missing
  // value. Citations in a coverage record may omit theirs.
  if (!EvalContract::IsDigest(o.anchor->digest)) return at + ".anchor.digest must be 64 lower-case hex characters";
  if (!o.citations) return at + ".citations must be an array";
  if (o.citations->size() > kContractMaxObligationCitations) {
    return at + ".citations exceeds " + std::to_string(kContractMaxObligationCitations);
  }
  for (const EvalEvidenceCitation& citation : *o.citations) {
    if (!IsContractEvidenceRef(citation.ref)) return at + ".citations holds a value that is not an evidence ref";
    if (!EvalContract::IsDigest(citation.digest)) return at + ".citations digest must be 64 lower-case hex characters";
    // Keeping the anchor out of the citations is what lets the check below treat a non-empty list
    // as support beyond the anchor.
    if (citation.ref == o.anchor->ref) return at + ".citations repeats the anchor";
  }
  if (EvalObligationRules::IsDecisive(o.status) && o.citations->empty()) {
    return at + " is " + o.status + " and needs at least one citation besides its anchor";
  }
  // The id is recomputed from the anchor ref and the title, so a producer that alters either one
  // must derive the id again. The status, note and citations do not enter into it.
  if (o.id != EvalObligationRules::DeriveId(o.anchor->ref, o.title)) {
    return at + ".id does not match its anchor and title";
  }
  if (!seen_ids.insert(o.id).second) return at + ".id is a duplicate";
  return std::nullopt;
}

}  // namespace

// Compares plain character ranges, so upper-case letters, spaces and non-ASCII bytes are refused
// whatever the locale. Because what passes is ASCII, the size in bytes is also the number of
// characters.
bool EvalContract::IsStrategyForm(std::string_view value) {
  if (value.empty() || value.size() > kContractMaxStrategyChars) return false;
  for (const char c : value) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// A missing value is not a digest. Callers that allow an absent digest must test for presence
// first, as the coverage citations do.
bool EvalContract::IsDigest(const std::optional<std::string>& value) {
  if (!value || value->size() != 64) return false;
  for (const char c : *value) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Presence is what counts: evidence_incomplete = false still marks the record as carrying extract
// fields. The one_shot and evidence_retrieval checks use this, so a new extract field must be
// added here to be refused in those modes.
bool EvalContract::HasExtractFields(const EvalTraceCoverage& t) {
  return t.chunk_count || t.chunks_extracted || t.records_total || t.records_delivered || t.slice_count ||
         t.slices_judged || t.prescreen_candidates || t.evidence_incomplete;
}

// The mode picks which set of fields is required and which is forbidden. The match is exact, so a
// different case or an empty mode is reported as unknown.
std::optional<std::string> EvalContract::Validate(const EvalTraceCoverage& trace) {
  if (trace.mode == "one_shot") return ValidateOneShotTrace(trace);
  if (trace.mode == "evidence_retrieval") return ValidateRetrievalTrace(trace);
  if (trace.mode == "evidence_extract") return ValidateExtractTrace(trace);
  return "unknown mode '" + trace.mode + "'";
}

std::optional<std::string> EvalContract::Validate(const EvalEvidenceCoverage& coverage) {
  if (IsBlankText(coverage.policy_version) || Utf16Length(coverage.policy_version) > kContractMaxPolicyVersionUnits) {
    return "policy_version must be non-empty and at most 64 characters";
  }
  // The permitted words depend on the record's own policy_version, so both sets are looked up
  // before any stop reason or omission kind is judged.
  const EvalWordSet kinds = EvalOmissionKinds::ForPolicy(coverage.policy_version);
  const EvalWordSet stop_reasons = EvalStopReasons::ForPolicy(coverage.policy_version);
  if (coverage.stop_reason && !stop_reasons.Contains(*coverage.stop_reason)) {
    return "stop_reason '" + *coverage.stop_reason + "' is unknown";
  }
  const std::vector<std::string>& consulted = ContractListOrEmpty(coverage.sources_consulted);
  const std::vector<std::string>& unavailable = ContractListOrEmpty(coverage.sources_unavailable);
  const std::vector<EvalEvidenceCitation>& citations = ContractListOrEmpty(coverage.citations);
  const std::vector<EvalEvidenceOmission>& omissions = ContractListOrEmpty(coverage.omissions);
  // The list sizes are checked ahead of the loops below, which limits how many entries get parsed.
  if (consulted.size() > kContractMaxSourceListEntries || unavailable.size() > kContractMaxSourceListEntries) {
    return "a source list exceeds " + std::to_string(kContractMaxSourceListEntries);
  }
  if (citations.size() > kContractMaxCoverageCitations)
    return "citations exceeds " + std::to_string(kContractMaxCoverageCitations);
  if (omissions.size() > kContractMaxCoverageOmissions)
    return "omissions exceeds " + std::to_string(kContractMaxCoverageOmissions);
  for (const auto* list : {&consulted, &unavailable}) {
    for (const std::string& source : *list) {
      if (!EvidenceRefText::TryDecodeSource(source)) return "'" + source + "' is not a source id";
    }
  }
  for (size_t i = 0; i < citations.size(); ++i) {
    const std::string at = "citations[" + std::to_string(i) + "]";
    if (!IsContractEvidenceRef(citations[i].ref)) return at + ".ref is not an evidence ref";
    // The digest is optional here, but one that is given must be well formed.
    if (citations[i].digest && !IsDigest(citations[i].digest))
      return at + ".digest must be 64 lower-case hex characters";
  }
  for (size_t i = 0; i < omissions.size(); ++i) {
    const EvalEvidenceOmission& omission = omissions[i];
    const std::string at = "omissions[" + std::to_string(i) + "]";
    if (!kinds.Contains(omission.kind)) return at + ".kind '" + omission.kind + "' is unknown";
    // An omission of unknown size leaves count out; zero is refused because it would record that
    // nothing was omitted.
    if (omission.count && *omission.count <= 0) return at + ".count must be at least 1";
    if (omission.ref && !IsContractEvidenceRef(*omission.ref)) return at + ".ref is not an evidence ref";
    if (omission.detail && Utf16Length(*omission.detail) > kContractMaxOmissionDetailUnits) {
      return at + ".detail exceeds " + std::to_string(kContractMaxOmissionDetailUnits) + " characters";
    }
  }
  return std::nullopt;
}

// Strategy and version are either both absent or both well formed. The messages already name the
// question, so the caller returns them as they are; the faults from ValidateObligations and
// ValidateDecision do not, and the caller appends it there.
std::optional<std::string> EvalContract::ValidateStrategy(const EvalQuestionAssessment& a) {
  if (a.strategy.has_value() != a.strategy_version.has_value()) {
    return "strategy and strategy_version must be set together" + ForQuestion(a.question_id);
  }
  if (a.strategy && !IsStrategyForm(*a.strategy)) {
    return "strategy must be 1-64 characters of a-z 0-9 _ -" + ForQuestion(a.question_id);
  }
  if (a.strategy_version && !IsStrategyForm(*a.strategy_version)) {
    return "strategy_version must be 1-64 characters of a-z 0-9 _ -" + ForQuestion(a.question_id);
  }
  return std::nullopt;
}

// Checks a question that was decided by the prescreen. Without decided_by there is nothing to
// check except that no rules version was left behind. With it, the record must show complete
// coverage-v3 evidence, zero candidates and no slices.
std::optional<std::string> EvalContract::ValidateDecision(const EvalQuestionAssessment& a, std::string_view outcome) {
  constexpr std::string_view kTogether = "decided_by and prescreen_rules_version must be set together";
  if (!a.decided_by) {
    if (a.prescreen_rules_version) return std::string(kTogether);
    return std::nullopt;
  }
  if (!a.prescreen_rules_version) return std::string(kTogether);
  if (*a.decided_by != "prescreen") return "decided_by '" + *a.decided_by + "' is unknown";
  if (*a.prescreen_rules_version <= 0) return "prescreen_rules_version must be at least 1";
  if (!a.evidence_coverage || a.evidence_coverage->policy_version != "coverage-v3") {
    return "decided_by requires a coverage-v3 record";
  }
  // Comparing an empty optional with 0 using != gives true, so a missing prescreen_candidates is
  // refused along with a non-zero one.
  if (!a.trace_coverage || a.trace_coverage->prescreen_candidates != 0) {
    return "decided_by requires trace_coverage.prescreen_candidates = 0";
  }
  if (a.trace_coverage->slice_count || a.trace_coverage->slices_judged) {
    return "decided_by cannot sit beside a sliced judgement";
  }
  if (!a.evidence_coverage->IsComplete()) return "decided_by requires complete evidence_coverage";
  // An assessed score of 5 passes and a 4 does not. A missing score also fails, because an empty
  // optional never equals 5.
  if ((outcome == kAssessedOutcome && a.score == 5) || outcome == "not_applicable") return std::nullopt;
  return "decided_by admits only an assessed pass at the top score or not_applicable";
}

// A missing list is accepted, but an empty one is not, so "no obligations" has a single form. The
// entries are checked in order and the first fault ends the walk.
std::optional<std::string> EvalContract::ValidateObligations(const EvalQuestionAssessment& a,
                                                             std::string_view outcome) {
  if (!a.obligations) return std::nullopt;
  const std::vector<EvalObligationResult>& obligations = *a.obligations;
  if (obligations.empty()) return "obligations must be omitted rather than empty";
  if (obligations.size() > kContractMaxObligations)
    return "obligations exceeds " + std::to_string(kContractMaxObligations);
  if (outcome == "not_applicable") return "obligations cannot accompany outcome not_applicable";
  std::unordered_set<std::string> seen_ids;
  bool any_decisive = false;
  for (size_t i = 0; i < obligations.size(); ++i) {
    if (auto fault = ValidateObligation(obligations[i], "obligations[" + std::to_string(i) + "]", seen_ids)) {
      return fault;
    }
    any_decisive = any_decisive || EvalObligationRules::IsDecisive(obligations[i].status);
  }
  // Other outcomes, such as insufficient_evidence, may carry obligations of which none is
  // decisive.
  if (outcome == kAssessedOutcome && !any_decisive) {
    return "an assessed outcome with obligations needs at least one decisive status";
  }
  return std::nullopt;
}

namespace {

// A score and verdict that do not fit the outcome.
std::optional<std::string> ScoreFault(const EvalQuestionAssessment& a, const std::string& outcome) {
  const std::string& qid = a.question_id;
  if (outcome == kAssessedOutcome) {
    if (!a.score || *a.score < 1 || *a.score > 5) return "score must be 1..5 when assessed" + ForQuestion(qid);
    // The range check above ensures VerdictForScore is given 1 to 5. In the message a missing
    // verdict appears as ''.
    if (a.verdict != VerdictForScore(*a.score)) {
      return "verdict '" + a.verdict.value_or("") + "' does not match score " + std::to_string(*a.score) +
             ForQuestion(qid);
    }
  } else {
    if (a.score) return "score must be null when outcome is " + outcome + ForQuestion(qid);
    if (a.verdict) return "verdict must be null when outcome is " + outcome + ForQuestion(qid);
  }
  return std::nullopt;
}

// Trace and evidence coverage records that do not agree with each other or
// with the outcome.
std::optional<std::string> CoverageFault(const EvalQuestionAssessment& a, const std::string& outcome) {
  const std::string& qid = a.question_id;
  const std::optional<EvalTraceCoverage>& trace = a.trace_coverage;
  const std::optional<EvalEvidenceCoverage>& evidence = a.evidence_coverage;
  const bool extract_trace = trace && trace->mode == "evidence_extract";
  const bool third_version = evidence && evidence->policy_version == "coverage-v3";
  // Together with the next check this ties the two records both ways: an evidence_extract trace
  // without evidence fails here, and a coverage-v3 record beside a one_shot trace, or beside no
  // trace, fails below.
  if (extract_trace && !third_version) {
    return "trace_coverage.mode evidence_extract requires a coverage-v3 record" + ForQuestion(qid);
  }
  if (third_version && !extract_trace) {
    return "a coverage-v3 record belongs to trace_coverage.mode evidence_extract" + ForQuestion(qid);
  }
  if (!evidence) return std::nullopt;
  const bool complete = evidence->IsComplete();
  // A coverage-v3 record is exempt, so complete evidence may still end in insufficient_evidence
  // there.
  if (outcome == "insufficient_evidence" && complete && !third_version) {
    return "evidence_coverage cannot be complete when outcome is insufficient_evidence" + ForQuestion(qid);
  }
  // The two flags are opposites, so equal values are the contradiction: evidence_incomplete = true
  // beside complete evidence fails, as does false beside incomplete evidence.
  if (trace && trace->evidence_incomplete && *trace->evidence_incomplete == complete) {
    return "trace_coverage.evidence_incomplete must equal !evidence_coverage.IsComplete" + ForQuestion(qid);
  }
  if (!trace) return std::nullopt;
  if (trace->mode == "evidence_retrieval") {
    if (evidence->policy_version == "coverage-v1") {
      return "trace_coverage.mode evidence_retrieval cannot sit beside a coverage-v1 record" + ForQuestion(qid);
    }
    // A tripped budget must show up in the evidence record too. A missing stop reason or
    // "judge_stopped" would say that the judge ended by itself.
    if (trace->budget_tripped == true && (!evidence->stop_reason || *evidence->stop_reason == "judge_stopped")) {
      return "trace_coverage.budget_tripped requires a budget stop_reason" + ForQuestion(qid);
    }
  }
  // Text cut from the trace must also be listed as an omission in the evidence record. A trace
  // that passed its own check can have this flag only in one_shot mode, since the other two modes
  // refuse the field.
  if (trace->trace_trimmed == true) {
    bool has_tail_omission = false;
    for (const EvalEvidenceOmission& omission : ContractListOrEmpty(evidence->omissions)) {
      has_tail_omission = has_tail_omission || omission.kind == "trace_tail_trimmed";
    }
    if (!has_tail_omission)
      return "trace_coverage.trace_trimmed requires a trace_tail_trimmed omission" + ForQuestion(qid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> EvalContract::Validate(const EvalQuestionAssessment& a) {
  if (IsBlankText(a.category)) return "category must be non-empty";
  if (IsBlankText(a.question_id)) return "question_id must be non-empty";
  const std::string& qid = a.question_id;
  // A missing outcome means assessed. The checks below are given this resolved value and should
  // not read a.outcome themselves.
  const std::string outcome = a.outcome.value_or(std::string(kAssessedOutcome));
  if (!EvalOutcomes::kKnown.Contains(outcome)) return "outcome '" + outcome + "' is unknown" + ForQuestion(qid);
  if (IsBlankText(a.finding)) return "finding must be non-empty" + ForQuestion(qid);
  if (auto fault = ScoreFault(a, outcome)) return fault;
  const std::optional<EvalTraceCoverage>& trace = a.trace_coverage;
  const std::optional<EvalEvidenceCoverage>& evidence = a.evidence_coverage;
  // Each record must pass alone before the two are compared, so the later checks can rely on a
  // known mode and on the fields that mode requires.
  if (trace) {
    if (auto fault = Validate(*trace)) return "trace_coverage invalid for '" + qid + "': " + *fault;
  }
  if (evidence) {
    if (auto fault = Validate(*evidence)) return "evidence_coverage invalid for '" + qid + "': " + *fault;
  }
  if (a.obligations_not_reported && !kObligationsNotReported.Contains(*a.obligations_not_reported)) {
    return "obligations_not_reported '" + *a.obligations_not_reported + "' is unknown" + ForQuestion(qid);
  }
  if (auto fault = ValidateStrategy(a)) return fault;
  if (auto fault = ValidateObligations(a, outcome)) return *fault + ForQuestion(qid);
  // With no slice judged there is nothing to base a score on. An absent slices_judged does not
  // equal 0, so unsliced judgements are unaffected.
  if (trace && trace->slices_judged == 0 && outcome != "insufficient_evidence") {
    return "trace_coverage.slices_judged = 0 needs outcome insufficient_evidence" + ForQuestion(qid);
  }
  if (auto fault = ValidateDecision(a, outcome)) return *fault + ForQuestion(qid);
  return CoverageFault(a, outcome);
}

}  // namespace drav
