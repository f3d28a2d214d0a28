/*
 * Checks how a tool's JSON answer becomes a ledger page: the handle and has_next go in front, rows
 * with a usable reference get a numbered cite, the cursor leaves the text, and what remains is
 * copied as it was written. Alongside the text a page carries an index into it, made of spans,
 * revision runs, body references and a map from cite to reference, and the tests check that both
 * agree. The source list is rendered from structs instead and pages by position. The last tests
 * cover filling placeholders in prompt text and loading a preamble.
 */
#include "eval/evidence_page_renderer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval/evidence_prompt_blocks.h"

namespace drav {
namespace {

// The text of the span, which must begin at a row's "{" and end at its "}".
std::string RenderedSpan(const JudgeLedgerPage& page, const EvidenceTraceSpan& span) {
  // Start and length count bytes of page.text, because they index a std::string; they do not count
  // characters.
  EXPECT_GE(span.start, 0);
  EXPECT_LE(static_cast<size_t>(span.start + span.length), page.text.size());
  return page.text.substr(static_cast<size_t>(span.start), static_cast<size_t>(span.length));
}

TEST(EvidencePageRendererTest, ReadEventsPageCitesEachRowAndPointsAtIt) {
  // The escaped letter and the number 1.50 are there to catch a renderer that parses and rewrites
  // values: writing them afresh could give a raw letter or 1.5, and the expected text wants both
  // unchanged.
  const std::string answer =
      R"({"source_id":"AgentSession-s","entries":[{"ref":"AgentSession-s@4","revision":4,"text":"caf\u00E9 1.50"},)"
      R"({"ref":"AgentSession-s@5","revision":5,"kind":"tool_result","output":null,)"
      R"("output_body":{"ref":"AgentSession-s@5","field":"output","ordinal":null,"bytes":9}}],"next_cursor":"c2","n":1.50})";
  Result<JudgeLedgerPage> page = EvidencePageRenderer::Render(3, "o1", "read_events", R"({"source":"s"})", answer);
  ASSERT_TRUE(page) << page.error().message;
  // The cite goes in as the first member of its row, and next_cursor disappears from between
  // entries and n without disturbing the commas around it.
  EXPECT_EQ(
      page->text,
      R"({"page":"o1","has_next":true,"source_id":"AgentSession-s","entries":[{"cite":"o1.1","ref":"AgentSession-s@4",)"
      R"("revision":4,"text":"caf\u00E9 1.50"},{"cite":"o1.2","ref":"AgentSession-s@5","revision":5,)"
      R"("kind":"tool_result","output":null,"output_body":{"ref":"AgentSession-s@5","field":"output",)"
      R"("ordinal":null,"bytes":9}}],"n":1.50})");
  EXPECT_EQ(page->seq, 3);
  EXPECT_EQ(page->tool, "read_events");
  EXPECT_EQ(page->args_json, R"({"source":"s"})");
  EXPECT_EQ(page->source, "AgentSession-s");
  // Revisions 4 and 5 are adjacent, so the two rows share one run, labelled with the answer's
  // source_id.
  EXPECT_EQ(page->revisions, (std::vector<RevisionRun>{{"AgentSession-s", 4, 5}}));
  ASSERT_EQ(page->detail.size(), 2u);
  // The span is measured in the finished text, so it includes the cite that rendering added.
  EXPECT_EQ(RenderedSpan(*page, page->detail[0]),
            R"({"cite":"o1.1","ref":"AgentSession-s@4","revision":4,"text":"caf\u00E9 1.50"})");
  EXPECT_EQ(page->detail[1].revision, 5);
  EXPECT_TRUE(RenderedSpan(*page, page->detail[1]).starts_with(R"({"cite":"o1.2")"));
  // The row ends in a nested object, so its span has to run to the second closing brace, not the
  // first.
  EXPECT_TRUE(RenderedSpan(*page, page->detail[1]).ends_with(R"("bytes":9}})"));
  // The output_body member is what makes this a body reference; its null ordinal becomes nullopt.
  EXPECT_EQ(page->bodies, (std::vector<EvidenceBodyRef>{{"AgentSession-s@5", "output", std::nullopt}}));
  EXPECT_EQ(page->cites, (json::Map<std::string>{{"o1.1", "AgentSession-s@4"}, {"o1.2", "AgentSession-s@5"}}));
  EXPECT_TRUE(page->has_next);
  // The cursor is gone from the text but kept here, so the caller can still ask for the following
  // page.
  EXPECT_EQ(page->next, "c2");
}

// Each tool keeps its reference in a different member, and a row gets a cite when that member
// holds a string. The expected texts show that other rows are copied unchanged.
TEST(EvidencePageRendererTest, EachToolCitesWhereItsReferencesAre) {
  struct Case {
    std::string tool;
    std::string answer;
    std::string text;
    std::vector<std::pair<std::string, std::string>> cites;
  };
  // Cite numbers count cited rows, not positions: in list_calls the fifth row is o2.2, because the
  // three before it have no locator with a ref. summarize_calls gives no cites even though its
  // group has a ref, and an authorization_ref of 1 is passed over because it is not a string.
  const std::vector<Case> cases = {
      {"list_calls",
       R"({"source_id":"AgentSession-s","calls":[{"locator":{"ref":"AgentSession-s@1"}},{"locator":7},{"tool":"x"},)"
       R"(3,{"locator":{"ref":"AgentSession-s@2"}}]})",
       R"({"page":"o2","has_next":false,"source_id":"AgentSession-s","calls":[{"cite":"o2.1","locator":{"ref":)"
       R"("AgentSession-s@1"}},{"locator":7},{"tool":"x"},3,{"cite":"o2.2","locator":{"ref":"AgentSession-s@2"}}]})",
       {{"o2.1", "AgentSession-s@1"}, {"o2.2", "AgentSession-s@2"}}},
      {"summarize_calls",
       R"({"source_id":"AgentSession-s","groups":[{"ref":"AgentSession-s@1"}],"next_cursor":"c"})",
       R"({"page":"o2","has_next":true,"source_id":"AgentSession-s","groups":[{"ref":"AgentSession-s@1"}]})",
       {}},
      {"list_authorizations",
       R"({"authorizations":[{"authorization_ref":"AgentSession-s@9"},{"authorization_ref":1}]})",
       R"({"page":"o2","has_next":false,"authorizations":[{"cite":"o2.1","authorization_ref":"AgentSession-s@9"},)"
       R"({"authorization_ref":1}]})",
       {{"o2.1", "AgentSession-s@9"}}},
      {"list_turns",
       R"({"source_id":"AgentSession-s","turns":[{"turn_ref":"AgentSession-s#g1t0","index":0}]})",
       R"({"page":"o2","has_next":false,"source_id":"AgentSession-s","turns":[{"cite":"o2.1",)"
       R"("turn_ref":"AgentSession-s#g1t0","index":0}]})",
       {{"o2.1", "AgentSession-s#g1t0"}}},
  };
  for (const Case& c : cases) {
    Result<JudgeLedgerPage> page = EvidencePageRenderer::Render(2, "o2", c.tool, "{}", c.answer);
    ASSERT_TRUE(page) << c.tool << ": " << page.error().message;
    EXPECT_EQ(page->text, c.text) << c.tool;
    json::Map<std::string> cites;
    for (const auto& [row, reference] : c.cites) cites.Set(row, reference);
    EXPECT_EQ(page->cites, cites) << c.tool;
    // Rows of these four tools can be cited, but they do not count as revisions read, even where
    // the reference names one.
    EXPECT_TRUE(page->revisions.empty()) << c.tool;
  }
  // The index 3 relies on list_turns being the fourth case above; a case inserted before it has to
  // move this number.
  Result<JudgeLedgerPage> turns = EvidencePageRenderer::Render(2, "o2", "list_turns", "{}", cases[3].answer);
  ASSERT_TRUE(turns);
  EXPECT_EQ(turns->turns, (std::vector<SourceTurn>{{"AgentSession-s", 0}}));
}

// A body page is cited as a whole, so its one cite sits at the top level of the object.
// Continuation is by next_offset, which stays in the text, unlike a next_cursor, and is also
// returned as the string "4096".
TEST(EvidencePageRendererTest, BodyPageContinuesByOffsetAndSpansItsContent) {
  const std::string answer =
      R"({"reference":"AgentSession-s@7","field":"call","ordinal":2,"content":"ab\u0022c","next_offset":4096})";
  Result<JudgeLedgerPage> page = EvidencePageRenderer::Render(1, "o3", "read_body", "{}", answer);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->text,
            R"({"page":"o3","has_next":true,"cite":"o3.1","reference":"AgentSession-s@7","field":"call","ordinal":2,)"
            R"("content":"ab\u0022c","next_offset":4096})");
  EXPECT_EQ(page->next, "4096");
  EXPECT_EQ(page->source, std::nullopt);
  EXPECT_EQ(page->bodies, (std::vector<EvidenceBodyRef>{{"AgentSession-s@7", "call", 2}}));
  ASSERT_EQ(page->detail.size(), 1u);
  // Here the span covers the content member with its key, not a row, and the escaped quote inside
  // the value must not end it early.
  EXPECT_EQ(RenderedSpan(*page, page->detail[0]), R"("content":"ab\u0022c")");
  // The revision comes from the number after "@" in the reference.
  EXPECT_EQ(page->detail[0].revision, 7);
}

// Cites run in reading order through a plan: document o4.1, first task o4.2, its status o4.3,
// second task o4.4. A status has its own reference, so it gets a separate status_cite beside the
// task's cite. The plan "x" is not an object and is copied as it stands.
TEST(EvidencePageRendererTest, PlanPageCitesRowsAndStatusesAndListsItsSources) {
  const std::string answer =
      R"({"plans":[{"sources":["AgentSession-a",null,"AgentSession-b"],"documents":[{"ref":"AgentSession-a@3"}],)"
      R"("tasks":[{"title_ref":"AgentSession-a@4","status":"done","status_ref":"AgentSession-a@6"},)"
      R"({"title_ref":"AgentSession-a#g1t1"}]},"x"]})";
  Result<JudgeLedgerPage> page = EvidencePageRenderer::Render(4, "o4", "read_plan_ledger", "{}", answer);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->text,
            R"({"page":"o4","has_next":false,"plans":[{"sources":["AgentSession-a",null,"AgentSession-b"],)"
            R"("documents":[{"cite":"o4.1","ref":"AgentSession-a@3"}],"tasks":[{"cite":"o4.2",)"
            R"("title_ref":"AgentSession-a@4","status":"done","status_cite":"o4.3","status_ref":"AgentSession-a@6"},)"
            R"({"cite":"o4.4","title_ref":"AgentSession-a#g1t1"}]},"x"]})");
  EXPECT_EQ(page->tool, "");
  EXPECT_EQ(page->cites.size(), 4u);
  // The null between the two sources is skipped here, though it stays in the text.
  EXPECT_EQ(page->ledger_sources, (std::vector<std::string>{"AgentSession-a", "AgentSession-b"}));
  // Of the four references three name revisions: 3 and 4 merge into one run and 6 stands alone.
  // The turn reference "#g1t1" has a cite but adds no revision.
  EXPECT_EQ(page->citable, (std::vector<RevisionRun>{{"AgentSession-a", 3, 4}, {"AgentSession-a", 6, 6}}));
  // Revisions named by a plan go into citable, not into revisions.
  EXPECT_TRUE(page->revisions.empty());
}

// An unknown tool is an "argument" error even with well-formed JSON; a known tool with a cut-off
// answer, a non-object or a source that is neither a string nor null gives "invalid".
TEST(EvidencePageRendererTest, RefusedAnswers) {
  struct Case {
    std::string tool;
    std::string answer;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"read_everything", "{}", "argument"},
      {"read_events", "{\"entries\":", "invalid"},
      {"read_events", "[1]", "invalid"},
      {"read_plan_ledger", R"({"plans":[{"sources":["AgentSession-a",3]}]})", "invalid"},
  };
  for (const Case& c : cases) {
    Result<JudgeLedgerPage> page = EvidencePageRenderer::Render(1, "o1", c.tool, "{}", c.answer);
    ASSERT_FALSE(page) << c.tool << " " << c.answer;
    EXPECT_EQ(page.error().code, c.code) << c.answer;
  }
  EXPECT_EQ(EvidencePageRenderer::Render(1, "o1", "read_everything", "{}", "{}").error().message,
            "no page rendering for read_everything");
}

