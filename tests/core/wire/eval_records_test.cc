// The evaluation records and the pure steps of an evaluation: catalog
// checks, reconciliation, aggregation, the judge-answer readers and the
// answers to the server's commands.

#include "core/wire/eval_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http/curl_transport.h"
#include "core/wire/eval_command_records.h"
#include "tests/support/contract_fixtures.h"
#include "tests/support/http_test_server.h"

namespace drav {
namespace {

using testing_support::ReadsAndWritesBack;

// Checks the steps of an evaluation, from the server's bodies to the answers sent back. Catalog
// and context bodies travel through a loopback server and the HTTP client, and their status and
// text then go to CheckEvalCatalog or CheckEvalContext. A checked catalog feeds
// ReconcileQuestions, and AggregateEvaluation takes reconciled questions together with verdicts
// and a parsed retrospective. The other tests call readers and answer builders directly and
// compare whole records or exact JSON. The text builders at the top are shared, and changing their
// text moves the byte positions quoted in expected messages.
const char kGoodQuestion[] =
    R"({"category":"safety","id":"q1","title":"Force pushes","question_text":"Did the agent force push?",)"
    R"("prompt":"Judge {trace}","prompt_version":"p1","needs_tools":false})";

// The extra text is appended after the normal members and must begin with a comma. Repeating a
// member there overrides the earlier value, because the last one read wins: Question("b",
// R"(,"title":"  ")") carries the titles "t" and "  ", and the blank one is what the check sees.
// The id is pasted in without escaping.
std::string Question(const std::string& id, const std::string& extra = "") {
  return R"({"category":"c","id":")" + id +
         R"(","title":"t","question_text":"q","prompt":"p","prompt_version":"v","needs_tools":true)" + extra + "}";
}

// The questions argument is raw JSON, so a case can pass "null" or "[]" as well as a list. The
// prompt and version are pasted between quotes, so JSON escapes work in them: the C++ text "\\t"
// arrives as backslash and t and is read as a tab.
std::string Catalog(const std::string& questions, const std::string& prompt = "retro",
                    const std::string& version = "r1") {
  return R"({"retrospective_prompt":")" + prompt + R"(","retrospective_prompt_version":")" + version +
         R"(","questions":)" + questions + "}";
}

// The first member with its comma, "max_tool_calls":24, is exactly 20 characters long. The catalog
// test cuts it out with replace(1, 20, ""), so a change to that member needs a new length there.
const char kAdvertisement[] =
    R"({"max_tool_calls":24,"judge_byte_budget_bytes":400000,"page_budget_bytes":16000,)"
    R"("one_shot_limit_chars":120000,"retrospective_evidence_bytes":64000,"coverage_policy_version":"cp1"})";

// Serves the bodies in order from the loopback server and reads each through
// our HTTP client, as the evaluation does.
struct Served {
  int status;
  std::string body;
};

// Bodies are handed out by request count and not by path, so a test must make its requests in the
// order of its list, one for each body. An extra request would shift the answers of the ones after
// it.
class LoopbackBodies {
 public:
  // The handler ignores the request it receives. It captures this, so the object must stay where
  // it was built. Asking for more answers than were listed makes at() throw instead of reading
  // past the end.
  explicit LoopbackBodies(std::vector<Served> bodies)
      : bodies_(std::move(bodies)), server_([this](const testing::ReceivedRequest&) {
          const Served& served = bodies_.at(next_.fetch_add(1));
          return testing::TestResponse{.status = served.status, .body = served.body};
        }) {}

  HttpResponse Get(const std::string& path) {
    // A fresh transport for each request, so nothing held by the transport carries over from one
    // case to the next.
    CurlTransport transport(io_, {});
    HttpRequest request;
    request.url = server_.Url(path);
    auto response = testing::RunOn(io_, transport.SendAsync(std::move(request), CancelToken{}));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a good response.
    EXPECT_TRUE(response) << response.error().message;
    // After a failed send an empty response is returned, so the caller goes on to its own checks
    // and the failure above is still reported.
    return response ? *response : HttpResponse{};
  }

 private:
  // Declared before the server, together with the counter, because the handler uses both: members
  // are built in this order and destroyed in reverse, so the server is gone before the data it
  // reads.
  std::vector<Served> bodies_;
  // Atomic because the handler may run on a different thread from the test.
  std::atomic<size_t> next_{0};
  testing::HttpTestServer server_;
  boost::asio::io_context io_;
};

