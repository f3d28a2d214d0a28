/*
 * Runs the orientation builder and the first-view reader against a test hub server whose evidence
 * routes answer from scripts, then checks the pages, the joined text and the queries that reached
 * the server. A test scripts its routes first, runs the coroutine on the fixture's io_context
 * until it has a result, and then reads the recorded requests. Statuses 409 and 404 mean a lost
 * scope in these tests, while a busy, failed or unreadable call summary leaves the orientation
 * standing with a sentence in its place. The byte-bounded cut is checked on its own, without a
 * server.
 */
#include "eval/evidence_orientation.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "eval/evidence_read_client.h"
#include "eval/evidence_scope_client.h"
#include "tests/support/http_test_server.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing::RunOn;

// Compared as part of the complete text, down to the blank line at its end, so a change to the
// builder's wording has to be made here too.
constexpr std::string_view kOrientationCoverageText =
    "This evaluation reads this session and its subagent lanes. Separately recorded child sessions and "
    "continuations are outside it.\n\n";
// The next_cursor makes this outline an unfinished one: its two turns are counted, and the source
// still adds one to unfinished_outlines.
constexpr std::string_view kOrientationOutline =
    R"({"source_id":"AgentSession-root","turns":[{"turn_ref":"AgentSession-root#g1t0","index":0},)"
    R"({"turn_ref":"AgentSession-root#g1t1","index":1}],"next_cursor":"t2"})";

// Tests vary the id, the kind and the availability; the revisions and the turn count stay fixed.
EvidenceSourceDto OrientationSource(std::string id, std::string kind, std::string availability) {
  return EvidenceSourceDto{.source_id = std::move(id),
                           .kind = std::move(kind),
                           .session_id = "s1",
                           .revision_cutoff = 40,
                           .first_revision = 1,
                           .turn_count = 2,
                           .availability = std::move(availability)};
}