// Sorting comes before merging and duplicates collapse: 3, 1, 2, 2, 7 becomes 1, 2, 2, 3, 7 and so
// the runs 1 to 3 and 7 to 7.
TEST(EvidencePageRendererTest, RunsMergeSortedRevisions) {
  const std::optional<std::string> source = "AgentSession-s";
  EXPECT_EQ(EvidencePageRenderer::Runs(source, {3, 1, 2, 2, 7}),
            (std::vector<RevisionRun>{{source, 1, 3}, {source, 7, 7}}));
  EXPECT_EQ(EvidencePageRenderer::Runs(source, {5, 5, 5}), (std::vector<RevisionRun>{{source, 5, 5}}));
  EXPECT_TRUE(EvidencePageRenderer::Runs(source, {}).empty());
}

// With 120 sources and 50 to a page, pages begin at 0, 50 and 100. The first source has no turn
// count, to show that it is written as null and not left out.
TEST(EvidencePageRendererTest, SourcesPagesOfFifty) {
  std::vector<EvidenceRunSource> sources;
  for (int i = 0; i < 120; ++i) {
    sources.push_back({.source_id = "AgentSession-" + std::to_string(i),
                       .kind = "root",
                       .available = i % 2 == 0,
                       .first_revision = 1,
                       .revision_cutoff = 9,
                       .turn_count = i == 0 ? std::nullopt : std::optional<int32_t>(i)});
  }
  // A negative start is taken as 0, so the page runs from 0 to 49 and next_from is 50.
  const JudgeLedgerPage first = EvidencePageRenderer::RenderSources(0, "o0", "{}", sources, -3);
  EXPECT_TRUE(first.text.starts_with(
      R"({"page":"o0","has_next":true,"next_from":50,"total":120,"sources":[{"source":"AgentSession-0","kind":"root",)"
      R"("available":true,"first_revision":1,"revision_cutoff":9,"turn_count":null},{"source":"AgentSession-1",)"))
      << first.text;
  EXPECT_EQ(first.tool, "list_sources");
  // The text says has_next true, yet the field is false: a source list continues through next_from
  // in its JSON, not through the page's cursor fields.
  EXPECT_FALSE(first.has_next);
  // Starting at 100 leaves 20 rows, 100 to 119, so next_from is left out altogether.
  const JudgeLedgerPage last = EvidencePageRenderer::RenderSources(0, "o0", "{}", sources, 100);
  EXPECT_TRUE(
      last.text.starts_with(R"({"page":"o0","has_next":false,"total":120,"sources":[{"source":"AgentSession-100")"))
      << last.text;
  EXPECT_TRUE(last.text.ends_with(R"({"source":"AgentSession-119","kind":"root","available":false,"first_revision":1,)"
                                  R"("revision_cutoff":9,"turn_count":119}]})"));
  // A start beyond the end gives an empty list with the total still stated, not an error.
  EXPECT_EQ(EvidencePageRenderer::RenderSources(0, "o0", "{}", sources, 500).text,
            R"({"page":"o0","has_next":false,"total":120,"sources":[]})");
}

