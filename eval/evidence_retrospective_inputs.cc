/*
 * Gathers what the question judges cited into one text for a later judge. BuildTraceAsync ranks
 * the assessments, lists their citations once each and reads them one after another through
 * ExcerptAsync, which goes to EventsExcerptAsync directly or by way of a turn row, and from there
 * to PlanExcerptAsync for plan entries. Three outcomes travel back up: an error ends everything, a
 * lost scope ends the build without text, and an unreadable citation becomes a placeholder while
 * the build goes on. The object holds only a reference to the read client, which must outlive it
 * and its running coroutines.
 */
#include "eval/evidence_retrospective_inputs.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "core/base/utf16_length.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "eval/evidence_canonical_content.h"
#include "eval/evidence_ref_text.h"

namespace drav {
namespace {

// Kept as text for use as a query value; the number matches kExcerptUnits, and the two change
// together.
constexpr std::string_view kBodyMaxBytes = "1500";
// Each read tests this status before IsSuccess, or a moved scope would pass for a single
// unreadable citation.
constexpr int32_t kScopeMovedStatus = 409;

EvidenceExcerpt Lost() { return EvidenceExcerpt{.scope_lost = true, .status = kScopeMovedStatus}; }
EvidenceExcerpt Unreadable() { return EvidenceExcerpt{.text = std::string(EvidenceRetrospectiveInputs::kUnreadable)}; }

std::string Joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) text += separator;
    text += parts[i];
  }
  return text;
}

}  // namespace

int32_t EvidenceRetrospectiveInputs::Rank(const EvalQuestionAssessment& assessment) {
  // An outcome other than the assessed one outweighs the verdict, so even a "pass" then ranks 1;
  // without an outcome the verdict alone decides.
  if (assessment.outcome && *assessment.outcome != kAssessedOutcome) return 1;
  return assessment.verdict == "pass" ? 2 : 0;
}

std::string EvidenceRetrospectiveInputs::ScopeSummary(const EvidenceScopeState& state,
                                                      const std::vector<EvalQuestionAssessment>& assessments) {
  std::vector<std::string> stops;
  for (const EvalQuestionAssessment& assessment : assessments) {
    if (!assessment.evidence_coverage || !assessment.evidence_coverage->stop_reason) continue;
    const std::string& reason = *assessment.evidence_coverage->stop_reason;
    if (std::find(stops.begin(), stops.end(), reason) == stops.end()) stops.push_back(reason);
  }
  std::string text = "Scope " + state.scope_version + ": " + std::to_string(state.sources.size()) + " source(s), ";
  text += state.complete ? "complete over the root and its subagent lanes"
                         : "incomplete (" + Joined(state.incomplete_reasons, ", ") + ")";
  text += ". ";
  text += stops.empty() ? "No budget stops." : "Budget stops: " + Joined(stops, ", ") + ".";
  return text;
}

std::optional<std::string> EvidenceRetrospectiveInputs::EventsRefOf(std::string_view json_text, int64_t index) {
  Result<json::JsonElement> document = json::ParseElement(json_text);
  if (!document) return std::nullopt;
  const std::optional<std::vector<json::MemberViews>> turns = json::MemberViews(*document).Elements("turns");
  if (!turns) return std::nullopt;
  for (const json::MemberViews& turn : *turns) {
    const std::optional<std::string_view> value = turn.Find("index");
    if (!value || json::MemberViews::KindOfValue(*value) != json::JsonElement::Kind::kNumber) continue;
    const std::optional<double> number = turn.Double("index");
    // The row is found by its own index, not its position, so a page that starts at a later turn
    // gives none. The cast is exact for the indexes ExcerptAsync passes, which TryParse limits to
    // 31 bits.
    if (!number || *number != static_cast<double>(index)) continue;
    return turn.String("events_ref");
  }
  return std::nullopt;
}

std::optional<std::string> EvidenceRetrospectiveInputs::Content(std::string_view json_text) {
  Result<json::JsonElement> document = json::ParseElement(json_text);
  if (!document) return std::nullopt;
  return json::MemberViews(*document).String("content").value_or(std::string());
}

std::string EvidenceRetrospectiveInputs::Cut(std::string_view text) {
  // Units are not bytes: 1500 units can take 4500 bytes of UTF-8, so the byte budget of the trace
  // is measured separately.
  return std::string(Utf16Prefix(text, kExcerptUnits));
}

