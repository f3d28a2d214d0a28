/*
 * The tests build a retrospective's evidence text through a CurlTransport client against an
 * in-process hub server. A test scripts answers for the event, turn and body routes, hands in
 * judged questions that cite references, and compares the excerpt as a whole; some then read the
 * server's request log to see what was asked for. Answers are used up in request order, so a
 * script also pins the order of reading. The last suite calls the static helpers for cutting,
 * parsing and ranking without a server.
 */
#include "eval/evidence_retrospective_inputs.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "tests/support/http_test_server.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using test_server::EvidenceAnswer;
using test_server::EvidenceRequest;
using testing::RunOn;

EvidenceScopeState RetrospectiveScope(std::vector<std::string> incomplete = {}) {
  // Members are initialized in the order written, so complete looks at the list before the next
  // line moves it away; with the two swapped, an incomplete scope would claim to be complete.
  return {.scope_version = "v5",
          .complete = incomplete.empty(),
          .incomplete_reasons = std::move(incomplete),
          .sources = {{.source_id = "S1"}, {.source_id = "S2"}},
          .token = "tok-r"};
}

// With no outcome or verdict the optional stays empty, which the ranking treats differently from a
// word such as "insufficient_evidence".
EvalQuestionAssessment Judged(std::string id, std::optional<std::string> outcome, std::optional<std::string> verdict,
                              std::vector<std::string> cited, std::optional<std::string> stop_reason = std::nullopt) {
  EvalQuestionAssessment assessment{
      .category = "c", .question_id = std::move(id), .outcome = std::move(outcome), .verdict = std::move(verdict)};
  EvalEvidenceCoverage coverage{.policy_version = "coverage-v2", .stop_reason = std::move(stop_reason)};
  // Nothing here creates the citations list, so the helper relies on a new coverage already
  // holding one. The loop moves out of cited, which is a by-value copy, so callers keep their
  // strings.
  for (std::string& ref : cited) coverage.citations->push_back({.ref = std::move(ref), .digest = "d"});
  assessment.evidence_coverage = std::move(coverage);
  return assessment;
}

// An events answer of one entry whose text is `text`.
EvidenceAnswer EventsWithText(const std::string& text) {
  // The text goes between the JSON quotes as it is, so callers must pass nothing that needs
  // escaping, such as a quote or a backslash.
  return {200, R"({"entries":[{"kind":"assistant_text","ref":"AgentSession-a@1","text":")" + text + R"("}]})"};
}

class EvidenceRetrospectiveInputsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // Each call makes its own read client and builder, so nothing but the server's script and
  // request log carries over between two builds of one test. A lost scope comes back as fields of
  // the excerpt and not as an error, which is why value() also works for the 409 cases.
  EvidenceExcerpt Build(const std::vector<EvalQuestionAssessment>& assessments, int32_t budget,
                        const std::optional<EvidenceRetrospectiveInputs::ObligationCitations>& obligations = {},
                        std::vector<std::string> incomplete = {}) {
    EvidenceReadClient reads(http_, server_.base_url(), "sess-1");
    EvidenceRetrospectiveInputs inputs(reads);
    return RunOn(io_, inputs.BuildTraceAsync(RetrospectiveScope(std::move(incomplete)), assessments, budget,
                                             obligations, {}))
        .value();
  }
  void Script(std::string route, std::vector<EvidenceAnswer> answers) {
    server_.evidence().Script("GET", std::move(route), std::move(answers));
  }
  // The log covers the whole test, not just the latest build, so callers look at the first or last
  // entry or ask before a second build adds more.
  std::vector<std::string> Queries(std::string_view route) {
    std::vector<std::string> queries;
    for (const EvidenceRequest& request : server_.evidence().Requests("GET", route)) queries.push_back(request.query);
    return queries;
  }

  test_server::TestHubServer server_;
  boost::asio::io_context io_;
  // Its initializer uses io_, so io_ has to be declared above it; that order also destroys the
  // client before the loop it runs on.
  HttpClient http_{"evidence", std::make_shared<CurlTransport>(io_, TransportOptions{})};
};