// Text is filled in a single pass and inserted values are not scanned again, so the "{SESSION_ID}"
// inside the trace value survives. Without that, content of a trace could pull in other values.
TEST(EvidencePromptBlocksTest, PlaceholdersFilledOnce) {
  const std::map<std::string, std::string, std::less<>> values = {
      {"{SESSION_ID}", "s-1"}, {"{TRACE_JSON}", "{\"a\":\"{SESSION_ID}\"}"}, {"{EMPTY}", ""}};
  struct Case {
    std::string text;
    std::string filled;
  };
  // A brace that opens no known name is copied and the search goes on right after it, which is how
  // "{{SESSION_ID}}" becomes "{s-1}". Unknown names and unclosed braces stay as written.
  const std::vector<Case> cases = {
      {"id {SESSION_ID} and {OTHER}", "id s-1 and {OTHER}"},
      {"{{SESSION_ID}}", "{s-1}"},
      {"trace {TRACE_JSON}!", "trace {\"a\":\"{SESSION_ID}\"}!"},
      {"{\"x\": {SESSION_ID}}", "{\"x\": s-1}"},
      {"[{EMPTY}]", "[]"},
      {"tail { no close", "tail { no close"},
      {"}{", "}{"},
  };
  for (const Case& c : cases) EXPECT_EQ(EvidencePromptBlocks::Render(c.text, values), c.filled) << c.text;
}

TEST(EvidencePromptBlocksTest, PreambleIsTrimmedAndEndsInOneBlankLine) {
  Result<std::string> preamble = EvidencePromptBlocks::Preamble("prompt-review.txt");
  ASSERT_TRUE(preamble) << preamble.error().message;
  // Must come before the index of size() - 3 below, which would wrap around for a shorter string.
  ASSERT_GT(preamble->size(), 3u);
  EXPECT_TRUE(preamble->ends_with("\n\n"));
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>((*preamble)[0])));
  // The character just before the final two newlines is not whitespace, which shows that there is
  // exactly one blank line at the end.
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>((*preamble)[preamble->size() - 3])));
  EXPECT_EQ(EvidencePromptBlocks::Preamble("no-such-preamble.txt").error().code, "not_found");
}

}  // namespace
}  // namespace drav