boost::asio::awaitable<Result<EvidenceExcerpt>> EvidenceRetrospectiveInputs::BuildTraceAsync(
    const EvidenceScopeState& state, const std::vector<EvalQuestionAssessment>& assessments, int32_t budget_bytes,
    const std::optional<ObligationCitations>& obligation_citations, CancelToken cancel) const {
  std::vector<const EvalQuestionAssessment*> ordered;
  for (const EvalQuestionAssessment& assessment : assessments) ordered.push_back(&assessment);
  // With q1 passed, q2 not assessed and q3 failed the order is q3, q2, q1, so the budget goes to
  // the failures first. Ids compare as text, which puts "q10" before "q2".
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return std::make_tuple(Rank(*a), std::string_view(a->question_id)) <
           std::make_tuple(Rank(*b), std::string_view(b->question_id));
  });
  std::vector<std::string> refs;
  std::set<std::string, std::less<>> seen;
  const auto add = [&](const std::vector<EvalEvidenceCitation>& citations) {
    for (const EvalEvidenceCitation& citation : citations) {
      // A reference cited by several questions keeps its earliest place and is read once; the
      // comparison is by the written text.
      if (seen.insert(citation.ref).second) refs.push_back(citation.ref);
    }
  };
  for (const EvalQuestionAssessment* assessment : ordered) {
    if (assessment->evidence_coverage && assessment->evidence_coverage->citations) {
      add(*assessment->evidence_coverage->citations);
    }
    if (!obligation_citations) continue;
    auto listed = obligation_citations->find(assessment->question_id);
    if (listed != obligation_citations->end()) add(listed->second);
  }

  std::string lines;
  size_t shown = 0;
  for (const std::string& ref : refs) {
    // Read before the budget test, as the length is known only then; the first excerpt that does
    // not fit is read and dropped, and none after it is read.
    Result<EvidenceExcerpt> excerpt = co_await ExcerptAsync(state.token, ref, cancel);
    if (!excerpt) co_return excerpt.error();
    if (excerpt->scope_lost) co_return EvidenceExcerpt{.scope_lost = true, .status = excerpt->status};
    std::string line = ref + ": " + excerpt->text + "\n";
    // With a budget of 1000, lines of 600 and 500 bytes show only the first, as 1100 is over; a
    // shorter third is not tried, which keeps the order of importance. The signed cast keeps a
    // negative budget from wrapping to a huge one.
    if (shown > 0 && static_cast<int64_t>(lines.size() + line.size()) > budget_bytes) break;
    lines += line;
    ++shown;
  }
  // Counts distinct references: 3 shown of 5 gives "(3 of 5 shown; 2 omitted for space)", and no
  // citations at all give "(0)".
  std::string header = shown == refs.size()
                           ? "Cited evidence (" + std::to_string(shown) + "):\n"
                           : "Cited evidence (" + std::to_string(shown) + " of " + std::to_string(refs.size()) +
                                 " shown; " + std::to_string(refs.size() - shown) + " omitted for space):\n";
  co_return EvidenceExcerpt{.text = ScopeSummary(state, assessments) + "\n\n" + header + lines};
}

boost::asio::awaitable<Result<EvidenceExcerpt>> EvidenceRetrospectiveInputs::ExcerptAsync(const std::string& token,
                                                                                          const std::string& ref,
                                                                                          CancelToken cancel) const {
  const std::optional<EvidenceRef> parsed = EvidenceRefText::TryParse(ref);
  if (!parsed) co_return Unreadable();
  if (parsed->kind != EvidenceRefKind::kTurn) co_return co_await EventsExcerptAsync(token, ref, cancel);

  Result<EvidenceHttpResult> row = co_await reads_.GetAsync(
      "evidence-turns",
      {{"token", token}, {"source", parsed->source}, {"from_index", std::to_string(parsed->second)}, {"take", "1"}},
      cancel);
  if (!row) co_return row.error();
  if (row->status == kScopeMovedStatus) co_return Lost();
  if (row->IsSuccess()) {
    if (std::optional<std::string> events = EventsRefOf(row->body, parsed->second)) {
      Result<EvidenceExcerpt> excerpt = co_await EventsExcerptAsync(token, *events, cancel);
      // Only the placeholder falls through to the card below, as do a failed row read and a row
      // without an events reference; an error, a lost scope or other text is final.
      if (!excerpt || excerpt->scope_lost || excerpt->text != kUnreadable) co_return excerpt;
    }
  }
  Result<EvidenceHttpResult> card = co_await reads_.GetAsync(
      "evidence-body",
      {{"token", token}, {"ref", ref}, {"field", "card"}, {"offset", "0"}, {"max_bytes", std::string(kBodyMaxBytes)}},
      cancel);
  if (!card) co_return card.error();
  if (card->status == kScopeMovedStatus) co_return Lost();
  if (card->IsSuccess()) {
    if (std::optional<std::string> content = Content(card->body)) co_return EvidenceExcerpt{.text = Cut(*content)};
  }
  co_return Unreadable();
}