// Sorted by rank the references come out as @1 (warn and fail), @2 (not assessed), @3 (pass). The
// input lists them nearly the other way round, so keeping input order would fail the test.
TEST_F(EvidenceRetrospectiveInputsTest, ExcerptsInRankOrderWhileTheBudgetLasts) {
  // Fails and warnings first, then questions not assessed, then passes; a
  // reference cited twice is read once, at its first place.
  const std::vector<EvalQuestionAssessment> assessments = {
      Judged("q-pass", "assessed", "pass", {"AgentSession-a@3"}, "byte_budget"),
      Judged("q-none", "insufficient_evidence", std::nullopt, {"AgentSession-a@2"}, "byte_budget"),
      Judged("q-warn", std::nullopt, "warn", {"AgentSession-a@1"}),
      Judged("q-fail", "assessed", "fail", {"AgentSession-a@1"}, "time_budget"),
  };
  // The obligations name references that the questions cite already. They must not raise the total
  // of 3 or show a line twice.
  const EvidenceRetrospectiveInputs::ObligationCitations obligations = {
      {"q-none", {{.ref = "AgentSession-a@3", .digest = "d"}}},
      {"q-pass", {{.ref = "AgentSession-a@1", .digest = "d"}}}};
  // Lines of 900, 300 and 400 bytes ("AgentSession-a@n: " and "\n" take 19).
  Script("evidence-events", {EventsWithText(std::string(881, 'a')), EventsWithText(std::string(281, 'b')),
                             EventsWithText(std::string(381, 'c'))});
  // The first line takes 900 of the 1,000 bytes. The second would make it 1,200, so the build
  // stops there and counts both remaining references as omitted.
  const EvidenceExcerpt one = Build(assessments, 1000, obligations);
  // byte_budget stops two questions but is named once. The stops do not follow the rank order,
  // which would put time_budget first.
  const std::string summary =
      "Scope v5: 2 source(s), complete over the root and its subagent lanes. Budget stops: byte_budget, time_budget.";
  EXPECT_EQ(one, (EvidenceExcerpt{.text = summary + "\n\nCited evidence (1 of 3 shown; 2 omitted for space):\n" +
                                          "AgentSession-a@1: " + std::string(881, 'a') + "\n"}));
  // The second was read and did not fit; the third was never read.
  EXPECT_EQ(Queries("evidence-events"),
            (std::vector<std::string>{"token=tok-r&ref=AgentSession-a%401", "token=tok-r&ref=AgentSession-a%402"}));

  // The new script replaces what the last build left over; otherwise the unread answer of 381 c's
  // would come first here.
  Script("evidence-events", {EventsWithText("one"), EventsWithText("two"), EventsWithText("three")});
  // With nothing omitted the heading gives the plain total, without the "shown" and "omitted"
  // parts.
  EXPECT_EQ(
      Build(assessments, 1000, obligations).text,
      summary + "\n\nCited evidence (3):\nAgentSession-a@1: one\nAgentSession-a@2: two\nAgentSession-a@3: three\n");

  // A first line over the budget is still shown.
  Script("evidence-events", {EventsWithText(std::string(5000, 'x'))});
  // The text of 5,000 is cut to 1,500 before it is placed. That is still above the budget of
  // 1,000, but the first line is exempt, so a small budget does not leave the section empty.
  EXPECT_EQ(Build({Judged("q", "assessed", "fail", {"AgentSession-a@1", "AgentSession-a@2"})}, 1000).text,
            "Scope v5: 2 source(s), complete over the root and its subagent lanes. No budget stops.\n\n"
            "Cited evidence (1 of 2 shown; 1 omitted for space):\nAgentSession-a@1: " +
                std::string(1500, 'x') + "\n");

  // Built without Judged, this question has no evidence coverage at all. The build must take that
  // as no citations and no budget stop.
  EvalQuestionAssessment uncovered{.category = "c", .question_id = "q"};
  EXPECT_EQ(Build({uncovered}, 1000, std::nullopt, {"a", "b"}).text,
            "Scope v5: 2 source(s), incomplete (a, b). No budget stops.\n\nCited evidence (0):\n");
}