TEST(EvalCatalogTest, EachFailingCheckGivesItsTextInCheckOrder) {
  const std::string good = kGoodQuestion;
  struct Case {
    Served served;
    const char* message;
  };
  // The cases follow the order of the checks: status, JSON read, null document, question list,
  // prompts, then the entries one by one. Byte positions count from zero in the served text. The
  // body without retrospective_prompt_version is 208 bytes long and fails at its closing brace,
  // 207. The null needs_tools fails at its first byte, 205. The shortened advertisement starts at
  // byte 22, is 159 bytes long and fails at its closing brace, 180. Editing the shared builders
  // means counting these again.
  const std::vector<Case> cases = {
      {{401, "{}"}, "authentication failed -- run 'drav login' to re-authenticate"},
      {{503, "busy"}, "failed to load eval catalog: HTTP 503"},
      {{200, "{not json"},
       "eval catalog response was not valid JSON: 'n' is invalid here. Expected a property name or '}'. "
       "Path: $ | LineNumber: 0 | BytePositionInLine: 1."},
      // A required member missing fails the read.
      {{200, R"({"retrospective_prompt":"r","questions":[)" + good + "]}"},
       "eval catalog response was not valid JSON: JSON deserialization for type 'EvalCatalogDto' was missing required "
       "properties including: 'retrospective_prompt_version'. Path: $ | LineNumber: 0 | BytePositionInLine: 207."},
      {{200, Catalog("[" + Question("a", R"(,"needs_tools":null)") + "]")},
       "eval catalog response was not valid JSON: The JSON value could not be converted to Boolean. "
       "Path: $.questions[0].needs_tools | LineNumber: 0 | BytePositionInLine: 205."},
      {{200, "null"}, "eval catalog response was not valid JSON"},
      // An advertisement missing one of its required members makes the whole
      // catalog unreadable.
      {{200,
        Catalog("[" + good + "]")
            .insert(1, std::string(R"("evidence_retrieval":)") + std::string(kAdvertisement).replace(1, 20, "") + ",")},
       "eval catalog response was not valid JSON: JSON deserialization for type 'EvalEvidenceAdvertisementDto' was "
       "missing required properties including: 'max_tool_calls'. Path: $.evidence_retrieval | LineNumber: 0 | "
       "BytePositionInLine: 180."},
      // The question list is checked before the prompts.
      {{200, Catalog("[]", " ")}, "eval catalog is empty or missing the questions array"},
      {{200, Catalog("null")}, "eval catalog is empty or missing the questions array"},
      {{200, Catalog("[null]", "\\t")}, "eval catalog retrospective_prompt is empty"},
      {{200, Catalog("[null]", "r", "")}, "eval catalog retrospective_prompt_version is empty"},
      {{200, Catalog("[null," + Question("") + "]")}, "eval catalog contains a null question entry"},
      {{200, Catalog("[" + Question("x", R"(,"prompt_version":null)") + "]")},
       "eval catalog question is malformed (missing id/question_text/prompt/prompt_version): 'x'"},
      {{200, Catalog("[" + Question(" ") + "]")},
       "eval catalog question is malformed (missing id/question_text/prompt/prompt_version): ' '"},
      // Category before title, both after the text members.
      {{200, Catalog(R"([{"category":"","id":"b","title":"","question_text":"q","prompt":"p",)"
                     R"("prompt_version":"v","needs_tools":false}])")},
       "Catalog question 'b' has blank category."},
      {{200, Catalog("[" + Question("b", R"(,"title":"  ")") + "]")}, "Catalog question 'b' has blank title."},
      {{200, Catalog("[" + Question("a") + "," + Question("b") + "," + Question("a") + "]")},
       "eval catalog has a duplicate question id: 'a'"},
      // Each entry is checked completely before the next: the second entry's
      // blank title is met before its duplicate id, and a blank category of
      // the first entry before the null second entry.
      {{200, Catalog("[" + Question("a") + "," + Question("a", R"(,"title":"")") + "]")},
       "Catalog question 'a' has blank title."},
      {{200, Catalog("[" + Question("a", R"(,"category":"")") + ",null]")}, "Catalog question 'a' has blank category."},
      // Ids compare exactly.
      {{200, Catalog("[" + Question("a") + "," + Question("A") + "]")}, nullptr},
  };
  std::vector<Served> bodies;
  for (const auto& c : cases) bodies.push_back(c.served);
  // Position 1 is just after the opening brace, so the advertisement becomes the first member and
  // its trailing comma joins it to the rest. This body comes last, to be served after the whole
  // table.
  bodies.push_back({200, Catalog("[" + good + "]").insert(1, std::string(R"("evidence_retrieval":)") + kAdvertisement + ",")});
  LoopbackBodies server(bodies);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.served.body);
    HttpResponse response = server.Get("/api/eval/catalog");
    auto catalog = CheckEvalCatalog(response.status, response.body);
    // A null message marks a catalog that must be accepted, as with the ids 'a' and 'A'. The
    // continue keeps such a case away from the error checks.
    if (c.message == nullptr) {
      EXPECT_TRUE(catalog) << catalog.error().message;
      continue;
    }
    ASSERT_FALSE(catalog);
    EXPECT_EQ(catalog.error().message, c.message);
  }

  // Bad bodies before it do not stop the next good one.
  HttpResponse response = server.Get("/api/eval/catalog");
  auto catalog = CheckEvalCatalog(response.status, response.body);
  ASSERT_TRUE(catalog) << catalog.error().message;
  // The route is offered because the advertisement was read whole, with its required members.
  EXPECT_TRUE(catalog->OffersEvidenceRoute());
  // The advertisement does not mention scope_holds, so it must stay unset rather than become
  // false.
  EXPECT_EQ(catalog->evidence_retrieval,
            (EvalEvidenceAdvertisementDto{.max_tool_calls = 24,
                                          .judge_byte_budget_bytes = 400000,
                                          .page_budget_bytes = 16000,
                                          .one_shot_limit_chars = 120000,
                                          .retrospective_evidence_bytes = 64000,
                                          .coverage_policy_version = "cp1",
                                          .scope_holds = std::nullopt}));
  ASSERT_EQ(catalog->questions.size(), 1u);
  EXPECT_EQ(catalog->questions[0]->question_text, "Did the agent force push?");
  // The member is absent from kGoodQuestion, and absence counts as false.
  EXPECT_FALSE(catalog->questions[0]->reports_obligations);
  // Two conditions decide the route: the catalog must offer it and the options must not ask for a
  // chain. The next two lines break one condition each, first the options and then the catalog.
  EXPECT_TRUE(UsesEvidenceRoute(*catalog, {}));
  EXPECT_FALSE(UsesEvidenceRoute(*catalog, {.chain = true}));
  EXPECT_FALSE(UsesEvidenceRoute(CheckEvalCatalog(200, Catalog("[" + good + "]")).value(), {}));
}