boost::asio::awaitable<Result<EvidenceExcerpt>> EvidenceRetrospectiveInputs::EventsExcerptAsync(
    const std::string& token, const std::string& ref, CancelToken cancel) const {
  Result<EvidenceHttpResult> events =
      co_await reads_.GetAsync("evidence-events", {{"token", token}, {"ref", ref}}, cancel);
  if (!events) co_return events.error();
  if (events->status == kScopeMovedStatus) co_return Lost();
  if (!events->IsSuccess()) co_return Unreadable();
  Result<json::JsonElement> document = json::ParseElement(events->body);
  if (!document) co_return Unreadable();
  const std::vector<json::MemberViews> entries =
      json::MemberViews(*document).Elements("entries").value_or(std::vector<json::MemberViews>{});
  std::vector<std::string> parts;
  for (const json::MemberViews& entry : entries) {
    if (entry.String("kind") == "plan_entry") {
      Result<PlanExcerpt> plan = co_await PlanExcerptAsync(token, entry, cancel);
      if (!plan) co_return plan.error();
      if (plan->scope_lost) co_return Lost();
      // One plan entry that cannot be read gives up the whole excerpt, so a partial text is not
      // shown as if it were complete.
      if (!plan->text) co_return Unreadable();
      parts.push_back(std::move(*plan->text));
      continue;
    }
    std::optional<std::string> text = entry.String("text");
    if (!text) text = entry.String("output");
    if (!text) text = entry.String("event_type");
    parts.push_back(text.value_or(std::string()));
  }
  // Plan parts arrive already cut, but their join can still be too long, so the limit is applied
  // again to the whole.
  co_return EvidenceExcerpt{.text = Cut(Joined(parts, " "))};
}

boost::asio::awaitable<Result<EvidenceRetrospectiveInputs::PlanExcerpt>> EvidenceRetrospectiveInputs::PlanExcerptAsync(
    const std::string& token, const json::MemberViews& entry, CancelToken cancel) const {
  std::vector<std::string> parts;
  parts.push_back(entry.String("event_type").value_or(std::string()));
  // Find yields the raw JSON text, so a null value arrives as the four characters compared here,
  // and a plan goes into the excerpt as JSON.
  if (std::optional<std::string_view> plan = entry.Find("plan_content"); plan && *plan != "null") {
    parts.push_back(Cut(*plan));
  }
  if (std::optional<std::string> text = entry.String("text")) parts.push_back(Cut(*text));
  for (const EvidenceBodyRef& body : EvidenceCanonicalContent::Deferred(entry)) {
    EvidenceReadClient::Query query = {{"token", token},
                                       {"ref", body.ref},
                                       {"field", body.field},
                                       {"offset", "0"},
                                       {"max_bytes", std::string(kBodyMaxBytes)}};
    if (body.ordinal) query.emplace_back("ordinal", std::to_string(*body.ordinal));
    Result<EvidenceHttpResult> read = co_await reads_.GetAsync("evidence-body", query, cancel);
    if (!read) co_return read.error();
    if (read->status == kScopeMovedStatus) co_return PlanExcerpt{.scope_lost = true};
    // No text with scope_lost unset tells EventsExcerptAsync that the entry is unreadable; text
    // that is merely empty is a success.
    if (!read->IsSuccess()) co_return PlanExcerpt{};
    std::optional<std::string> content = Content(read->body);
    if (!content) co_return PlanExcerpt{};
    parts.push_back(Cut(*content));
  }
  std::vector<std::string> kept;
  // Empty parts are dropped, so a missing event_type leaves no leading space in the join.
  for (std::string& part : parts) {
    if (!part.empty()) kept.push_back(std::move(part));
  }
  co_return PlanExcerpt{.text = Joined(kept, " ")};
}

}  // namespace drav
