/*
 * Checks how evidence pages and bodies read over HTTP become one JSON trace, and how the character
 * budget and failed reads decide between the one-shot and the retrieval route. The fixture tests
 * go through EvidenceRouteChoice::ChooseAsync against a local server: answers are scripted where
 * reads are expected, the route is chosen, and the result is compared, in places together with the
 * requests the server recorded. The two entry tests need no server and hand parsed JSON straight
 * to EvidenceTraceAssembler::WriteEntry. Expected traces are compared as exact text, so member
 * order, escaping and number spelling all count.
 */
#include "eval/evidence_trace.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/http/curl_transport.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "eval/evidence_read_client.h"
#include "tests/support/http_test_server.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing::RunOn;

// Both ends of the revision range are included: 1 to 10 stands for ten revisions, and a first
// revision above the cutoff, such as 8 to 7, stands for none.
EvidenceSourceDto TraceSource(std::string id, int64_t first, int64_t cutoff, std::string availability = "available") {
  return EvidenceSourceDto{.source_id = std::move(id),
                           .kind = "root",
                           .session_id = "s1",
                           .revision_cutoff = cutoff,
                           .first_revision = first,
                           .availability = std::move(availability)};
}

// Member order matters here. The transport inside http_ is built on io_, and client_ is built on
// http_; since members are destroyed in reverse order, each user goes before the thing it uses.
// client_ is a pointer because it can be built only once SetUp has started the server and can ask
// for its base URL.
class EvidenceTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    client_ = std::make_unique<EvidenceReadClient>(http_, server_.base_url(), "s1");
  }

  // Runs the route choice to its end on io_ and ties the route to the result: one-shot exactly
  // when the trace fits, retrieval otherwise. The budget argument limits the finished trace, while
  // the 16384 in the context is the byte budget sent along with each page request.
  EvidenceTraceResult Assemble(const std::vector<EvidenceSourceDto>& sources, int32_t budget) {
    const EvidenceTraceReadContext context{*client_, "tok", 16384};
    Result<std::pair<EvidenceRoute, EvidenceTraceResult>> chosen =
        RunOn(io_, EvidenceRouteChoice::ChooseAsync(context, sources, budget, {}));
    // ASSERT_TRUE cannot be used in a function that returns a value, so an error is recorded here
    // and a default result goes back to the caller, whose own comparisons still run.
    EXPECT_TRUE(chosen) << chosen.error().message;
    if (!chosen) return {};
    EXPECT_EQ(chosen->first, chosen->second.fits ? EvidenceRoute::kOneShot : EvidenceRoute::kRetrieval);
    return chosen->second;
  }
  size_t Reads(std::string_view route) { return server_.evidence().Requests("GET", route).size(); }

  test_server::TestHubServer server_;
  boost::asio::io_context io_;
  HttpClient http_{"evidence", std::make_shared<CurlTransport>(io_, TransportOptions{})};
  std::unique_ptr<EvidenceReadClient> client_;
};