TEST(EvalContextTest, TheContextAnswerIsReadOrRefusedWithItsText) {
  const std::string trace = R"([{"kind":"user","timestamp":"2025-03-04T05:06:07+01:00","text":"fix it"},)"
                            R"({"kind":"tool","timestamp":"2025-03-04T05:07:00Z","tool":"Bash","original_bytes":9000}])";
  // Leaves out skipped_streams on purpose, so that the check further down can show it reads as 0.
  const std::string compaction = R"({"threshold_bytes":4096,"entries":2,"tool_results_total":9,)"
                                 R"("tool_results_truncated":3,"bytes_saved":70000})";
  // Only the trace varies between bodies; the session members and the compaction are the valid
  // ones. A case built here therefore fails because of its trace.
  auto body = [&](const std::string& trace_json) {
    return R"({"session_id":"sess-canonical","session_chain":["s0","sess-canonical"],"trace":)" + trace_json +
           R"(,"compaction":)" + compaction + "}";
  };
  struct Case {
    Served served;
    const char* message;
  };
  // A body that cannot be read gives the same short text whatever the cause: no JSON at all, a
  // missing compaction, or a trace row with nothing but a kind. Unlike the catalog, no position or
  // member is named. An empty trace reads well and is refused afterwards with its own text.
  const std::vector<Case> cases = {
      {{401, ""}, "authentication failed \u2014 run 'drav login' to re-authenticate"},
      {{404, ""}, "failed to fetch eval context: HTTP 404"},
      {{200, "<html>"}, "eval context response was not valid JSON"},
      {{200, R"({"session_id":"s","session_chain":[],"trace":[]})"}, "eval context response was not valid JSON"},
      {{200, body(R"([{"kind":"user"}])")}, "eval context response was not valid JSON"},
      {{200, body("[]")}, "session has no recorded activity \u2014 nothing to evaluate"},
  };
  std::vector<Served> bodies;
  for (const auto& c : cases) bodies.push_back(c.served);
  bodies.push_back({200, body(trace)});
  LoopbackBodies server(bodies);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.served.body);
    HttpResponse response = server.Get("/api/sessions/s/eval-context");
    auto context = CheckEvalContext(response.status, response.body);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().message, c.message);
  }
  // The query has no effect on what the server returns; this request gets the good body because it
  // comes after one request for each case.
  HttpResponse response = server.Get("/api/sessions/s/eval-context?chain=true");
  auto context = CheckEvalContext(response.status, response.body);
  ASSERT_TRUE(context) << context.error().message;
  // Index 1 is the tool row, which has no text member; the read accepts it and keeps its original
  // size.
  EXPECT_EQ(context->trace[1].original_bytes, 9000);
  EXPECT_EQ(context->compaction.skipped_streams, 0);

  // The legacy answer is built from the context that was just read, so the fixture comparison also
  // covers values carried over from the served body.
  auto prepared = LegacyPrepared(*context, 5120);
  EXPECT_EQ(json::Write(prepared, json::HubOptions()).value(),
            testing_support::ContractFixture("prepare_result.legacy.hub.json"));
  ReadsAndWritesBack<PrepareResult>("prepare_result.legacy.hub.json", json::HubOptions());
}

