/*
 * Checks how the pages in a judge's ledger, measured against a session's evidence scope, become a
 * record of what was read, what was left unread and why reading stopped. Small builders supply one
 * shared scope of four sources, one header with its budgets, and ledger pages; the tests combine
 * them into JudgeLedger values and hand those to the static functions of EvidenceCoverageMeasure.
 * The expected values rest on the builders' numbers, so changing a revision range, turn count or
 * budget there shifts results in several tests. The tests keep no state between them.
 */
#include "eval/evidence_coverage_measure.h"

#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval/evidence_canonical_content.h"

namespace drav {
namespace {

// The turn count is optional because a missing count is a case of its own: such a source adds
// nothing to an iteration cap's totals. Any availability other than the default, such as S3's
// "gone", is there to put the source among the unavailable ones.
EvidenceSourceDto CoverageSource(std::string id, int64_t first, int64_t cutoff, std::optional<int32_t> turns,
                                 std::string availability = "available") {
  return {.source_id = std::move(id),
          .revision_cutoff = cutoff,
          .first_revision = first,
          .turn_count = turns,
          .availability = std::move(availability)};
}

// S1 (revisions 1 to 10, 3 turns), S2 (1 to 5), S3 unavailable, S4.
EvidenceScopeState CoverageScope(std::vector<std::string> incomplete = {}) {
  // Designated initializers are evaluated in the order written, so `complete` looks at the reasons
  // before a later member moves them away. Read after the move, the vector could be empty and an
  // incomplete scope would claim to be complete.
  return {.scope_version = "v3",
          .complete = incomplete.empty(),
          .incomplete_reasons = std::move(incomplete),
          .sources = {CoverageSource("S1", 1, 10, 3), CoverageSource("S2", 1, 5, std::nullopt),
                      CoverageSource("S3", 1, 5, 7, "gone"), CoverageSource("S4", 0, 0, 2)}};
}

// These budgets are the ceilings the trace coverage test clamps to: 5 tool calls and 1000
// delivered bytes.
JudgeLedgerHeader CoverageHeader() {
  return {.eval_run_id = "run",
          .question_id = "q1",
          .scope_version = "v3",
          .budgets = {.max_tool_calls = 5, .judge_byte_budget_bytes = 1000, .page_budget_bytes = 100}};
}

JudgeLedgerPage CoveragePage(std::string handle, std::string tool, std::optional<std::string> source,
                             std::vector<RevisionRun> revisions = {}) {
  // Members not named here keep their defaults, so a caller that needs a continuation, arguments,
  // bodies or turns sets them on the returned page.
  return {.handle = std::move(handle),
          .tool = std::move(tool),
          .source = std::move(source),
          .revisions = std::move(revisions)};
}

// A "list_turns" page of `source` outlining `turns_json`.
JudgeLedgerPage TurnsPage(std::string handle, std::string source, std::string turns_json) {
  JudgeLedgerPage page = CoveragePage(std::move(handle), "list_turns", std::move(source));
  // The outline goes in as raw JSON text, which lets the callers feed the measure badly typed
  // entries and text that is no JSON.
  page.text = R"({"turns":)" + turns_json + "}";
  return page;
}

JudgeLedgerFooter CoverageFooter(std::optional<std::string> stop_reason, std::vector<std::string> refused = {}) {
  // Both totals lie below the header's budgets of 5 calls and 1000 bytes, so they come through
  // unclamped unless a test raises them.
  return {.tool_calls = 3,
          .delivered_bytes = 700,
          .stop_reason = std::move(stop_reason),
          .sources_refused = std::move(refused)};
}

EvalEvidenceOmission Omitted(std::string kind, int32_t count, std::optional<std::string> detail = std::nullopt) {
  return {.kind = std::move(kind), .count = count, .detail = std::move(detail)};
}

// A ledger that leaves one of each kind unread: S1's turn 1 (revisions 4
// to 6) was outlined and never read, page "p2" has an unasked
// continuation, body B was listed and never opened, S2 was consulted with
// revision 5 unread, and S4 never consulted.
std::vector<JudgeLedgerPage> UnreadPages() {
  std::vector<JudgeLedgerPage> pages;
  // Only turn 1 counts as not fetched. Page "p1" shows turn 0 whole, turn 2 is "truncated", and
  // turn 3 runs backwards from 9 to 8, an empty range with nothing left to read. The last three
  // entries carry a string revision, a numeric state and a bare number, and are dropped without
  // spoiling the others.
  pages.push_back(TurnsPage("t1", "S1",
                            R"([{"index":0,"start_revision":1,"end_revision":3,"range_state":"ok"},)"
                            R"({"index":1,"start_revision":4,"end_revision":6,"range_state":"ok"},)"
                            R"({"index":2,"start_revision":7,"end_revision":9,"range_state":"truncated"},)"
                            R"({"index":3,"start_revision":9,"end_revision":8,"range_state":"ok"},)"
                            R"({"index":4,"start_revision":"1","end_revision":2,"range_state":"ok"},)"
                            R"({"index":5,"start_revision":1,"end_revision":2,"range_state":7},7])"));
  // An outline that does not parse must add no turns and must not make the measurement fail.
  pages.push_back(TurnsPage("t2", "S2", "not json"));
  pages.push_back(CoveragePage("p1", "read_events", "S1", {{"S1", 1, 3}}));
  JudgeLedgerPage more = CoveragePage("p2", "read_events", "S1", {{"S1", 10, 10}});
  more.has_next = true;
  pages.push_back(more);
  JudgeLedgerPage continued = CoveragePage("p3", "read_events", "S2", {{"S2", 1, 2}});
  // This page has a continuation too, but "p4" asks for it, so "p2" stays the one page left
  // unfetched.
  continued.has_next = true;
  continued.bodies = {{.ref = "S2@1", .field = "output"}, {.ref = "S2@2", .field = "arguments", .ordinal = 1}};
  pages.push_back(continued);
  JudgeLedgerPage next = CoveragePage("p4", "read_events", "S2", {{"S2", 3, 4}});
  // A continuation is recognised by these arguments: the handle of the earlier page together with
  // `next`.
  next.args_json = R"({"page":"p3","next":true})";
  // The same body listed on a second page still counts as one unopened body, because bodies are
  // compared by key.
  next.bodies = {{.ref = "S2@1", .field = "output"}};
  pages.push_back(next);
  JudgeLedgerPage body = CoveragePage("b1", "read_body", std::nullopt);
  // The body is opened as "call" although "p3" listed it as "arguments"; both name the same body
  // of S2@2 at ordinal 1, so it counts as opened.
  body.bodies = {{.ref = "S2@2", .field = "call", .ordinal = 1}};
  pages.push_back(body);
  return pages;
}

TEST(EvidenceCoverageMeasureTest, RetrievalOmissionsAndStopReasons) {
  const std::vector<std::string> reasons = {"a", "b"};
  // Each reason of the scope gives its own omission, in the scope's order and ahead of the
  // ledger's. The vectors are compared element by element, so order matters throughout this test.
  const std::vector<EvalEvidenceOmission> scope_omissions = {Omitted("scope_incomplete", 1, "a"),
                                                             Omitted("scope_incomplete", 1, "b")};
  std::vector<EvalEvidenceOmission> unread = scope_omissions;
  // The plain "pages_not_fetched" counts continuations that were not asked for, and the one
  // detailed "unread_ranges" comes from S2's missing revision 5. S1 also has revisions 4 to 9
  // unshown, yet that count stays 1; its gap shows up as the unfetched turn.
  for (const auto& omission :
       {Omitted("turns_not_fetched", 1), Omitted("pages_not_fetched", 1), Omitted("bodies_not_fetched", 1),
        Omitted("sources_not_consulted", 1), Omitted("pages_not_fetched", 1, "unread_ranges")}) {
    unread.push_back(omission);
  }
  // Everything read: S1's turns, S1 and S2 whole, S4's one revision.
  std::vector<JudgeLedgerPage> all_read = {
      TurnsPage("t1", "S1", R"([{"index":0,"start_revision":11,"end_revision":12,"range_state":"ok"}])"),
      // A later outline of the same turn replaces the first.
      TurnsPage("t2", "S1", R"([{"index":0,"start_revision":1,"end_revision":3,"range_state":"ok"}])"),
      CoveragePage("p1", "read_events", "S1", {{"S1", 1, 3}, {"S1", 4, 10}}),
      CoveragePage("p2", "read_events", "S2", {{"S2", 1, 5}}), CoveragePage("p3", "read_events", "S4", {{"S4", 0, 0}})};

  // The last row uses `all_read`, whose first outline puts turn 0 at revisions 11 to 12, which no
  // page shows. Were it not replaced by the later outline of 1 to 3, that row would gain a
  // "turns_not_fetched".
  const struct {
    std::string name;
    std::vector<JudgeLedgerPage> pages;
    std::optional<JudgeLedgerFooter> footer;
    std::vector<EvalEvidenceOmission> omissions;
    // With something left unread and no known reason in the footer, "judge_stopped" is expected.
    // An incomplete scope alone is not the judge's doing, so the last row expects no stop reason.
    std::optional<std::string> stop_reason;
    std::vector<std::string> consulted;
    // A refused source can stand in both lists: S1 was read before its refusal and so is consulted
    // as well as unavailable.
    std::vector<std::string> unavailable;
  } cases[] = {
      {"an empty ledger consulted nothing",
       {},
       std::nullopt,
       {scope_omissions[0], scope_omissions[1], Omitted("sources_not_consulted", 3)},
       "judge_stopped",
       {},
       {"S3"}},
      {"one of each unread kind", UnreadPages(), std::nullopt, unread, "judge_stopped", {"S1", "S2"}, {"S3"}},
      {"an unknown stop reason counts as none",
       UnreadPages(),
       CoverageFooter("tired"),
       unread,
       "judge_stopped",
       {"S1", "S2"},
       {"S3"}},
      {"a known stop reason stands",
       UnreadPages(),
       CoverageFooter("byte_budget"),
       unread,
       "byte_budget",
       {"S1", "S2"},
       {"S3"}},
      {"a refused source is unavailable and never unconsulted",
       UnreadPages(),
       CoverageFooter("iteration_cap", {"S4", "S1"}),
       {scope_omissions[0], scope_omissions[1], Omitted("turns_not_fetched", 1), Omitted("pages_not_fetched", 1),
        Omitted("bodies_not_fetched", 1), Omitted("pages_not_fetched", 1, "unread_ranges")},
       "iteration_cap",
       {"S1", "S2"},
       {"S1", "S3", "S4"}},
      {"only an incomplete scope", all_read, std::nullopt, scope_omissions, std::nullopt, {"S1", "S2", "S4"}, {"S3"}},
  };
  // Deliberately not in revision order, so the comparison below shows that the citations come back
  // in the order given.
  const std::vector<EvalEvidenceCitation> citations = {{.ref = "S1@2", .digest = "d2"},
                                                       {.ref = "S1@1", .digest = "d1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JudgeLedger ledger(CoverageHeader(), c.pages, {}, c.footer);
    const EvalEvidenceCoverage coverage =
        EvidenceCoverageMeasure::ForRetrieval(CoverageScope(reasons), ledger, citations);
    EXPECT_EQ(coverage.policy_version, "coverage-v2");
    EXPECT_EQ(coverage.scope_version, "v3");
    EXPECT_EQ(coverage.omissions, c.omissions);
    EXPECT_EQ(coverage.stop_reason, c.stop_reason);
    EXPECT_EQ(coverage.sources_consulted, c.consulted);
    EXPECT_EQ(coverage.sources_unavailable, c.unavailable);
    EXPECT_EQ(coverage.citations, citations);
  }
}

TEST(EvidenceCoverageMeasureTest, OneShotCoverageAndTheLedgersParts) {
  // A one-shot judge is handed the trace itself, so the available sources count as consulted
  // without a ledger, and S3 alone is unavailable. The scope's own reasons are the omissions left.
  const EvalEvidenceCoverage one_shot = EvidenceCoverageMeasure::ForOneShot(CoverageScope({"a", "b"}), {});
  EXPECT_EQ(one_shot,
            (EvalEvidenceCoverage{.policy_version = "coverage-v2",
                                  .scope_version = "v3",
                                  .sources_consulted = std::vector<std::string>{"S1", "S2", "S4"},
                                  .sources_unavailable = std::vector<std::string>{"S3"},
                                  .citations = std::vector<EvalEvidenceCitation>{},
                                  .omissions = std::vector<EvalEvidenceOmission>{
                                      Omitted("scope_incomplete", 1, "a"), Omitted("scope_incomplete", 1, "b")}}));

  const JudgeLedger ledger(CoverageHeader(), UnreadPages(), {}, std::nullopt);
  const EvidenceCoverageMeasure::OutlinedTurnMap turns = EvidenceCoverageMeasure::OutlinedTurns(ledger);
  // Of the seven entries in page "t1" the four with proper types remain, including the truncated
  // and the backwards one; "t2" adds none.
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(turns.at({"S1", 2}), (EvidenceCoverageMeasure::OutlinedTurn{"truncated", 7, 9}));
  EXPECT_EQ(EvidenceCoverageMeasure::UnopenedBodies(ledger),
            std::set<std::string>{EvidenceCanonicalContent::BodyKey("S2@1", "output", std::nullopt)});

  // Interval sets: a turn spanning nearly the whole 64-bit range costs one
  // run, and is covered only when every revision was shown.
  const int64_t top = std::numeric_limits<int64_t>::max();
  // The two runs are given out of order and touch at 4 and 5, so they must be joined before a
  // range from 1 to the top can be found covered.
  const JudgeLedger wide(CoverageHeader(),
                         {CoveragePage("p1", "read_events", "S1", {{"S1", 5, top}}),
                          CoveragePage("p2", "read_events", "S1", {{"S1", 1, 4}})},
                         {}, std::nullopt);
  EXPECT_TRUE(EvidenceCoverageMeasure::Covered(wide, "S1", 1, top));
  // Revisions 1 to 3 were shown but 0 was not, and one missing revision is enough to leave a range
  // uncovered.
  EXPECT_FALSE(EvidenceCoverageMeasure::Covered(wide, "S1", 0, 3));
  EXPECT_FALSE(EvidenceCoverageMeasure::Covered(wide, "S2", 1, 1));
  // A range whose end lies before its start holds no revision, so it is covered even for a source
  // with no page at all.
  EXPECT_TRUE(EvidenceCoverageMeasure::Covered(wide, "S2", 2, 1));
  // The runs hold top - 4 and 4 revisions, which add up to exactly the largest 64-bit value
  // without overflowing.
  EXPECT_EQ(wide.ShownRevisionCount("S1"), top);
}

TEST(EvidenceCoverageMeasureTest, TraceCoverageClampsIntoItsMaxima) {
  std::vector<JudgeLedgerPage> pages = {CoveragePage("p1", "read_events", "S1"),
                                        CoveragePage("o1", "orientation", std::nullopt),
                                        CoveragePage("p2", "read_events", "S1")};
  pages[0].text = std::string(300, 'x');
  pages[1].text = std::string(50, 'y');
  pages[2].text = std::string(20, 'z');
  const struct {
    std::string name;
    std::optional<JudgeLedgerFooter> footer;
    int32_t iterations;
    int32_t cap;
    bool tripped;
    // Without a footer the bytes are added up from the page texts: 300 + 20 = 320. The 50 bytes of
    // the orientation page are left out.
    int64_t delivered;
    int32_t iterations_used;
    // The cap is raised to 0 first and the iterations are then held between 0 and the cap: 12
    // under a cap of 10 gives 10, -3 gives 0, and 3 under a cap of -1 gives 0.
    int32_t max_iterations;
  } cases[] = {
      {"a budget stop", CoverageFooter("byte_budget"), 4, 10, true, 700, 4, 10},
      {"the iteration cap is no budget stop", CoverageFooter("iteration_cap"), 12, 10, false, 700, 10, 10},
      {"without a footer the p pages count", std::nullopt, -3, 10, false, 320, 0, 10},
      {"a negative cap counts as 0", std::nullopt, 3, -1, false, 320, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JudgeLedger ledger(CoverageHeader(), pages, {}, c.footer);
    const Result<EvalTraceCoverage> trace =
        EvidenceCoverageMeasure::RetrievalTraceCoverage(ledger, c.iterations, c.cap);
    ASSERT_TRUE(trace.has_value());
    EXPECT_EQ(trace->mode, "evidence_retrieval");
    EXPECT_EQ(trace->budget_tripped, c.tripped);
    EXPECT_EQ(trace->delivered_bytes, c.delivered);
    EXPECT_EQ(trace->budget_bytes, 1000);
    EXPECT_EQ(trace->iterations_used, c.iterations_used);
    EXPECT_EQ(trace->max_iterations, c.max_iterations);
    // Tool calls come from the footer, not from the number of pages, so a ledger with three pages
    // and no footer reports 0.
    EXPECT_EQ(trace->tool_calls, c.footer ? 3 : 0);
    EXPECT_EQ(trace->max_tool_calls, 5);
  }
  // A footer above the header's budgets is cut down to them: 5000 bytes become 1000 and 9 calls
  // become 5.
  JudgeLedgerFooter over = CoverageFooter("time_budget");
  over.delivered_bytes = 5000;
  over.tool_calls = 9;
  const Result<EvalTraceCoverage> clamped =
      EvidenceCoverageMeasure::RetrievalTraceCoverage(JudgeLedger(CoverageHeader(), {}, {}, over), 1, 10);
  EXPECT_EQ(clamped->delivered_bytes, 1000);
  EXPECT_EQ(clamped->tool_calls, 5);

  // The budgets are kept in the header, so without one there are no maxima to report and the
  // result is an error, even though pages exist.
  const Result<EvalTraceCoverage> headless =
      EvidenceCoverageMeasure::RetrievalTraceCoverage(JudgeLedger(std::nullopt, pages, {}, std::nullopt), 1, 10);
  ASSERT_TRUE(headless.has_error());
  EXPECT_EQ(headless.error().code, ErrorReason::kInvalid);
  EXPECT_EQ(headless.error().message, "the ledger has no header");
}

TEST(EvidenceCoverageMeasureTest, IterationCapCountsTurnsOfAvailableCountedSources) {
  JudgeLedgerPage page = CoveragePage("t1", "list_turns", "S1");
  // The last entry names no source and so can count toward none.
  page.turns = {{"S1", 0}, {"S1", 1}, {"S1", 2}, {"S2", 0},        {"S3", 0},
                {"S4", 0}, {"S4", 1}, {"S4", 2}, {std::nullopt, 0}};
  const JudgeLedger ledger(CoverageHeader(), {page}, {}, std::nullopt);
  // S1 and S4 carry counts (3 + 2); S2 has none and S3 is unavailable. S4's
  // three read turns count, and the total (5) caps the 6 fetched.
  EXPECT_EQ(EvidenceCoverageMeasure::IterationCap("cat", "q1", CoverageScope(), ledger, 8),
            (EvalQuestionFailure{.category = "cat",
                                 .question_id = "q1",
                                 .code = "iteration_cap",
                                 .max_iterations = 8,
                                 .turns_fetched = 5,
                                 .turns_total = 5}));

  EvidenceScopeState uncounted = CoverageScope();
  // With no counts there is no total to compare with, so the fetched number drops to 0 as well,
  // although the page holds nine turns.
  for (EvidenceSourceDto& source : uncounted.sources) source.turn_count.reset();
  const EvalQuestionFailure none = EvidenceCoverageMeasure::IterationCap("cat", "q1", uncounted, ledger, 8);
  EXPECT_EQ(none.turns_total, 0);
  EXPECT_EQ(none.turns_fetched, 0);

  EvidenceScopeState huge = CoverageScope();
  // Two sources at the 32-bit maximum add up to 4294967294, which does not fit, so the total must
  // stop at the maximum rather than wrap.
  huge.sources[0].turn_count = std::numeric_limits<int32_t>::max();
  huge.sources[3].turn_count = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(EvidenceCoverageMeasure::IterationCap("cat", "q1", huge, ledger, 8).turns_total,
            std::numeric_limits<int32_t>::max());
}

}  // namespace
}  // namespace drav