// The bound comes from revision counts alone. The three sources hold 10 + 10 + 10 = 30 revisions,
// and a bound of 960 makes that 32 characters for each. The expected total is not the bound
// itself: with a budget of 959 it is 959 + 32 = 991, and with a budget of 0 it is 32.
TEST_F(EvidenceTraceTest, TheLowerBoundDecidesBeforeAnyRead) {
  struct Case {
    const char* name;
    std::vector<EvidenceSourceDto> sources;
    int32_t budget;
    EvidenceTraceResult expected;
  };
  // With nothing to show, the trace is still an empty JSON array. Its two characters count against
  // the budget, which is why a budget of 2 fits and a budget of 1 does not.
  EvidenceTraceResult empty_fits;
  empty_fits.fits = true;
  empty_fits.trace_json = "[]";
  empty_fits.chars = 2;
  empty_fits.total_chars = 2;
  EvidenceTraceResult empty_range = empty_fits;
  // An available source with no revisions keeps its own object with an empty entries list. The
  // text is 46 characters long, well inside the budget of 100 that its case gives.
  empty_range.trace_json = R"([{"source":"AgentSession-empty","entries":[]}])";
  empty_range.chars = empty_range.total_chars = static_cast<int32_t>(empty_range.trace_json.size());
  const std::vector<EvidenceSourceDto> three = {TraceSource("a", 1, 10), TraceSource("b", 1, 10),
                                                TraceSource("c", 11, 20)};
  // An unavailable source adds neither to the bound nor to the trace: the 500 revisions of "x"
  // would otherwise come to 16000 against a budget of 10, yet the result is the same as for no
  // sources.
  const std::vector<Case> cases = {
      {"no sources", {}, 2, empty_fits},
      {"no sources, budget 1", {}, 1, EvidenceTraceResult::TooLarge(2, 0)},
      {"an unavailable source is skipped", {TraceSource("x", 1, 500, "missing")}, 10, empty_fits},
      {"budget 0 with revisions", {TraceSource("a", 1, 1)}, 0, EvidenceTraceResult::TooLarge(32, 0)},
      {"959 against a bound of 960", three, 959, EvidenceTraceResult::TooLarge(991, 0)},
      {"an empty range is written without a read", {TraceSource("AgentSession-empty", 8, 7)}, 100, empty_range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Assemble(c.sources, c.budget), c.expected);
  }
  EXPECT_EQ(Reads("evidence-events"), 0u);
  // A bound equal to the budget does not rule the trace out; only a larger one does, as the 959
  // case above shows.
  EXPECT_FALSE(EvidenceTraceAssembler::CannotFit(three, 960));
}

