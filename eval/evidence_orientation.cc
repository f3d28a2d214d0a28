/*
 * Turns a session's evidence scope into the opening text a judge reads, along with the ledger
 * pages that text shows. BuildAsync spends one byte budget in order: fixed sentences, the source
 * list, the root's turn outline, then the call summary, so later parts get what earlier ones left.
 * ReadAsync is a separate path that fetches a ready-made first view and renders its sections as
 * pages of the matching tools. Both paths number their pages through seeded cite handles and
 * report a lost scope apart from other failed answers.
 */
#include "eval/evidence_orientation.h"

#include <utility>

#include "core/base/utf16_length.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "eval/evidence_page_renderer.h"
#include "eval/evidence_read_client.h"
#include "eval/evidence_scope_client.h"
#include "eval/judge_cite_handles.h"

namespace drav {
namespace {

using json::JsonElement;
using json::MemberViews;

constexpr std::string_view kOrientationCoverage =
    "This evaluation reads this session and its subagent lanes. Separately recorded child sessions and "
    "continuations are outside it.";
constexpr std::string_view kCallSummaryBusy =
    "The call summary is unavailable (the index is busy); every event is still reachable through the tools.";
constexpr std::string_view kCallSummaryUnavailable =
    "The call summary is unavailable; every event is still reachable through the tools.";

// These two statuses end the whole read. Other unsuccessful statuses cost just the part that was
// asked for.
bool IsScopeLost(int32_t status) { return status == 404 || status == 409; }

// {"<name>":"<value>"}, compact.
std::string SingleMemberArgs(std::string_view name, std::string_view value) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name(name);
  writer.String(value);
  writer.EndObject();
  return std::string(writer.text());
}

// The orientation's text within its byte budget: sentences are cut to fit,
// pages are whole or left out.
class OrientationText {
 public:
  explicit OrientationText(int32_t max_bytes) : remaining_(max_bytes) {}

  void Add(std::string_view text) {
    // Two bytes are held back for the blank line that follows. With 100 bytes left, a 150-byte
    // ASCII sentence is cut against 98, halves to 75, and leaves 100 - 77 = 23.
    const std::string cut = EvidenceOrientationBuilder::Cut(text, remaining_ - 2);
    if (cut.empty()) return;
    orientation_.text += cut;
    orientation_.text += "\n\n";
    remaining_ -= static_cast<int32_t>(cut.size()) + 2;
  }

  bool AddPage(JudgeLedgerPage page) {
    // The sum is made in 64 bits so that adding the separator to a large page size cannot
    // overflow. A refused page changes neither the text nor the budget, and a later, smaller part
    // may still fit.
    if (static_cast<int64_t>(remaining_) < static_cast<int64_t>(page.Bytes()) + 2) return false;
    remaining_ -= page.Bytes() + 2;
    orientation_.text += page.text;
    orientation_.text += "\n\n";
    orientation_.pages.push_back(std::move(page));
    return true;
  }

  // The seed is the number of pages already accepted, so a handle must be taken just before its
  // page is rendered and added. When that page is refused, the next page receives the same handle,
  // leaving no gap.
  std::string NextHandle() const { return JudgeCiteHandles::Seeded(static_cast<int32_t>(orientation_.pages.size())); }
  EvidenceOrientation& orientation() { return orientation_; }

 private:
  // Bytes still free, counting the separators already written.
  int32_t remaining_;
  EvidenceOrientation orientation_;
};

}  // namespace

std::vector<SourceTurn> EvidenceOrientation::OutlineTurns() const {
  std::vector<SourceTurn> turns;
  for (const JudgeLedgerPage& page : pages) turns.insert(turns.end(), page.turns.begin(), page.turns.end());
  return turns;
}

// Carries the status alone; whatever text and pages had been gathered are dropped, so a caller has
// to look at failed_status first.
EvidenceOrientation EvidenceOrientation::Failed(int32_t status) {
  EvidenceOrientation failed;
  failed.failed_status = status;
  return failed;
}

std::optional<JudgeLedgerPage> EvidenceOrientationBuilder::TryRender(std::string_view handle, std::string_view tool,
                                                                     std::string_view args_json,
                                                                     std::string_view answer) {
  // The tools asked for here are all known, so the one failure is the
  // answer's own (no JSON, or not of the tool's shape).
  Result<JudgeLedgerPage> page = EvidencePageRenderer::Render(0, handle, tool, args_json, answer);
  if (!page) return std::nullopt;
  return std::move(*page);
}

// An answer that is not JSON and one without the member both give nullopt, so nullopt does not
// mean that the index is available.
std::optional<std::string> EvidenceOrientationBuilder::IndexState(std::string_view answer) {
  Result<JsonElement> parsed = json::ParseElement(answer);
  if (!parsed) return std::nullopt;
  return MemberViews(*parsed).String("index_state");
}

// The limit is in bytes, but the text is halved in UTF-16 units until it fits. The result can
// therefore be far below the limit: 100 ASCII bytes against a limit of 98 become 50. A single
// character wider than the limit ends as empty text, which Add skips.
std::string EvidenceOrientationBuilder::Cut(std::string_view text, int32_t max_bytes) {
  if (max_bytes <= 0) return {};
  while (text.size() > static_cast<size_t>(max_bytes)) text = Utf16Prefix(text, Utf16Length(text) / 2);
  return std::string(text);
}