// Member order matters here: http_ builds its transport on io_, so io_ has to be declared first,
// and destruction in reverse order lets client_ and http_ go before io_ and server_. The client is
// created in SetUp because it is given the base URL of the started server.
class EvidenceOrientationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    client_ = std::make_unique<EvidenceReadClient>(http_, server_.base_url(), "s1");
  }

  // max_bytes bounds the whole orientation text, while the fixed 16'384 reappears as budget_bytes
  // in the outline and summary queries. The builder is a local, which works because RunOn returns
  // a finished result before it goes out of scope.
  Result<EvidenceOrientation> Build(const EvidenceScopeState& state, int32_t max_bytes = 65'536) {
    const EvidenceOrientationBuilder builder(*client_);
    return RunOn(io_, builder.BuildAsync(state, max_bytes, 16'384, {}));
  }
  // seed_offset is the number of the first page handle, so the default of 3 yields o3, o4 and so
  // on, after pages that were numbered earlier.
  Result<EvidenceFirstViewRead> FirstView(int32_t seed_offset = 3) {
    return RunOn(io_, EvidenceFirstViewReader::ReadAsync(*client_, "tok", "audit", seed_offset, {}));
  }

  test_server::TestHubServer server_;
  boost::asio::io_context io_;
  HttpClient http_{"evidence", std::make_shared<CurlTransport>(io_, TransportOptions{})};
  std::unique_ptr<EvidenceReadClient> client_;
};

TEST_F(EvidenceOrientationTest, SentencesSourcesOutlineAndBusySummaryInOrder) {
  server_.evidence().Script("GET", "evidence-turns", {{200, std::string(kOrientationOutline)}});
  server_.evidence().Script("GET", "evidence-calls/summary", {{503, "busy"}});
  EvidenceScopeState state{.complete = true, .token = "tok"};
  // The lane comes before the root on purpose: the outline has to be asked for the root by its
  // kind, not for whichever source is first.
  state.sources = {OrientationSource("AgentSubsession-lane", "lane", "available"),
                   OrientationSource("AgentSession-root", "root", "available")};
  Result<EvidenceOrientation> built = Build(state);
  ASSERT_TRUE(built) << built.error().message;
  ASSERT_EQ(built->pages.size(), 2u);
  EXPECT_EQ(built->pages[0].handle, "o0");
  EXPECT_EQ(built->pages[0].tool, "list_sources");
  EXPECT_EQ(built->pages[1].handle, "o1");
  EXPECT_EQ(built->pages[1].tool, "list_turns");
  EXPECT_EQ(built->pages[1].args_json, R"({"source":"AgentSession-root"})");
  // Full equality fixes the order of the parts and the blank line after each: coverage, scope
  // sentence, source list, outline, summary sentence. The 503 is what adds the words about the
  // busy index.
  EXPECT_EQ(built->text, std::string(kOrientationCoverageText) + "Scope is complete over these sources.\n\n" +
                             built->pages[0].text + "\n\n" + built->pages[1].text + "\n\n" +
                             "The call summary is unavailable (the index is busy); every event is still reachable "
                             "through the tools.\n\n");
  EXPECT_EQ(built->outlined_turns, 2);
  EXPECT_EQ(built->unfinished_outlines, 1);
  EXPECT_EQ(built->OutlineTurns(), (std::vector<SourceTurn>{{"AgentSession-root", 0}, {"AgentSession-root", 1}}));
  // A busy summary is not a failure of the orientation, so no status is reported.
  EXPECT_EQ(built->failed_status, std::nullopt);

  const std::vector<test_server::EvidenceRequest> outline = server_.evidence().Requests("GET", "evidence-turns");
  // A single request shows two things: the lane was not outlined, and the cursor t2 was not
  // followed to a second page.
  ASSERT_EQ(outline.size(), 1u);
  EXPECT_EQ(outline[0].query, "token=tok&source=AgentSession-root&budget_bytes=16384");
  const auto summary = server_.evidence().Requests("GET", "evidence-calls/summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].query, "token=tok&budget_bytes=16384");
}

// Each case pairs one summary reply with its effect. A set failed status means that the
// orientation as a whole is given up; otherwise page tells whether the summary became a page or a
// sentence.
TEST_F(EvidenceOrientationTest, SummaryOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::optional<int32_t> failed;
    bool page;
  };
  // A 200 is not enough for a page: the body must parse and its index_state must not be
  // "unavailable". Of the error statuses, 500 costs the summary alone, while 409 and 404 end the
  // orientation.
  const std::vector<Case> cases = {
      {200, R"({"index_state":"ready","groups":[],"next_cursor":"x"})", std::nullopt, true},
      {200, R"({"index_state":"unavailable","groups":[]})", std::nullopt, false},
      {200, "not json", std::nullopt, false},
      {500, "{}", std::nullopt, false},
      {409, "{}", 409, false},
      {404, "{}", 404, false},
  };
  for (const Case& c : cases) {
    server_.evidence().Script("GET", "evidence-calls/summary", {{c.status, c.body}});
    // No available root: no outline is asked for and none is unfinished.
    EvidenceScopeState state{.complete = false, .incomplete_reasons = {"a", "b"}, .token = "tok"};
    state.sources = {OrientationSource("AgentSession-root", "root", "unavailable")};
    Result<EvidenceOrientation> built = Build(state);
    ASSERT_TRUE(built) << built.error().message;
    if (c.failed) {
      // Equality with Failed(status) proves that the source list, gathered before the summary was
      // asked for, is not kept either.
      EXPECT_EQ(*built, EvidenceOrientation::Failed(*c.failed)) << c.status;
      continue;
    }
    EXPECT_EQ(built->unfinished_outlines, 0);
    EXPECT_NE(built->text.find("\n\nScope is incomplete: a, b.\n\n"), std::string::npos) << built->text;
    ASSERT_EQ(built->pages.size(), c.page ? 2u : 1u) << c.body;
    if (c.page) {
      EXPECT_EQ(built->pages[1].tool, "summarize_calls");
      // The summary's next_cursor is taken out of the text and turned into has_next. The handle is
      // o1 because the source list holds o0 and there is no outline between them.
      EXPECT_EQ(built->pages[1].text, R"({"page":"o1","has_next":true,"index_state":"ready","groups":[]})");
    } else {
      // Unlike the 503 case, this sentence gives no reason in brackets.
      EXPECT_TRUE(built->text.ends_with(
          "The call summary is unavailable; every event is still reachable through the tools.\n\n"))
          << c.body;
    }
  }
  EXPECT_TRUE(server_.evidence().Requests("GET", "evidence-turns").empty());
}

// A handle is used up by a page that is kept, not by one that was tried, so the numbering has no
// gaps when a page is left out for its size.
TEST_F(EvidenceOrientationTest, APageThatDoesNotFitLeavesItsHandleToTheNext) {
  server_.evidence().Script("GET", "evidence-turns", {{409, "{}"}});
  EvidenceScopeState state{.complete = true, .token = "tok"};
  // The lane ids alone come to 710 bytes (10 of 17 bytes and 30 of 18), so a page listing them
  // cannot fit into the 700 bytes allowed below, though it fits the default limit.
  for (int i = 0; i < 40; ++i)
    state.sources.push_back(OrientationSource("AgentSubsession-" + std::to_string(i), "lane", "available"));
  state.sources.push_back(OrientationSource("AgentSession-root", "root", "available"));
  // A lost scope on the outline drops what was gathered.
  Result<EvidenceOrientation> lost = Build(state);
  ASSERT_TRUE(lost) << lost.error().message;
  EXPECT_EQ(*lost, EvidenceOrientation::Failed(409));

  server_.evidence().Script("GET", "evidence-turns", {{200, std::string(kOrientationOutline)}});
  server_.evidence().Script("GET", "evidence-calls/summary", {{200, R"({"groups":[]})"}});
  // With the source list too large for 700 bytes, the outline takes o0 and the summary o1; the
  // smaller pages are still tried after the one that failed to fit.
  Result<EvidenceOrientation> built = Build(state, 700);
  ASSERT_TRUE(built) << built.error().message;
  ASSERT_EQ(built->pages.size(), 2u);
  EXPECT_EQ(built->pages[0].tool, "list_turns");
  EXPECT_EQ(built->pages[0].handle, "o0");
  // The handle is also written inside the page's JSON, so the text must carry the reassigned
  // number as well as the field.
  EXPECT_TRUE(built->pages[0].text.starts_with(R"({"page":"o0",)"));
  EXPECT_EQ(built->pages[1].handle, "o1");
  EXPECT_LE(built->text.size(), 700u);
}

// The length is halved in UTF-16 units, but the limit is checked in UTF-8 bytes. For "abcdefghij"
// and 3 bytes, 10 units become 5, still too long, then 2, which gives "ab" although three letters
// would fit. For "a", an emoji and "bc" at 4 bytes, 5 units become 2, which would split the
// emoji's pair, so the cut falls back to "a".
TEST(EvidenceOrientationCutTest, HalvesByCharactersUntilItFits) {
  struct Case {
    std::string text;
    int32_t max_bytes;
    std::string cut;
  };
  const std::vector<Case> cases = {
      {"abcdefghij", 3, "ab"},
      {"abcdefghij", 10, "abcdefghij"},
      {"abc", 0, ""},
      {"", 5, ""},
      // é is one unit of two bytes; a pair of units (an emoji) is never split.
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 4, "\xC3\xA9"},
      {"a\xF0\x9F\x98\x80"
       "bc",
       4, "a"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 5, "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(EvidenceOrientationBuilder::Cut(c.text, c.max_bytes), c.cut) << c.text;
}

// Four sections go in and two pages come out. The "calls" section has no body under its kind and
// the "unknown" kind is dropped; neither uses up a handle, so the events page follows o3 directly
// as o4.
TEST_F(EvidenceOrientationTest, FirstViewSectionsBecomeSeededPages) {
  server_.evidence().Script(
      "GET", "evidence-first-view",
      {{200,
        R"({"state":"built","strategy":"audit","strategy_version":"3","guidance":"Read the plan first.","sections":[)"
        R"({"kind":"turns","purpose":"Outline","turns":{"source_id":"AgentSession-root","turns":[{"turn_ref":"AgentSession-root#g1t0","index":0}]}},)"
        R"({"kind":"calls","purpose":"Missing"},{"kind":"unknown","unknown":{}},)"
        R"({"kind":"events","events":{"source_id":"AgentSession-root","entries":[{"ref":"AgentSession-root@2","revision":2}]}}],)"
        R"("omitted_sections":[{"purpose":"p","reference":"r"},{"purpose":"q"},{"reference":"s"},7]})"}});
  Result<EvidenceFirstViewRead> read = FirstView();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(read->answered);
  EXPECT_FALSE(read->scope_lost);
  ASSERT_TRUE(read->view);
  const EvidenceFirstView& view = *read->view;
  EXPECT_EQ(view.strategy, "audit");
  EXPECT_EQ(view.strategy_version, "3");
  ASSERT_EQ(view.pages.size(), 2u);
  EXPECT_EQ(view.pages[0].handle, "o3");
  EXPECT_EQ(view.pages[0].args_json, R"({"section":"Outline"})");
  EXPECT_EQ(view.pages[1].handle, "o4");
  EXPECT_EQ(view.pages[1].tool, "read_events");
  // This section came without a purpose, so its kind names it, both here and in the "## events"
  // heading.
  EXPECT_EQ(view.pages[1].args_json, R"({"section":"events"})");
  // Omitted sections are joined with ", " even when parts are absent: a purpose alone gives "q", a
  // reference alone gives " (s)" with its leading space, and the number 7 gives an empty entry,
  // hence the trailing comma and space.
  EXPECT_EQ(view.text, "First view (audit):\nRead the plan first.\n## Outline\n" + view.pages[0].text +
                           "\n## events\n" + view.pages[1].text +
                           "\nNot shown, each one read away: p (r), q,  (s), \n");
  const auto requests = server_.evidence().Requests("GET", "evidence-first-view");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "token=tok&strategy=audit&budget_bytes=196608");
}

// Tells apart three outcomes without a view: no usable answer (all defaults), an answer that
// yields no view (answered), and a lost scope (answered, scope_lost and the status).
TEST_F(EvidenceOrientationTest, FirstViewOutcomes) {
  struct Case {
    int status;
    std::string body;
    EvidenceFirstViewRead read;
  };
  // The guidance alone is 200,000 bytes, more than the 196608 sent as budget_bytes, and the reply
  // counts as answered but gives no view.
  const std::string too_large =
      R"({"state":"built","strategy":"audit","strategy_version":"3","guidance":")" + std::string(200'000, 'g') + "\"}";
  // What separates a default result from an answered one at status 200 is the state member:
  // without it the body is no answer, while "pending", or "built" without a strategy_version, is
  // an answer with nothing to show.
  const std::vector<Case> cases = {
      {409, "{}", {.answered = true, .scope_lost = true, .status = 409}},
      {404, "{}", {.answered = true, .scope_lost = true, .status = 404}},
      {500, "{}", {}},
      {200, "{\"state\":", {}},
      {200, R"({"strategy":"audit"})", {}},
      {200, R"({"state":"pending","strategy":"audit","strategy_version":"3"})", {.answered = true}},
      {200, R"({"state":"built","strategy":"audit"})", {.answered = true}},
      {200, too_large, {.answered = true}},
  };
  for (const Case& c : cases) {
    server_.evidence().Script("GET", "evidence-first-view", {{c.status, c.body}});
    Result<EvidenceFirstViewRead> read = FirstView();
    ASSERT_TRUE(read) << read.error().message;
    // The whole struct is compared, so a view that appeared unexpectedly would fail the case too.
    // The body is shortened to keep the oversized one out of the message.
    EXPECT_EQ(*read, c.read) << c.status << " " << c.body.substr(0, 80);
  }
}

}  // namespace
}  // namespace drav