TEST_F(EvidenceTraceTest, PagesAndBodiesMakeOneAsciiTraceWithCitesAndSpans) {
  // Root: two pages, the second reaching the cutoff with a cursor still
  // there (no third read). Lane: one page without a cursor ends it early.
  server_.evidence().Script(
      "GET", "evidence-events",
      {{200, R"({"entries":[{"revision":3,"ref":"AgentSession-root@3","kind":"user_message","event_type":"user",)"
             R"("text":"caf\u00e9 <b> & 'q'"},)"
             R"({"revision":5,"ref":"AgentSession-root@5","kind":"tool_call","event_type":"call","calls_total":2,)"
             R"("calls":[{"ordinal":0,"tool":"Bash","arguments":null,"arguments_body":{"ref":"AgentSession-root@5",)"
             R"("field":"arguments","ordinal":0}},{"ordinal":1,"tool":"Read","arguments":null}]}],)"
             R"("next_cursor":"c1"})"},
       {200, R"({"entries":[{"revision":9,"kind":"tool_result","output_body":{"ref":"AgentSession-root@9",)"
             R"("field":"output","ordinal":2},"plan_content":{"b": [1, 2]}}],"next_cursor":"c2"})"},
       {200, R"({"entries":[{"revision":2,"ref":"AgentSession-lane@2","kind":"assistant_text",)"
             R"("text_body":{"ref":"AgentSession-lane@2","field":"text"}}]})"}});
  server_.evidence().Script("GET", "evidence-body",
                            // Arguments with white space, an escape the output does not keep and a
                            // number as written: the trace has them as its own writer writes them.
                            {{200, R"({"encoding":"utf-8","content":"{ \"cmd\" :","next_offset":9})"},
                             {200, R"({"encoding":"utf-8","content":"\"l\\u0073 <a>\", \"n\": 1.50 }"})"},
                             {200, R"({"encoding":"utf-8","content":"two\nlines"})"},
                             {200, R"({"encoding":"utf-8","content":"lane text"})"}});
  // The missing source in the middle must leave no trace object, cause no request and use up no
  // cite number, so the lane entry follows the root's e2 as e3.
  const EvidenceTraceResult trace =
      Assemble({TraceSource("AgentSession-root", 3, 9), TraceSource("AgentSession-gone", 1, 4, "missing"),
                TraceSource("AgentSession-lane", 1, 6)},
               4000);
  ASSERT_TRUE(trace.fits) << trace.total_chars << " " << trace.failed_status.value_or(-9);
  // Each fetched body lands where its reference points. The arguments go into the call with
  // ordinal 0, the lane's text becomes a plain "text" member, and the output with ordinal 2 gets
  // the name "output[2]". The calls_total member is not carried over, and absent ref and type
  // values are written as null. Non-ASCII and HTML-sensitive characters are escaped with
  // upper-case hex digits, while 1.50 keeps its final zero.
  EXPECT_EQ(trace.trace_json,
            R"([{"source":"AgentSession-root","entries":[)"
            R"({"ref":"AgentSession-root@3","cite":"e0","kind":"user_message","type":"user",)"
            R"("text":"caf\u00E9 \u003Cb\u003E \u0026 \u0027q\u0027"},)"
            R"({"ref":"AgentSession-root@5","cite":"e1","kind":"tool_call","type":"call","calls":[)"
            R"({"ordinal":0,"tool":"Bash","arguments":{"cmd":"ls \u003Ca\u003E","n":1.50}},)"
            R"({"ordinal":1,"tool":"Read","arguments":null}]},)"
            R"({"ref":null,"cite":"e2","kind":"tool_result","type":null,"plan_content":{"b":[1,2]},)"
            R"("output[2]":"two\nlines"}]},)"
            R"({"source":"AgentSession-lane","entries":[)"
            R"({"ref":"AgentSession-lane@2","cite":"e3","kind":"assistant_text","type":null,"text":"lane text"}]}])");
  // The trace is pure ASCII, so its byte size is also its character count.
  EXPECT_EQ(trace.chars, static_cast<int32_t>(trace.trace_json.size()));
  EXPECT_EQ(trace.total_chars, trace.chars);
  // Only page requests count as reads; the four body requests made for the same trace do not.
  EXPECT_EQ(trace.reads, 3);
  // An entry without a ref still takes a cite number, so the numbering follows the entries; its
  // cite maps to an empty string.
  EXPECT_EQ(
      trace.cites,
      (std::map<std::string, std::string>{
          {"e0", "AgentSession-root@3"}, {"e1", "AgentSession-root@5"}, {"e2", ""}, {"e3", "AgentSession-lane@2"}}));
  ASSERT_EQ(trace.detail.size(), 4u);
  // A span is an offset and a length into trace_json that cut out exactly one entry. A span that
  // is off by one character would lose a brace or take in a comma, and the slice would no longer
  // parse as an object.
  for (const EvidenceTraceSpan& span : trace.detail) {
    const std::string_view text = std::string_view(trace.trace_json).substr(span.start, span.length);
    EXPECT_EQ(text.front(), '{');
    Result<json::JsonElement> parsed = json::ParseElement(text);
    EXPECT_TRUE(parsed && parsed->kind() == json::JsonElement::Kind::kObject) << text;
  }
  // The revision is known from the page even where the entry has no ref, so this span can still be
  // traced to its source.
  EXPECT_EQ(trace.detail[2].source_id, "AgentSession-root");
  EXPECT_EQ(trace.detail[2].revision, 9);

  // Paging goes on by revision and not by sending the cursor back: the first page ended at
  // revision 5, so the second request asks for 6-9. The cursor only tells that more may follow.
  const std::vector<test_server::EvidenceRequest> pages = server_.evidence().Requests("GET", "evidence-events");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].query, "token=tok&ref=AgentSession-root%403-9&budget_bytes=16384");
  EXPECT_EQ(pages[1].query, "token=tok&ref=AgentSession-root%406-9&budget_bytes=16384");
  EXPECT_EQ(pages[2].query, "token=tok&ref=AgentSession-lane%401-6&budget_bytes=16384");
  const std::vector<test_server::EvidenceRequest> bodies = server_.evidence().Requests("GET", "evidence-body");
  ASSERT_EQ(bodies.size(), 4u);
  // The first chunk holds nine characters, and its next_offset of 9 must come back in the request
  // for the rest of the same body.
  EXPECT_TRUE(bodies[1].query.find("&offset=9&") != std::string::npos) << bodies[1].query;
  EXPECT_TRUE(bodies[2].query.ends_with("&ordinal=2")) << bodies[2].query;
}

