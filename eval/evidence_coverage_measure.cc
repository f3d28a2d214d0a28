/*
 * Compares what a judge's ledger shows as listed with what it shows as read, and turns the gaps
 * into omission counts, a stop reason and bounded totals. For the retrieval route, the scope's own
 * omissions come first, the unread counts follow, and the stop reason is picked last because it
 * reads the finished omission list. The one-shot route has no ledger, so its coverage comes from
 * the scope alone. Nothing here does I/O or keeps state. Unreadable ledger text is skipped, and
 * the one reported error is a trace request on a ledger without a header.
 */
#include "eval/evidence_coverage_measure.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "core/json/element_access.h"
#include "core/json/json.h"
#include "eval/eval_vocabularies.h"
#include "eval/evidence_canonical_content.h"

namespace drav {
namespace {

constexpr std::string_view kCoveragePolicy = "coverage-v2";
constexpr std::string_view kJudgeStopped = "judge_stopped";
constexpr std::string_view kUnreadRanges = "unread_ranges";
constexpr std::string_view kRangeStateOk = "ok";
// Omission kinds that mean something readable was left unread. One of them in the list is enough
// for the stop reason "judge_stopped". "scope_incomplete" is not among them, so a gap in the scope
// alone gives no stop reason. The words must match those ForRetrieval passes to AddOmission.
constexpr std::array<std::string_view, 4> kUnreadKinds = {"turns_not_fetched", "pages_not_fetched",
                                                          "bodies_not_fetched", "sources_not_consulted"};
// Footer stop reasons that set budget_tripped in the trace coverage; any other reason leaves it
// false.
constexpr std::array<std::string_view, 3> kBudgetStopReasons = {"byte_budget", "tool_call_budget", "time_budget"};
// An absent word is in no list, so a footer's optional stop reason can be passed as it is.
bool IsIn(std::span<const std::string_view> words, std::optional<std::string_view> word) {
  return word && std::find(words.begin(), words.end(), *word) != words.end();
}

void AddOmission(std::vector<EvalEvidenceOmission>& omissions, std::string_view kind, int64_t count,
                 std::optional<std::string> detail = std::nullopt) {
  // A zero count adds no entry, which lets RetrievalStopReason go by the mere presence of a kind.
  if (count < 1) return;
  // The count saturates at the 32-bit maximum instead of wrapping: 3,000,000,000 is recorded as
  // 2,147,483,647.
  omissions.push_back({.kind = std::string(kind),
                       .count = static_cast<int32_t>(std::min<int64_t>(count, std::numeric_limits<int32_t>::max())),
                       .detail = std::move(detail)});
}

// Bounds a value to 0..maximum. The inner max matters because std::clamp is undefined when its
// upper bound is below its lower one: a maximum of -5 acts as 0, and a value of 12 with maximum 10
// gives 10.
template <class T>
T ClampCount(T value, T maximum) {
  return std::clamp<T>(value, 0, std::max<T>(maximum, 0));
}

}  // namespace

std::vector<EvalEvidenceOmission> EvidenceCoverageMeasure::ScopeOmissions(const EvidenceScopeState& scope) {
  std::vector<EvalEvidenceOmission> omissions;
  // Each reason gets its own entry with count 1, so the reason text survives in the detail instead
  // of being summed away.
  for (const std::string& reason : scope.incomplete_reasons) {
    omissions.push_back({.kind = "scope_incomplete", .count = 1, .detail = reason});
  }
  return omissions;
}

std::vector<std::string> EvidenceCoverageMeasure::Unavailable(const EvidenceScopeState& scope,
                                                              const std::set<std::string>& refused) {
  std::vector<std::string> ids;
  // Walking the scope keeps its source order and lists a source once even when it is both
  // unavailable and refused. A refused id that the scope does not hold is not reported.
  for (const EvidenceSourceDto& source : scope.sources) {
    if (!source.IsAvailable() || refused.contains(source.source_id)) ids.push_back(source.source_id);
  }
  return ids;
}

bool EvidenceCoverageMeasure::Covered(const JudgeLedger& ledger, const std::string& source_id, int64_t from,
                                      int64_t to) {
  return ledger.ShowsAll(source_id, from, to);
}

EvidenceCoverageMeasure::OutlinedTurnMap EvidenceCoverageMeasure::OutlinedTurns(const JudgeLedger& ledger) {
  OutlinedTurnMap turns;
  for (const JudgeLedgerPage& page : ledger.pages()) {
    if (page.tool != "list_turns" || !page.source) continue;
    // The outline is read back from the page's recorded text. A page that does not parse or has no
    // "turns" list is passed over, and so is an element missing one of its four members, so bad
    // text lowers the counts but fails nothing.
    Result<json::JsonElement> document = json::ParseElement(page.text);
    if (!document) continue;
    const json::MemberViews root(*document);
    const std::optional<std::vector<json::MemberViews>> elements = root.Elements("turns");
    if (!elements) continue;
    for (const json::MemberViews& element : *elements) {
      const std::optional<int64_t> index = element.Int64("index");
      const std::optional<int64_t> start = element.Int64("start_revision");
      const std::optional<int64_t> end = element.Int64("end_revision");
      std::optional<std::string> range_state = element.String("range_state");
      if (!index || !start || !end || !range_state) continue;
      // Assignment rather than insertion lets a later page replace an earlier outline: a turn
      // first listed with end revision 40 and then with 55 is kept with 55.
      turns[{*page.source, static_cast<int32_t>(*index)}] =
          OutlinedTurn{.range_state = std::move(*range_state), .start_revision = *start, .end_revision = *end};
    }
  }
  return turns;
}

std::set<std::string> EvidenceCoverageMeasure::UnopenedBodies(const JudgeLedger& ledger) {
  // Both sets are filled over all pages before they are subtracted, so a body read before some
  // page listed it still counts as opened. The shared key also folds repeated listings of one body
  // into a single entry.
  std::set<std::string> listed;
  std::set<std::string> opened;
  for (const JudgeLedgerPage& page : ledger.pages()) {
    for (const EvidenceBodyRef& body : page.bodies) {
      (page.tool == "read_body" ? opened : listed)
          .insert(EvidenceCanonicalContent::BodyKey(body.ref, body.field, body.ordinal));
    }
  }
  for (const std::string& key : opened) listed.erase(key);
  return listed;
}

namespace {

// The footer's stop reason when it is a known one; else the judge stopped
// when something was left unread.
std::optional<std::string> RetrievalStopReason(const JudgeLedger& ledger,
                                               const std::vector<EvalEvidenceOmission>& omissions) {
  std::optional<std::string> stop_reason;
  // A footer reason outside the known vocabulary is treated like a missing one and falls through
  // to the unread check. When that finds nothing either, the result is empty.
  if (ledger.footer() && ledger.footer()->stop_reason &&
      EvalStopReasons::kKnown.Contains(*ledger.footer()->stop_reason)) {
    stop_reason = ledger.footer()->stop_reason;
  } else if (std::any_of(omissions.begin(), omissions.end(),
                         [](const EvalEvidenceOmission& o) { return IsIn(kUnreadKinds, o.kind); })) {
    stop_reason = std::string(kJudgeStopped);
  }
  return stop_reason;
}

}  // namespace

EvalEvidenceCoverage EvidenceCoverageMeasure::ForRetrieval(const EvidenceScopeState& scope, const JudgeLedger& ledger,
                                                           std::span<const EvalEvidenceCitation> citations) {
  std::vector<EvalEvidenceOmission> omissions = ScopeOmissions(scope);
  const std::set<std::string>& refused = ledger.sources_refused();
  const std::set<std::string>& consulted = ledger.sources_consulted();

  // Sources whose gap is already counted as a turn or a page. The range check further down skips
  // them, so one gap is not reported twice.
  std::set<std::string> flagged;
  int64_t unfetched_turns = 0;
  for (const auto& [key, turn] : OutlinedTurns(ledger)) {
    if (turn.range_state != kRangeStateOk || Covered(ledger, key.first, turn.start_revision, turn.end_revision))
      continue;
    ++unfetched_turns;
    flagged.insert(key.first);
  }
  int64_t unfetched_pages = 0;
  for (const JudgeLedgerPage& page : ledger.pages()) {
    // A page counts when it announced a next page and its handle is not among the continued ones.
    // A page without a source still counts but flags nothing.
    if (!page.has_next || ledger.continued_pages().contains(page.handle)) continue;
    ++unfetched_pages;
    if (page.source) flagged.insert(*page.source);
  }
  std::vector<const EvidenceSourceDto*> eligible;
  for (const EvidenceSourceDto& source : scope.sources) {
    if (source.IsAvailable() && !refused.contains(source.source_id)) eligible.push_back(&source);
  }
  int64_t not_consulted = 0;
  int64_t unread_ranges = 0;
  for (const EvidenceSourceDto* source : eligible) {
    // A source that was not consulted counts once as a whole and is not also checked for unread
    // ranges.
    if (!consulted.contains(source->source_id)) {
      ++not_consulted;
      continue;
    }
    if (flagged.contains(source->source_id)) continue;
    // The cutoff is inclusive: first revision 10 and cutoff 19 make a span of 10, so 7 shown
    // revisions leave the source unread. The operands are widened before the subtraction so that
    // extreme revision numbers cannot overflow.
    const __int128 span = static_cast<__int128>(source->revision_cutoff) - source->first_revision + 1;
    if (ledger.ShownRevisionCount(source->source_id) < span) ++unread_ranges;
  }
  AddOmission(omissions, "turns_not_fetched", unfetched_turns);
  AddOmission(omissions, "pages_not_fetched", unfetched_pages);
  AddOmission(omissions, "bodies_not_fetched", static_cast<int64_t>(UnopenedBodies(ledger).size()));
  AddOmission(omissions, "sources_not_consulted", not_consulted);
  // Uses the same kind as the page count above, but this number counts sources, and the detail
  // tells the two entries apart.
  AddOmission(omissions, "pages_not_fetched", unread_ranges, std::string(kUnreadRanges));

  std::optional<std::string> stop_reason = RetrievalStopReason(ledger, omissions);
  std::vector<std::string> sources_consulted;
  // Going through the scope gives the ids in scope order and leaves out consulted ids the scope
  // does not list.
  for (const EvidenceSourceDto& source : scope.sources) {
    if (consulted.contains(source.source_id)) sources_consulted.push_back(source.source_id);
  }
  return EvalEvidenceCoverage{.policy_version = std::string(kCoveragePolicy),
                              .scope_version = scope.scope_version,
                              .sources_consulted = std::move(sources_consulted),
                              .sources_unavailable = Unavailable(scope, refused),
                              .citations = std::vector<EvalEvidenceCitation>(citations.begin(), citations.end()),
                              .omissions = std::move(omissions),
                              .stop_reason = std::move(stop_reason)};
}

EvalEvidenceCoverage EvidenceCoverageMeasure::ForOneShot(const EvidenceScopeState& scope,
                                                         std::span<const EvalEvidenceCitation> citations) {
  std::vector<std::string> consulted;
  // Without a ledger there is no record of single reads, so each available source counts as
  // consulted and the refused set is empty.
  for (const EvidenceSourceDto& source : scope.sources) {
    if (source.IsAvailable()) consulted.push_back(source.source_id);
  }
  return EvalEvidenceCoverage{.policy_version = std::string(kCoveragePolicy),
                              .scope_version = scope.scope_version,
                              .sources_consulted = std::move(consulted),
                              .sources_unavailable = Unavailable(scope, {}),
                              .citations = std::vector<EvalEvidenceCitation>(citations.begin(), citations.end()),
                              .omissions = ScopeOmissions(scope),
                              .stop_reason = std::nullopt};
}

Result<EvalTraceCoverage> EvidenceCoverageMeasure::RetrievalTraceCoverage(const JudgeLedger& ledger,
                                                                          int32_t iterations_used,
                                                                          int32_t iteration_cap) {
  if (!ledger.header()) return Error::Make(ErrorReason::kInvalid, "the ledger has no header");
  const EvidenceRunBudgets& budgets = ledger.header()->budgets;
  int64_t delivered = 0;
  if (ledger.footer()) {
    // The footer's total wins when there is one. Otherwise the total is rebuilt from the pages
    // whose handle starts with 'p'; other pages add nothing.
    delivered = ledger.footer()->delivered_bytes;
  } else {
    for (const JudgeLedgerPage& page : ledger.pages()) {
      if (page.handle.starts_with('p')) delivered += page.Bytes();
    }
  }
  const bool tripped = ledger.footer() && IsIn(kBudgetStopReasons, ledger.footer()->stop_reason);
  const int32_t max_iterations = std::max(iteration_cap, 0);
  const int32_t max_tool_calls = std::max(budgets.max_tool_calls, 0);
  const int64_t budget_bytes = std::max<int64_t>(budgets.judge_byte_budget_bytes, 0);
  // Clamping keeps each used figure within the maximum reported beside it: 1200 bytes delivered
  // against a budget of 1000 are reported as 1000. The trip flag comes from the stop reason, not
  // from this comparison.
  return EvalTraceCoverage{.mode = "evidence_retrieval",
                           .budget_tripped = tripped,
                           .delivered_bytes = ClampCount<int64_t>(delivered, budget_bytes),
                           .budget_bytes = budget_bytes,
                           .iterations_used = ClampCount<int32_t>(iterations_used, max_iterations),
                           .max_iterations = max_iterations,
                           .tool_calls = ClampCount<int32_t>(ledger.ToolCalls(), max_tool_calls),
                           .max_tool_calls = max_tool_calls};
}

EvalQuestionFailure EvidenceCoverageMeasure::IterationCap(std::string category, std::string question_id,
                                                          const EvidenceScopeState& scope, const JudgeLedger& ledger,
                                                          int32_t iteration_cap) {
  // Holds the available sources with a known turn count. Shown turns are counted for these alone,
  // so the fetched number and the total cover the same sources.
  std::set<std::string, std::less<>> counted;
  int64_t total = 0;
  for (const EvidenceSourceDto& source : scope.sources) {
    if (!source.IsAvailable()) continue;
    if (source.turn_count) counted.insert(source.source_id);
    total += source.turn_count.value_or(0);
  }
  // The wire member is 32-bit.
  total = std::clamp<int64_t>(total, 0, std::numeric_limits<int32_t>::max());
  int64_t fetched = 0;
  for (const auto& [source, index] : ledger.turns_shown()) {
    if (source && counted.contains(*source)) ++fetched;
  }
  // Fetched turns are capped at the total, so 12 shown turns against a total of 10 are reported as
  // 10. As the total already fits 32 bits, the cap also makes the narrowing lossless.
  return EvalQuestionFailure{.category = std::move(category),
                             .question_id = std::move(question_id),
                             .code = "iteration_cap",
                             .max_iterations = iteration_cap,
                             .turns_fetched = static_cast<int32_t>(std::min(fetched, total)),
                             .turns_total = static_cast<int32_t>(total)};
}

}  // namespace drav