namespace {

std::string ScopeSentence(const EvidenceScopeState& state) {
  if (state.complete) return "Scope is complete over these sources.";
  std::string reasons;
  for (const std::string& reason : state.incomplete_reasons) {
    if (!reasons.empty()) reasons += ", ";
    reasons += reason;
  }
  return "Scope is incomplete: " + reasons + ".";
}

// The first root source that can be read; none without one.
const EvidenceSourceDto* AvailableRoot(const EvidenceScopeState& state) {
  for (const EvidenceSourceDto& source : state.sources) {
    if (source.kind == "root" && source.IsAvailable()) return &source;
  }
  return nullptr;
}

// The root's turn outline as a page when it fits, with the turns it shows
// and whether more remain.
void AddOutline(OrientationText& out, const std::string& source_id, std::string_view answer) {
  std::optional<JudgeLedgerPage> page = EvidenceOrientationBuilder::TryRender(
      out.NextHandle(), "list_turns", SingleMemberArgs("source", source_id), answer);
  if (!page) return;
  // Both values are read here because the page is moved away in the call below.
  const auto turns = static_cast<int32_t>(page->turns.size());
  const bool has_next = page->has_next;
  if (out.AddPage(std::move(*page))) {
    out.orientation().outlined_turns = turns;
    out.orientation().unfinished_outlines = has_next ? 1 : 0;
  }
}

// The call summary as a page, else a sentence on why there is none.
void AddCallSummary(OrientationText& out, const EvidenceHttpResult& summary) {
  if (summary.status == 503) {
    out.Add(kCallSummaryBusy);
    return;
  }
  std::optional<JudgeLedgerPage> page;
  // An answer that names no index state passes this test and is left to the renderer, which
  // decides by its shape. Only an explicit "unavailable" is turned away beforehand.
  if (summary.IsSuccess() && EvidenceOrientationBuilder::IndexState(summary.body) != "unavailable") {
    page = EvidenceOrientationBuilder::TryRender(out.NextHandle(), "summarize_calls", "{}", summary.body);
  }
  if (page) {
    out.AddPage(std::move(*page));
  } else {
    out.Add(kCallSummaryUnavailable);
  }
}

// Each section of a tool the first view knows, rendered as that tool's
// page under its purpose; an error for a section of the wrong shape.
Result<void> AddSections(EvidenceFirstView& view, const MemberViews& document, int32_t seed_offset) {
  // Maps a section's kind to the tool whose page format renders it. A kind that is not listed is
  // skipped without an error.
  static const std::vector<std::pair<std::string_view, std::string_view>> kSectionTools = {
      {"turns", "list_turns"},
      {"events", "read_events"},
      {"calls", "list_calls"},
      {"authorizations", "list_authorizations"},
      {"plan_ledger", "read_plan_ledger"}};
  for (const MemberViews& section : document.Elements("sections").value_or(std::vector<MemberViews>())) {
    const std::optional<std::string> kind = section.String("kind");
    if (!kind) continue;
    std::string_view tool;
    for (const auto& [section_kind, section_tool] : kSectionTools) {
      if (section_kind == *kind) tool = section_tool;
    }
    // The body sits under a member named after the kind, as in
    // {"kind":"turns","purpose":"Start","turns":{...}}. A missing or non-object body skips the
    // section, whereas an object the renderer rejects fails the whole view.
    const std::optional<std::string_view> body = tool.empty() ? std::nullopt : section.Find(*kind);
    if (!body || MemberViews::KindOfValue(*body) != JsonElement::Kind::kObject) continue;
    const std::string label = section.String("purpose").value_or(*kind);
    // Counting accepted pages rather than sections keeps the handles consecutive when sections are
    // skipped. With seed_offset 3 and one page already in the view, the seed is 4. The offset must
    // lie past the seeds already given to the same judge, or two pages would share a handle.
    const std::string handle = JudgeCiteHandles::Seeded(seed_offset + static_cast<int32_t>(view.pages.size()));
    Result<JudgeLedgerPage> page =
        EvidencePageRenderer::Render(0, handle, tool, SingleMemberArgs("section", label), *body);
    if (!page) return page.error();
    // The text is copied before the page is moved into the list below.
    view.text += "## " + label + "\n" + page->text + "\n";
    view.pages.push_back(std::move(*page));
  }
  return Result<void>();
}

// One line naming the sections left out and where each is read.
void AddOmittedSections(EvidenceFirstView& view, const MemberViews& document) {
  std::optional<std::vector<MemberViews>> omitted = document.Elements("omitted_sections");
  if (!omitted || omitted->empty()) return;
  view.text += "Not shown, each one read away: ";
  for (size_t i = 0; i < omitted->size(); ++i) {
    const MemberViews& section = (*omitted)[i];
    if (i > 0) view.text += ", ";
    const std::optional<std::string> purpose = section.String("purpose");
    // A purpose "errors" with reference "r1" reads "errors (r1)"; without a reference the purpose
    // stands alone.
    if (std::optional<std::string> reference = section.String("reference")) {
      view.text += purpose.value_or(std::string()) + " (" + *reference + ")";
    } else {
      view.text += purpose.value_or(std::string());
    }
  }
  view.text += "\n";
}

}  // namespace