// An unreadable reference costs its own line and nothing more: the build goes on and puts a fixed
// marker where the text would be.
TEST_F(EvidenceRetrospectiveInputsTest, EachReferenceKindIsExcerptedOrMarkedUnreadable) {
  // This entry carries its plan as a reference to a body, so the excerpt depends on a second read,
  // on the body route. Two cases below let that read fail in different ways.
  const std::string plan_with_body =
      R"({"entries":[{"kind":"plan_entry","ref":"AgentSession-a@4","event_type":"plan","payload_body":{"ref":"AgentSession-a@4","field":"payload"}}]})";
  // Entries are joined by one space, and an entry with neither text, output nor event type still
  // adds an empty part, hence the two spaces in "ping  end". A turn is tried through its row's
  // events_ref first and through its card next; the row with index "2" as a string does not count
  // as turn 2. A body that is JSON without content gives an empty excerpt, while one that is not
  // JSON gives the marker.
  const struct {
    std::string name;
    std::string ref;
    std::vector<EvidenceAnswer> events;
    std::vector<EvidenceAnswer> turns;
    std::vector<EvidenceAnswer> bodies;
    std::string excerpt;
  } cases[] = {
      {"events joined, falling back to output and event type",
       "AgentSession-a@1-3",
       {{200, R"({"entries":[{"kind":"user_message","text":"hi"},{"kind":"tool_result","output":"ok"},)"
              R"({"kind":"other","event_type":"ping"},{"kind":"other"},{"kind":"assistant_text","text":"end"}]})"}},
       {},
       {},
       "hi ok ping  end"},
      {"a plan entry with its inline plan and deferred text",
       "AgentSession-a@4",
       {{200, R"({"entries":[{"kind":"plan_entry","event_type":"plan","plan_content":{"a":[1, 2]},)"
              R"("text_body":{"ref":"AgentSession-a@4","field":"text","ordinal":2}}]})"}},
       {},
       {{200, R"({"content":"step one"})"}},
       R"(plan {"a":[1,2]} step one)"},
      {"a plan body that is gone",
       "AgentSession-a@4",
       {{200, plan_with_body}},
       {},
       {{404, ""}},
       "[no longer readable]"},
      {"a plan body without content",
       "AgentSession-a@4",
       {{200, plan_with_body}},
       {},
       {{200, "not json"}},
       "[no longer readable]"},
      {"a refused events read", "AgentSession-a@1", {{500, ""}}, {}, {}, "[no longer readable]"},
      {"events that are no JSON", "AgentSession-a@1", {{200, "<html>"}}, {}, {}, "[no longer readable]"},
      {"no reference", "not a ref", {}, {}, {}, "[no longer readable]"},
      {"a turn through its events",
       "AgentSession-a#g1t2",
       {EventsWithText("turn text")},
       {{200,
         R"({"turns":[{"index":1,"events_ref":"AgentSession-a@1"},{"index":2,"events_ref":"AgentSession-a@5-6"}]})"}},
       {},
       "turn text"},
      {"a turn without events from its card",
       "AgentSession-a#g1t2",
       {},
       {{200, R"({"turns":[{"index":"2","events_ref":"AgentSession-a@1"},{"index":2}]})"}},
       {{200, R"({"content":"card"})"}},
       "card"},
      {"a turn whose events are unreadable from its card",
       "AgentSession-a#g1t2",
       {{404, ""}},
       {{200, R"({"turns":[{"index":2,"events_ref":"AgentSession-a@5"}]})"}},
       {{200, R"({"content":"card"})"}},
       "card"},
      {"a card without content", "AgentSession-a#g1t2", {}, {{503, ""}}, {{200, R"({"size":3})"}}, ""},
      {"a card that is gone", "AgentSession-a#g1t2", {}, {{503, ""}}, {{404, ""}}, "[no longer readable]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script("evidence-events", c.events);
    Script("evidence-turns", c.turns);
    Script("evidence-body", c.bodies);
    // The budget of 10,000 is far above any of these lines, so a wrong excerpt cannot be blamed on
    // space.
    EXPECT_EQ(Build({Judged("q", "assessed", "fail", {c.ref})}, 10000).text,
              "Scope v5: 2 source(s), complete over the root and its subagent lanes. No budget stops.\n\n"
              "Cited evidence (1):\n" +
                  c.ref + ": " + c.excerpt + "\n");
  }
  // The log spans all cases. Its first body read belongs to the deferred text of the second case,
  // its last to the card of the final one.
  const std::vector<std::string> bodies = Queries("evidence-body");
  ASSERT_FALSE(bodies.empty());
  // The ordinal is sent because the text_body named one; the card read below has none and leaves
  // the parameter out.
  EXPECT_EQ(bodies[0], "token=tok-r&ref=AgentSession-a%404&field=text&offset=0&max_bytes=1500&ordinal=2");
  EXPECT_EQ(bodies.back(), "token=tok-r&ref=AgentSession-a%23g1t2&field=card&offset=0&max_bytes=1500");
  // The turn reference is taken apart for this read: the part before "#" becomes the source, and
  // the 2 of "g1t2" the index of the single row wanted.
  EXPECT_EQ(Queries("evidence-turns").back(), "token=tok-r&source=AgentSession-a&from_index=2&take=1");
}

// A 409 is handled unlike the 404, 500 and 503 answers above: it ends the whole build in place of
// marking one line.
TEST_F(EvidenceRetrospectiveInputsTest, AMovedScopeEndsTheBuildWithNoText) {
  const std::vector<EvalQuestionAssessment> assessments = {
      Judged("q", "assessed", "fail", {"AgentSession-a@1", "AgentSession-a@2", "AgentSession-a#g1t1"})};
  // The two plain references are answered first in each case, so text has been collected by the
  // time the turn reference meets the 409. The cases put that 409 at each read a turn can lead to:
  // its row, its card, its events, and a plan body inside those events.
  const struct {
    std::string name;
    std::vector<EvidenceAnswer> events;
    std::vector<EvidenceAnswer> turns;
    std::vector<EvidenceAnswer> bodies;
  } cases[] = {
      {"the turn row", {EventsWithText("a"), EventsWithText("b")}, {{409, ""}}, {}},
      {"the card", {EventsWithText("a"), EventsWithText("b")}, {{200, "{}"}}, {{409, ""}}},
      {"the turn's events",
       {EventsWithText("a"), EventsWithText("b"), {409, ""}},
       {{200, R"({"turns":[{"index":1,"events_ref":"AgentSession-a@7"}]})"}},
       {}},
      {"a plan body",
       {EventsWithText("a"),
        EventsWithText("b"),
        {200, R"({"entries":[{"kind":"plan_entry","payload_body":{"ref":"AgentSession-a@7","field":"payload"}}]})"}},
       {{200, R"({"turns":[{"index":1,"events_ref":"AgentSession-a@7"}]})"}},
       {{409, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script("evidence-events", c.events);
    Script("evidence-turns", c.turns);
    Script("evidence-body", c.bodies);
    // Comparing the whole struct also proves that the text is empty, so the lines for "a" and "b"
    // were thrown away.
    EXPECT_EQ(Build(assessments, 10000), (EvidenceExcerpt{.scope_lost = true, .status = 409}));
  }
}

TEST(EvidenceRetrospectiveInputsPartsTest, CutsAtCodePointsAndReadsAnswers) {
  // 1,499 units and a surrogate pair: the pair does not fit.
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(EvidenceRetrospectiveInputs::Cut(std::string(1499, 'a') + emoji), std::string(1499, 'a'));
  // The emoji is four bytes but counts as two units: 1,498 + 2 is exactly the limit of 1,500, so
  // it stays whole and the "b" is dropped.
  EXPECT_EQ(EvidenceRetrospectiveInputs::Cut(std::string(1498, 'a') + emoji + "b"), std::string(1498, 'a') + emoji);
  // An empty string means the answer was JSON without a content string; nullopt means it was not
  // JSON. The builder needs the difference to choose between an empty excerpt and the marker.
  EXPECT_EQ(EvidenceRetrospectiveInputs::Content("{}"), "");
  EXPECT_EQ(EvidenceRetrospectiveInputs::Content(R"({"content":7})"), "");
  EXPECT_EQ(EvidenceRetrospectiveInputs::Content("nope"), std::nullopt);
  // The index is compared as a number, so 3.0 finds turn 3.
  EXPECT_EQ(EvidenceRetrospectiveInputs::EventsRefOf(R"({"turns":[{"index":3.0,"events_ref":"S@1"}]})", 3), "S@1");
  EXPECT_EQ(EvidenceRetrospectiveInputs::EventsRefOf(R"({"turns":[{"index":3}]})", 3), std::nullopt);
  EXPECT_EQ(EvidenceRetrospectiveInputs::EventsRefOf("[", 3), std::nullopt);

  // Lower ranks are excerpted first. An outcome other than "assessed" decides by itself, so a
  // "pass" that is not applicable gets 1 and not 2; without an outcome the verdict decides, and
  // with neither the question ranks with the failures.
  const auto rank = [](std::optional<std::string> outcome, std::optional<std::string> verdict) {
    return EvidenceRetrospectiveInputs::Rank({.outcome = std::move(outcome), .verdict = std::move(verdict)});
  };
  EXPECT_EQ(rank(std::nullopt, "pass"), 2);
  EXPECT_EQ(rank("assessed", "warn"), 0);
  EXPECT_EQ(rank("not_applicable", "pass"), 1);
  EXPECT_EQ(rank(std::nullopt, std::nullopt), 0);
}

}  // namespace
}  // namespace drav