TEST_F(EvidenceTraceTest, UnusableAnswersFailOrFallBackToRetrieval) {
  // An entry whose text has to be fetched, so that the cases with a good page get as far as the
  // body request.
  constexpr std::string_view kEntry = R"({"revision":1,"ref":"r@1","kind":"assistant_text",)"
                                      R"("text_body":{"ref":"r@1","field":"text"}})";
  struct Case {
    const char* name;
    std::vector<test_server::EvidenceAnswer> pages;
    std::vector<test_server::EvidenceAnswer> bodies;
    EvidenceTraceResult expected;
  };
  const std::string one_page = R"({"entries":[)" + std::string(kEntry) + "]}";
  // Failed carries the HTTP status of the answer that could not be used, even when that is 200,
  // and the number of page reads. A body that is not UTF-8 text or is too long gives TooLarge
  // instead. The source covers revisions 1 to 10, so revision 11 is out of range.
  const std::vector<Case> cases = {
      {"a page refused", {{503, "busy"}}, {}, EvidenceTraceResult::Failed(503, 1)},
      {"a page that is no JSON", {{200, "{nope"}}, {}, EvidenceTraceResult::Failed(200, 1)},
      {"a cursor without entries",
       {{200, R"({"entries":[],"next_cursor":"c"})"}},
       {},
       EvidenceTraceResult::Failed(200, 1)},
      {"a cursor without an entries array", {{206, R"({"next_cursor":"c"})"}}, {}, EvidenceTraceResult::Failed(206, 1)},
      {"a repeated revision",
       {{200, R"({"entries":[{"revision":2,"text":"a"},{"revision":2,"text":"b"}]})"}},
       {},
       EvidenceTraceResult::Failed(200, 1)},
      {"a revision outside the range",
       {{200, R"({"entries":[{"revision":11}]})"}},
       {},
       EvidenceTraceResult::Failed(200, 1)},
      {"a body that is not text",
       {{200, one_page}},
       {{200, R"({"encoding":"base64","content":"AA=="})"}},
       EvidenceTraceResult::TooLarge(27, 1)},
      {"a body refused", {{200, one_page}}, {{409, "{}"}}, EvidenceTraceResult::Failed(409, 1)},
      {"a body chunk that makes no progress",
       {{200, one_page}},
       {{200, R"({"encoding":"utf-8","content":"","next_offset":4})"}},
       EvidenceTraceResult::Failed(200, 1)},
      {"a body over the budget",
       {{200, one_page}},
       {{200, R"({"encoding":"utf-8","content":")" + std::string(600, 'x') + R"("})"}},
       EvidenceTraceResult::TooLarge(27, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case keeps scripted answers that were never asked for from reaching
    // the next case.
    test_server::TestHubServer server;
    ASSERT_TRUE(server.Start());
    server.evidence().Script("GET", "evidence-events", c.pages);
    server.evidence().Script("GET", "evidence-body", c.bodies);
    const EvidenceReadClient client(http_, server.base_url(), "s1");
    const EvidenceTraceReadContext context{client, "tok", 16384};
    // Ten revisions at 32 characters each make a bound of 320, which is below the budget of 400,
    // so the choice goes on to read; the 600 characters of the last case then break that budget.
    Result<std::pair<EvidenceRoute, EvidenceTraceResult>> chosen =
        RunOn(io_, EvidenceRouteChoice::ChooseAsync(context, {TraceSource("r", 1, 10)}, 400, {}));
    // A refused or malformed answer is not an error of the call itself: it arrives as a normal
    // result that names the retrieval route.
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->first, EvidenceRoute::kRetrieval);
    EXPECT_EQ(chosen->second, c.expected);
  }
}

// The calls of an entry, walked once: an item that is no object, a repeated
// name (the last counts) and more calls than a page usually lists.
TEST(EvidenceTraceEntryTest, EveryListedCallIsWrittenInOrder) {
  // The bare 7 still takes a place in the output, as a call with ordinal 0 and nulls, so no listed
  // call disappears.
  std::string calls = R"(7,{"tool":"A","ordinal":1,"tool":"B","arguments":{"x":"<"}})";
  std::string written = R"({"ordinal":0,"tool":null,"arguments":null},)"
                        R"({"ordinal":1,"tool":"B","arguments":{"x":"\u003C"}})";
  // Ordinals 2 to 11 bring the list to twelve calls. Only number 5 has a fetched body, which must
  // replace the null of that call and leave its neighbours alone.
  for (int ordinal = 2; ordinal < 12; ++ordinal) {
    calls += R"(,{"ordinal":)" + std::to_string(ordinal) + R"(,"tool":"T","arguments":null})";
    written += R"(,{"ordinal":)" + std::to_string(ordinal) + R"(,"tool":"T","arguments":)" +
               (ordinal == 5 ? R"({"n":1})" : "null") + "}";
  }
  const Result<json::JsonElement> entry =
      json::ParseElement(R"({"ref":"r@1","kind":"tool_call","calls":[)" + calls + "]}");
  ASSERT_TRUE(entry) << entry.error().message;
  std::vector<EvidenceTraceBody> bodies = {{"arguments", R"({"n":1})", 5, std::nullopt}};
  // The fetched text has to be parsed before WriteEntry, which then writes it as a JSON object and
  // not as a quoted string.
  ASSERT_TRUE(EvidenceTraceAssembler::ParseArguments(bodies));
  std::string text;
  json::Writer writer(json::ContextOptions(), text);
  EvidenceTraceAssembler::WriteEntry(writer, json::MemberViews(*entry), "e0", bodies);
  EXPECT_EQ(writer.text(), R"({"ref":"r@1","cite":"e0","kind":"tool_call","type":null,"calls":[)" + written + "]}");
}

// A call's ordinal as the trace writes it: an integer within 64 bits cut to
// 32, wherever it stands among the call's members; any other value is 0.
TEST(EvidenceTraceEntryTest, CallOrdinalForms) {
  struct Case {
    std::string call;
    std::string ordinal;
  };
  // 4294967297 is 2^32 + 1, so its low 32 bits give 1; 9223372036854775807 has all its low bits
  // set and gives -1; one more no longer fits a signed 64-bit integer and gives 0. The form counts
  // too: 1e0 equals one but is not written as an integer. For a repeated name the last value
  // decides even when it is unusable, so 1 followed by 2.5 gives 0.
  const std::vector<Case> cases = {
      {R"({"ordinal":3,"tool":"T"})", "3"},
      {R"({"tool":"T","ordinal":3})", "3"},
      {R"({"ordinal":-2})", "-2"},
      {R"({"ordinal":4294967297})", "1"},
      {R"({"ordinal":9223372036854775807})", "-1"},
      {R"({"ordinal":9223372036854775808})", "0"},
      {R"({"ordinal":1.5})", "0"},
      {R"({"ordinal":1e0})", "0"},
      {R"({"ordinal":"4"})", "0"},
      {R"({"ordinal":null})", "0"},
      {R"({"ordinal":1,"ordinal":2})", "2"},
      {R"({"ordinal":1,"ordinal":2.5})", "0"},
      {R"({"ordinal":1.5,"ordinal":6})", "6"},
      {R"({"ord\u0069nal":7})", "7"},
  };
  for (const Case& c : cases) {
    const Result<json::JsonElement> entry = json::ParseElement(R"({"ref":"r@1","calls":[)" + c.call + "]}");
    ASSERT_TRUE(entry) << c.call << ": " << entry.error().message;
    std::string text;
    json::Writer writer(json::ContextOptions(), text);
    EvidenceTraceAssembler::WriteEntry(writer, json::MemberViews(*entry), "e0", {});
    // The expected tool is taken from the case's own text, so a new case has to spell the member
    // exactly this way, without spaces, to be expected as "T".
    const std::string tool = c.call.find(R"("tool":"T")") != std::string::npos ? R"("T")" : "null";
    EXPECT_EQ(writer.text(), R"({"ref":"r@1","cite":"e0","kind":null,"type":null,"calls":[{"ordinal":)" + c.ordinal +
                                 R"(,"tool":)" + tool + R"(,"arguments":null}]})")
        << c.call;
  }
}

}  // namespace
}  // namespace drav