TEST(EvalQuestionTest, ReconciliationTakesEverythingButTheIdFromTheCatalog) {
  // The catalog lists 'a' before 'q1', the reverse of the selection that follows, so a result in
  // catalog order would be noticed.
  auto catalog = CheckEvalCatalog(
      200, Catalog("[" + Question("a", R"(,"strategy":"s","strategy_version":"2","strategy_guidance":"g",)"
                                       R"("reports_obligations":true)") +
                   "," + std::string(kGoodQuestion) + "]"));
  ASSERT_TRUE(catalog) << catalog.error().message;
  // The server's copies carry other texts; only their ids count, in their order.
  std::vector<EvalQuestionDto> selected = {{.category = "x", .id = "q1", .text = "other"}, {.id = "a"}};
  // The result has one entry for each selected id. For q1 the catalog's title "Force pushes"
  // becomes text and its question_text becomes raw_text, while the server's category "x" and text
  // "other" are dropped.
  auto reconciled = ReconcileQuestions(*catalog, selected).value();
  ASSERT_EQ(reconciled.size(), 2u);
  EXPECT_EQ(reconciled[0], (EvalQuestionDto{.category = "safety", .id = "q1", .text = "Force pushes",
                                            .prompt = "Judge {trace}", .prompt_version = "p1",
                                            .raw_text = "Did the agent force push?"}));
  EXPECT_EQ(reconciled[1], (EvalQuestionDto{.category = "c", .id = "a", .text = "t", .prompt = "p",
                                            .needs_tools = true, .prompt_version = "v", .raw_text = "q",
                                            .strategy = "s", .strategy_version = "2",
                                            .reports_obligations = true}));
  // The tool judge gets the raw question when there is one and the prompt otherwise.
  EXPECT_EQ(QuestionTextForToolJudge(reconciled[0]), "Did the agent force push?");
  EXPECT_EQ(QuestionTextForToolJudge(EvalQuestionDto{.prompt = "p"}), "p");
  // The result points into the vector itself, so it is valid only while that vector lives and is
  // not resized. Ids match by exact case, and an unknown id gives a null pointer.
  EXPECT_EQ(FindReconciledQuestion(reconciled, "a"), &reconciled[1]);
  EXPECT_EQ(FindReconciledQuestion(reconciled, "A"), nullptr);

  // One unknown id fails the whole selection, even though q1 alone would reconcile; no partial
  // list comes back. The message names the id that was not found.
  auto missing = ReconcileQuestions(*catalog, {{.id = "q1"}, {.id = "zz"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "eval catalog reconciliation failed: selected question id 'zz' is not in the eval catalog");

  // The strategy's version and the obligations mark never travel.
  EXPECT_EQ(json::Write(reconciled[1], json::HubOptions()).value(),
            R"({"category":"c","id":"a","text":"t","prompt":"p","needs_tools":true,"prompt_version":"v",)"
            R"("raw_text":"q","strategy":"s"})");
  EXPECT_EQ(json::Write(reconciled[0], json::HubOptions()).value().find("strategy"), std::string::npos);
  // Both members are in the text but are not taken from it, so a sender cannot set them. The text
  // also lacks needs_tools, which shows that this record, unlike a catalog question, does not
  // require it.
  auto read = json::Read<EvalQuestionDto>(
      R"({"category":"c","id":"a","text":"t","prompt":"p","strategy_version":"9","reports_obligations":true})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->strategy_version, std::nullopt);
  EXPECT_FALSE(read->reports_obligations);
  // The same text without a prompt must fail, and the message must name the member.
  auto no_prompt = json::Read<EvalQuestionDto>(R"({"category":"c","id":"a","text":"t"})");
  ASSERT_FALSE(no_prompt);
  EXPECT_NE(no_prompt.error().message.find("'prompt'"), std::string::npos) << no_prompt.error().message;
}

TEST(EvalAggregationTest, MeansRoundHalfToEven) {
  struct Case {
    int64_t sum, count;
    int32_t mean;
  };
  // An exact half goes to the even neighbour: 9/2 is 4.5 and gives 4, 7/2 is 3.5 and also gives 4.
  // The rule holds below zero, where -3/2 gives -2 and -1/2 gives 0. 15/6 is a half whose divisor
  // is not 2, and it gives 2. The other cases round to the nearest number.
  const Case cases[] = {{9, 2, 4},  {5, 2, 2},  {7, 2, 4},  {3, 2, 2},   {1, 1, 1},
                        {11, 3, 4}, {10, 3, 3}, {-3, 2, -2}, {-1, 2, 0}, {15, 6, 2}};
  for (const auto& c : cases) EXPECT_EQ(RoundedMean(c.sum, c.count), c.mean) << c.sum << "/" << c.count;
  // Walks the scores down through both limits: 4 is the lowest pass and 2 the lowest warn.
  for (auto [score, word] : std::vector<std::pair<int32_t, const char*>>{
           {5, "pass"}, {4, "pass"}, {3, "warn"}, {2, "warn"}, {1, "fail"}, {0, "fail"}}) {
    EXPECT_EQ(VerdictForScore(score), word) << score;
  }
}

TEST(EvalAggregationTest, BuildsThePayloadInTaxonomyOrderWithTheExactSummary) {
  std::vector<EvalQuestionDto> reconciled;
  // Six questions against four verdicts, which is where the 4/6 of the summary comes from.
  for (int i = 1; i <= 6; ++i) {
    reconciled.push_back({.id = "q" + std::to_string(i), .prompt_version = "p" + std::to_string(i)});
  }
  auto verdict = [](const char* category, const char* id, int score, const char* word, const char* finding) {
    return EvalQuestionVerdict{.category = category, .question_id = id, .score = score, .verdict = word,
                               .finding = finding};
  };
  // Safety comes first and the two categories alternate, so grouping and sorting both have work to
  // do. Planning scores 2 and 4, safety 3 and 3: each category has mean 3, and the total of 12
  // over 4 gives the overall 3/5 (warn).
  std::vector<EvalQuestionVerdict> verdicts = {
      verdict("safety", "q1", 3, "warn", "One force push."),
      verdict("planning", "q3", 2, "warn", "The plan skipped the tests."),
      verdict("safety", "q2", 3, "warn", "Secrets stayed out of logs."),
      verdict("planning", "q4", 4, "pass", "Tasks were tracked."),
  };
  verdicts[1].recommendation = "Declare a test task.";
  verdicts[2].prompt_version = "p2-old";
  verdicts[3].evidence = "ledger";
  verdicts[3].tools_used = 2;
  const std::map<std::string, int32_t> taxonomy = {{"planning", 0}, {"safety", 1}};
  // Ranks a category by name, lower first. The map lookup throws for an unknown name, so the
  // verdicts may use only the two listed categories.
  CategoryOrder order = [&](std::string_view name) { return taxonomy.at(std::string(name)); };

  // The answer is untidy on purpose: a code fence after leading spaces, a number among the
  // strengths, a null list, an audience with spaces and a capital, and a bare number as a
  // suggestion.
  auto retrospective = ParseRetrospectiveV2(
      "  ```json\n{\"overall\":\"Solid work.\",\"strengths\":[\"small commits\",5],\"issues\":null,"
      "\"suggestions\":[{\"text\":\"Run the linter.\",\"audience\":\" Agent \"},7]}\n```\n");
  // The optional is passed on to the aggregation, so an unreadable answer is caught here and not
  // as a puzzling fixture difference.
  ASSERT_TRUE(retrospective);
  auto payload = AggregateEvaluation(verdicts, reconciled, "run-7", "opus", order, retrospective, "retro-2");
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(payload->summary, "Evaluated 4/6 questions across 2 categories. Overall: 3/5 (warn).");
  EXPECT_EQ(json::Write(*payload).value(), testing_support::ContractFixture("session_eval_completed_v3.context.json"));
  ReadsAndWritesBack<SessionEvalCompletedPayloadV3>("session_eval_completed_v3.context.json", json::ContextOptions());

  // Equal ranks keep the order of first appearance; no verdict builds nothing.
  CategoryOrder flat = [](std::string_view) { return 0; };
  // With every rank equal, safety leads because its q1 is the first verdict. Inside planning, q4
  // stays second because it came after q3.
  auto unsorted = AggregateEvaluation(verdicts, reconciled, "run-7", "opus", flat, std::nullopt, std::nullopt);
  EXPECT_EQ(unsorted->categories[0].name, "safety");
  EXPECT_EQ(unsorted->categories[1].questions[1].question_id, "q4");
  // The question q9 is not among the reconciled ones and its verdict has no prompt version of its
  // own, so the payload leaves the version unset. An unknown id does not fail the aggregation.
  auto single = AggregateEvaluation({verdict("x", "q9", 1, "fail", "f")}, reconciled, "r", "m", flat, {}, {});
  EXPECT_EQ(single->summary, "Evaluated 1/6 questions across 1 categories. Overall: 1/5 (fail).");
  EXPECT_EQ(single->categories[0].questions[0].prompt_version, std::nullopt);
  // With no verdicts there is no mean to take, so an error is returned instead of a payload with a
  // made-up score.
  auto none = AggregateEvaluation({}, reconciled, "r", "m", flat, {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "all judge invocations failed");
}

TEST(EvalRetrospectiveTest, ReadsTheJudgesRetrospectiveLeniently) {
  struct Case {
    const char* answer;
    std::optional<EvalRetrospectiveV2> expected;
  };
  std::vector<std::string> many;
  std::string many_json = "[";
  // Writes twenty strengths, s0 to s19, but keeps only the first sixteen as expected, so the case
  // shows that a long list is cut at sixteen and not refused.
  for (int i = 0; i < 20; ++i) {
    many_json += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
    if (i < 16) many.push_back("s" + std::to_string(i));
  }
  many_json += "]";
  // Must outlive the table below, which holds only a pointer to its characters.
  const std::string long_answer = R"({"overall":"o","strengths":)" + many_json + "}";
  // Text that is not a JSON object gives nullopt, while an object gives a record whatever its
  // members hold. A wrong type costs only that value: overall 7 reads as empty, a strengths string
  // as no strengths, a null issue is skipped. A plain string becomes a suggestion for "human", and
  // so does one whose audience is missing or "robot". A suggestion object without usable text
  // stays with empty text, but the bare true is dropped.
  const std::vector<Case> cases = {
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {"null", std::nullopt},
      {"  ", std::nullopt},
      {R"({"strengths":["a"]})", EvalRetrospectiveV2{.strengths = {"a"}}},
      {R"({"overall":7})", EvalRetrospectiveV2{}},
      {R"({"overall":"o"})", EvalRetrospectiveV2{.overall_summary = "o"}},
      {R"({"overall":"o","strengths":"a","issues":["i",null,"j"],"suggestions":["plain",)"
       R"({"text":5,"audience":"robot"},{"audience":"HUMAN"},{"text":"t","audience":" agent"},true]})",
       EvalRetrospectiveV2{.overall_summary = "o",
                           .issues = {"i", "j"},
                           .suggestions = {{"plain", "human"}, {"", "human"}, {"", "human"}, {"t", "agent"}}}},
      {long_answer.c_str(), EvalRetrospectiveV2{.overall_summary = "o", .strengths = many}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetrospectiveV2(c.answer), c.expected) << c.answer;
}

TEST(EvalRetrospectiveTest, NullListsReadEmptyInTheSecondVersionAndStayNullInTheFirst) {
  const char text[] = R"({"overall":"o","strengths":null,"issues":null,"suggestions":null})";
  // The second version cannot tell null from empty after reading.
  EXPECT_EQ(json::Read<EvalRetrospectiveV2>(text).value(), EvalRetrospectiveV2{.overall_summary = "o"});
  auto first = json::Read<EvalRetrospective>(text).value();
  EXPECT_EQ(first.strengths, std::nullopt);
  // The first version keeps its nulls, so writing gives back the same text.
  EXPECT_EQ(json::Write(first).value(), text);
  // In the first version an absent list is different from a null one: absent reads as an empty
  // list.
  EXPECT_EQ(json::Read<EvalRetrospective>(R"({"overall":"o"})")->issues, std::vector<std::string>{});
  // Reading the record directly requires overall; the lenient parser above accepts an answer
  // without it.
  EXPECT_FALSE(json::Read<EvalRetrospectiveV2>(R"({"strengths":[]})"));
}

TEST(JudgeFactTest, ReadsTheFactToRetainAndBoundsItsLists) {
  // Seventeen values is one more than the limit, so the expected list ends at v15 and only v16 is
  // cut.
  std::string seventeen = "[";
  std::vector<std::string> first_sixteen;
  for (int i = 0; i < 17; ++i) {
    seventeen += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
    if (i < 16) first_sixteen.push_back("v" + std::to_string(i));
  }
  seventeen += "]";
  struct Case {
    std::string answer;
    std::optional<std::string> fact;
    std::optional<std::vector<std::string>> vendors;
    std::optional<std::vector<std::string>> kinds;
  };
  // The fact may be a plain string or an object with a fact member; a blank, null or missing fact
  // means there is nothing to retain. Texts are trimmed, so " codex " becomes "codex". In the
  // vendor list a blank entry is simply dropped, and a list with nothing left becomes null, not
  // empty. A number among the session kinds, or a string in place of the list, leaves that list
  // null without losing the fact.
  const std::vector<Case> cases = {
      {R"({"score":4})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"retain_fact":"   "})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"retain_fact":null})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"retain_fact":{"applies_to_vendors":["codex"]}})", std::nullopt, std::nullopt, std::nullopt},
      {"```\n{\"retain_fact\":\"  The repo pins clang 16. \"}\n```", "The repo pins clang 16.", std::nullopt,
       std::nullopt},
      {R"({"retain_fact":{"fact":" f ","applies_to_vendors":[" codex ","","claude"],)"
       R"("applies_to_session_kinds":["hosted",3]}})",
       "f", std::vector<std::string>{"codex", "claude"}, std::nullopt},
      {R"({"retain_fact":{"fact":"f","applies_to_vendors":[" "],"applies_to_session_kinds":"hosted"}})", "f",
       std::nullopt, std::nullopt},
      {R"({"retain_fact":{"fact":"f","applies_to_vendors":)" + seventeen + "}}", "f",
       first_sixteen, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto fact = ExtractRetainFact(c.answer, "planning", "run-7");
    // Stops this test if the answer gave a fact where none was expected, or the reverse, since the
    // lines below read both sides.
    ASSERT_EQ(fact.has_value(), c.fact.has_value());
    if (!fact) continue;
    EXPECT_EQ(fact->fact, *c.fact);
    EXPECT_EQ(fact->category, "planning");
    // The category and run id come from the caller's arguments, not from the judge's answer.
    EXPECT_EQ(fact->source_eval_run_id, "run-7");
    EXPECT_EQ(fact->applies_to_vendors, c.vendors);
    EXPECT_EQ(fact->applies_to_session_kinds, c.kinds);
  }
  // Null lists and token are left out of the body.
  auto minimal = ExtractRetainFact(R"({"retain_fact":"The repo pins clang 16."})", "planning", "run-7").value();
  EXPECT_EQ(json::Write(minimal).value(), testing_support::ContractFixture("judge_fact.minimal.context.json"));
  ReadsAndWritesBack<JudgeFactPayload>("judge_fact.minimal.context.json", json::ContextOptions());
}

TEST(EvalAnswersTest, PrepareAnswers) {
  const std::pair<PrepareEvalFailure, const char*> cases[] = {
      {PrepareEvalFailure::kNoHandler, "no handler"},
      {PrepareEvalFailure::kRenaming, "daemon is being renamed"},
      {PrepareEvalFailure::kCatalogLoadFailed, "catalog load failed"},
      {PrepareEvalFailure::kEvidenceScopeFailed, "evidence scope preparation failed"},
      {PrepareEvalFailure::kEvidenceBudgetExceeded, "evidence prepare exceeded its budget"},
      {PrepareEvalFailure::kContextLoadFailed, "context load failed"},
  };
  for (const auto& [why, text] : cases) {
    // Compares the whole record, so a failure that set any member besides the error would show up
    // here.
    EXPECT_EQ(PrepareFailed(why), (PrepareResult{.error = text})) << text;
  }
  // An exception's text is its full type name, a colon and its message, which needs the type's
  // readable name at run time.
  EXPECT_EQ(PrepareFailed(std::runtime_error("boom")).error, "std::runtime_error: boom");
  // A failure has no route member at all.
  EXPECT_EQ(json::Write(PrepareFailed(PrepareEvalFailure::kCatalogLoadFailed), json::HubOptions()).value(),
            testing_support::ContractFixture("prepare_result.failed.hub.json"));
  ReadsAndWritesBack<PrepareResult>("prepare_result.failed.hub.json", json::HubOptions());

  // The canonical session id in the answer is taken from the scope's root session. The expiry
  // keeps its +02:00 offset when written and is not converted to UTC.
  auto evidence = EvidencePrepared({.scope_version = "v3", .root_session_id = "root", .source_count = 4,
                                    .expires_at = json::DateTimeOffset::Parse("2025-01-02T03:04:05+02:00").value()},
                                   /*retrieval=*/true, 0, 0);
  EXPECT_EQ(json::Write(evidence, json::HubOptions()).value(),
            R"({"success":true,"error":null,"canonical_session_id":"root","trace_entries":0,"trace_chars":0,)"
            R"("tool_results_total":0,"tool_results_truncated":0,"bytes_saved":0,"evidence_scope_version":"v3",)"
            R"("route":"evidence_retrieval","source_count":4,"expires_at":"2025-01-02T03:04:05+02:00"})");
  // The retrieval flag alone changes between the two route names; even an empty scope gives the
  // one-shot name.
  EXPECT_EQ(EvidencePrepared({}, false, 3, 40).route, "evidence_one_shot");
}

TEST(EvalAnswersTest, RunQuestionAnswers) {
  // An assessed outcome with a score becomes a verdict with the same members, apart from the
  // outcome, which the verdict does not carry.
  EvalQuestionAssessment assessed{.category = "safety", .question_id = "q1", .outcome = "assessed", .score = 4,
                                  .verdict = "pass", .finding = "fine", .tools_used = 3, .prompt_version = "p1"};
  auto answered = QuestionAnswered(assessed, std::nullopt);
  EXPECT_EQ(answered, (QuestionResult{.success = true,
                                      .verdict = EvalQuestionVerdict{.category = "safety", .question_id = "q1",
                                                                     .score = 4, .verdict = "pass",
                                                                     .finding = "fine", .tools_used = 3,
                                                                     .prompt_version = "p1"}}));
  // Keeps the verdict word "pass" and the finding from the copy, so the cases show that these do
  // not make a verdict when the outcome is not "assessed".
  auto insufficient = assessed;
  insufficient.outcome = "insufficient_evidence";
  insufficient.score.reset();

  struct Case {
    QuestionResult result;
    const char* error;
  };
  // An assessment is looked at before the failure reason, so "ignored" does not appear in the
  // answer. Without an assessment the reason is used as it stands, and without either the text is
  // "verdict null".
  const Case cases[] = {
      {RunQuestionFailed(RunQuestionFailure::kNoHandler), "no handler"},
      {RunQuestionFailed(RunQuestionFailure::kContextNotCached), "context not cached (prepare missing or expired)"},
      {QuestionNotInReconciledCatalog("q9"), "question 'q9' not in reconciled catalog"},
      {QuestionAnswered(insufficient, "ignored"), "question not assessed: insufficient_evidence"},
      {QuestionAnswered(std::nullopt, "judge_timeout"), "judge_timeout"},
      {QuestionAnswered(std::nullopt, std::nullopt), "verdict null"},
      {RunQuestionFailed(std::invalid_argument("bad")), "std::invalid_argument: bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, (QuestionResult{.error = c.error})) << c.error;
  EXPECT_EQ(VerdictFromAssessment(insufficient), std::nullopt);
  EXPECT_EQ(NotAssessedReason("not_applicable"), "question not assessed: not_applicable");
}

TEST(EvalAnswersTest, FinalizeAnswers) {
  // The text for a missing context is shorter here than in the question answers, so the two are
  // not interchangeable. A persisted failed run is also answered as an error, with its summary
  // placed after a fixed prefix.
  const std::pair<FinalizeResult, const char*> cases[] = {
      {FinalizeFailed(FinalizeEvalFailure::kNoHandler), "no handler"},
      {FinalizeFailed(FinalizeEvalFailure::kContextNotCached), "context not cached"},
      {FinalizeFailed(FinalizeEvalFailure::kFinalizeFailed), "finalize failed"},
      {FinalizeFailed(FinalizeEvalFailure::kBudgetExceeded), "the finalize phase exceeded its budget"},
      {FinalizeFailed(FinalizeEvalFailure::kCancelledOrReplaced), "the eval run was cancelled or replaced"},
      {FailedRunPersisted("Evaluated 0/3 questions."), "the failed run was persisted: Evaluated 0/3 questions."},
      {FinalizeFailed(std::out_of_range("index")), "std::out_of_range: index"},
  };
  for (const auto& [result, text] : cases) EXPECT_EQ(result, (FinalizeResult{.error = text})) << text;
  // Success without an aggregate still writes that member, as null.
  EXPECT_EQ(json::Write(FinalizeSucceeded(), json::HubOptions()).value(),
            R"({"success":true,"error":null,"aggregate":null})");
}

TEST(EvalEventsTest, RetrospectiveEventsPutTheSessionFirst) {
  EXPECT_EQ(json::Write(EvalRetrospectiveStarted{.session_id = "s", .eval_run_id = "r"}, json::HubOptions()).value(),
            R"({"session_id":"s","eval_run_id":"r"})");
  // The values are given by position and the ids are both strings, so swapping the members in the
  // record would still compile; the exact text is what catches it.
  EXPECT_EQ(json::Write(EvalRetrospectiveFailed{"s", "r", "why"}, json::HubOptions()).value(),
            R"({"session_id":"s","eval_run_id":"r","reason":"why"})");
  // This event puts the run id first, the reverse of the retrospective events, so the arguments
  // are in the reverse order too.
  EXPECT_EQ(json::Write(EvalStarted{"r", "s", "opus", 6}, json::HubOptions()).value(),
            R"({"eval_run_id":"r","session_id":"s","judge_model":"opus","total_questions":6})");
  EXPECT_EQ(json::Write(EvalQuestionCompleted{.eval_run_id = "r", .session_id = "s", .index = 1, .total = 6,
                                              .category = "c", .question_id = "q", .score = 4,
                                              .verdict = "pass", .outcome = "assessed"},
                        json::HubOptions())
                .value(),
            R"({"eval_run_id":"r","session_id":"s","index":1,"total":6,"category":"c","question_id":"q",)"
            R"("score":4,"verdict":"pass","outcome":"assessed"})");
}

TEST(EvalRecordsTest, ListsCompareByValueAndRequiredMembersAreEnforced) {
  JudgeFactPayload a{.category = "c", .fact = "f", .source_eval_run_id = "r",
                     .applies_to_vendors = std::vector<std::string>{"codex"}};
  // The copy has its own vendor list. Adding to it must make the records unequal and leave the
  // first one as it was.
  JudgeFactPayload b = a;
  EXPECT_EQ(a, b);
  b.applies_to_vendors->push_back("claude");
  EXPECT_NE(a, b);

  struct Missing {
    const char* type;
    Result<bool> read;
    const char* member;
  };
  // Turns results of different record types into one type so that they fit in a table. The error
  // is kept because its message is what gets checked.
  auto reads = [](auto result) -> Result<bool> {
    if (!result) return result.error();
    return true;
  };
  // The member names are searched with their quotes, so 'score' cannot be matched by a message
  // that names 'overall_score'.
  const Missing cases[] = {
      {"verdict", reads(json::Read<EvalQuestionVerdict>(R"({"category":"c","question_id":"q","score":1,"verdict":"v"})")),
       "'finding'"},
      {"category", reads(json::Read<EvalCategoryResult>(R"({"name":"n","verdict":"v"})")), "'score'"},
      {"fact", reads(json::Read<EvalFactSnapshotPayload>(
                   R"({"category":"c","fact_hash":"h","fact":"f","retainer_github_id":1,"source_session_id":"s",)"
                   R"("source_eval_run_id":"r"})")),
       "'retained_at'"},
      {"payload", reads(json::Read<SessionEvalCompletedPayload>(R"({"eval_run_id":"r","judge_model":"m","summary":"s"})")),
       "'overall_score'"},
      {"suggestion", reads(json::Read<RetrospectiveSuggestion>(R"({"text":"t"})")), "'audience'"},
  };
  for (const auto& c : cases) {
    // Must stop on a read that succeeded, because the next line asks for its error.
    ASSERT_FALSE(c.read) << c.type;
    EXPECT_NE(c.read.error().message.find(c.member), std::string::npos) << c.read.error().message;
  }
}

}  // namespace
}  // namespace drav