boost::asio::awaitable<Result<EvidenceOrientation>> EvidenceOrientationBuilder::BuildAsync(
    const EvidenceScopeState& state, int32_t max_bytes, int32_t page_budget_bytes, CancelToken cancel) const {
  // The budget covers the whole orientation, while page_budget_bytes is only the size asked of the
  // server for each answer. A page can thus arrive within its own budget and still be left out
  // here.
  OrientationText out(max_bytes);
  out.Add(kOrientationCoverage);
  out.Add(ScopeSentence(state));

  std::vector<EvidenceRunSource> sources;
  sources.reserve(state.sources.size());
  for (const EvidenceSourceDto& source : state.sources) sources.push_back(EvidenceRunSource::From(source));
  out.AddPage(EvidencePageRenderer::RenderSources(0, out.NextHandle(), R"({"from":0})", sources, 0));

  const std::string budget = std::to_string(page_budget_bytes);
  if (const EvidenceSourceDto* root = AvailableRoot(state); root != nullptr) {
    const EvidenceReadClient::Query query = {
        {"token", state.token}, {"source", root->source_id}, {"budget_bytes", budget}};
    Result<EvidenceHttpResult> outline = co_await reader_.GetAsync("evidence-turns", query, cancel);
    if (!outline) co_return outline.error();
    // A lost scope discards the parts already built, since they describe sources that no longer
    // stand as one scope.
    if (IsScopeLost(outline->status)) co_return EvidenceOrientation::Failed(outline->status);
    // The outline counts as unfinished until shown otherwise. A failed status, an answer that
    // cannot be rendered and a page that does not fit all leave the 1 in place; AddOutline sets 0
    // only for a shown page with no next one.
    out.orientation().unfinished_outlines = 1;
    if (outline->IsSuccess()) AddOutline(out, root->source_id, outline->body);
  }

  const EvidenceReadClient::Query summary_query = {{"token", state.token}, {"budget_bytes", budget}};
  Result<EvidenceHttpResult> summary = co_await reader_.GetAsync("evidence-calls/summary", summary_query, cancel);
  if (!summary) co_return summary.error();
  if (IsScopeLost(summary->status)) co_return EvidenceOrientation::Failed(summary->status);
  AddCallSummary(out, *summary);
  co_return std::move(out.orientation());
}

boost::asio::awaitable<Result<EvidenceFirstViewRead>> EvidenceFirstViewReader::ReadAsync(
    const EvidenceReadClient& reader, std::string token, std::string strategy, int32_t seed_offset,
    CancelToken cancel) {
  // The token and strategy were taken by value, so they live in the coroutine; the reader is a
  // reference and must outlast the await.
  const EvidenceReadClient::Query query = {{"token", std::move(token)},
                                           {"strategy", std::move(strategy)},
                                           {"budget_bytes", std::to_string(kMaxFirstViewBytes)}};
  Result<EvidenceHttpResult> read = co_await reader.GetAsync("evidence-first-view", query, cancel);
  if (!read) co_return read.error();
  if (IsScopeLost(read->status))
    co_return EvidenceFirstViewRead{.answered = true, .scope_lost = true, .status = read->status};
  // Returned when there is no usable answer: an unsuccessful status, a body that is not JSON, or
  // no "state" member.
  const EvidenceFirstViewRead unanswered;
  if (!read->IsSuccess()) co_return unanswered;
  Result<JsonElement> parsed = json::ParseElement(read->body);
  if (!parsed) co_return unanswered;
  const MemberViews document(*parsed);
  const std::optional<std::string> view_state = document.String("state");
  if (!view_state) co_return unanswered;
  // Returned when the server did answer but there is no view to show: a state other than "built",
  // a missing strategy name or version, or a finished text over the limit.
  const EvidenceFirstViewRead answered_empty{.answered = true};
  std::optional<std::string> named = document.String("strategy");
  std::optional<std::string> version = document.String("strategy_version");
  if (*view_state != "built" || !named || !version) co_return answered_empty;

  EvidenceFirstView view{.strategy = std::move(*named), .strategy_version = std::move(*version)};
  view.text = "First view (" + view.strategy + "):\n";
  if (std::optional<std::string> guidance = document.String("guidance"); guidance && !guidance->empty()) {
    view.text += *guidance + "\n";
  }
  if (Result<void> sections = AddSections(view, document, seed_offset); !sections) co_return sections.error();
  AddOmittedSections(view, document);
  // The limit is checked again on the finished text because headings, guidance and page rendering
  // change the size of what the server sent. A view that is too long is dropped whole rather than
  // cut, so its text and its pages cannot disagree.
  if (view.text.size() > static_cast<size_t>(kMaxFirstViewBytes)) co_return answered_empty;
  co_return EvidenceFirstViewRead{.view = std::move(view), .answered = true};
}

}  // namespace drav
