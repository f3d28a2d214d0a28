// The legacy evaluation route as the evaluation runner drives it: prepare,
// one judge run per question and finalize, against the loopback test
// server's evaluation routes with a stand-in `claude` (tests/support/
// fake_vendor.py) as the judge, started as a real child process.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/config/binary_probe.h"
#include "core/git/git_runner.h"
#include "core/harness/claude/claude_cli_runner.h"
#include "core/http/curl_transport.h"
#include "core/process/process_runner.h"
#include "eval/eval_result_posts.h"
#include "eval/eval_retrospective.h"
#include "eval/eval_service.h"
#include "eval/judge_tools_command.h"
#include "eval/repo_eval_context_source.h"
#include "tests/support/eval_observer_double.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/manual_clock.h"
#include "tests/support/repo_checkout_finder_double.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using testing::RunOn;
using testing_support::FakeTime;
using testing_support::RecordingEvalObserver;

constexpr std::string_view kLegacyContextPath = "/api/sessions/s1/eval-context";
constexpr std::string_view kLegacyV4Path = "/api/sessions/s1/evals/v4";

// Both arguments are pasted into the JSON unescaped, so text must need no escaping and
// compaction_extra must start with a comma when it adds a member. The one truncated tool result
// written here comes back later as an omission with count 1 in the posted coverage.
std::string LegacyContextBody(const std::string& text = "hi", const std::string& compaction_extra = "") {
  return R"({"session_id":"s1","session_chain":["s1"],"trace":[{"kind":"user","timestamp":"2026-01-01T00:00:00Z",)"
         R"("text":")" +
         text +
         R"("}],"compaction":{"threshold_bytes":0,"entries":1,"tool_results_total":3,)"
         R"("tool_results_truncated":1,"bytes_saved":7)" +
         compaction_extra + "}}";
}

// Goes through CheckEvalCatalog instead of filling the struct by hand, so the tests work on a
// catalog that was parsed and checked. The result is unwrapped without a test, so an edit to this
// text has to keep it a catalog that the check accepts.
EvalCatalogDto LegacyCatalog(bool needs_tools = false) {
  const std::string catalog =
      R"({"retrospective_prompt":"Retro {SESSION_META} {VERDICTS_JSON}","retrospective_prompt_version":"r7",)"
      R"("questions":[{"category":"testing","id":"q1","title":"Tests","question_text":"Were tests run?",)"
      R"("prompt":"Judge {TRACE_JSON}","prompt_version":"p1","needs_tools":)" +
      std::string(needs_tools ? "true" : "false") + "}]}";
  return CheckEvalCatalog(200, catalog).value();
}

// A Claude Code result envelope around `answer`.
std::string JudgeEnvelope(const std::string& answer, int turns = 1) {
  // Serialising through the JSON library escapes the quotes and newlines in the answer, so callers
  // can pass JSON or fenced text as it is. The 100 input tokens reappear in the outcome's usage,
  // and the turn count feeds tools_used on the tools route.
  boost::json::object envelope{
      {"type", "result"},   {"subtype", "success"},
      {"is_error", false},  {"result", answer},
      {"num_turns", turns}, {"modelUsage", {{"opus", {{"inputTokens", 100}, {"outputTokens", 20}}}}}};
  return boost::json::serialize(envelope);
}

std::string ArgAfter(const std::vector<std::string>& argv, std::string_view flag) {
  // Comparing i + 1 with the size keeps argv[i + 1] in range and also works for an empty vector,
  // where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == flag) return argv[i + 1];
  }
  return "<none>";
}

// Compares whole lines, so a message with a changed ending does not match.
bool HasLine(const RecordingEvalObserver& observer, std::string_view line) {
  return std::find(observer.lines().begin(), observer.lines().end(), line) != observer.lines().end();
}

class EvalLegacyRouteTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    // The base class goes first, since every path below is built on root_.
    ScratchDirTest::SetUp();
    ASSERT_TRUE(server_.Start());
    time_.park_at_least = std::chrono::seconds(10);
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "records");
    // TMPDIR belongs to the whole process, so the old value is kept for TearDown; an empty
    // optional records that it was not set at all, which differs from set but empty.
    saved_tmpdir_ = getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt;
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    judge_program_.emplace(root_ / "bin", root_ / "records", std::vector<std::string>{"claude"});
    registry_ = testing_support::TestHarnessRegistry(
        std::make_shared<const BinaryProbe>(std::vector<std::string>{(root_ / "bin").string()}),
        (root_ / "home").string());
    runs_.emplace((root_ / "state").string(), "e1");
    // Dereferences registry_ and runs_, so both have to be filled before this line.
    judge_.emplace(processes_, *registry_, *runs_, time_);
    // The command-line tool beside the daemon: the judges' MCP server.
    command_ = (root_ / "bin" / "drav").string();
    std::ofstream(command_) << "#!/bin/sh\n";
    // The probe passed here has no search directories, so the tool has to be found beside the
    // daemon's path. That is why a drav file is written into bin first; the daemon itself is just
    // a path here.
    tools_command_.emplace((root_ / "bin" / "drav-daemon").string(), no_path_);
  }
  void TearDown() override {
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      // Setting an empty value instead would leave the variable defined for the tests that run
      // later in this process.
      unsetenv("TMPDIR");
    }
    ScratchDirTest::TearDown();
  }

  void Judge(const boost::json::object& scenario) { judge_program_->Scenario(scenario); }

  // Selects the question by id alone; its title, text and prompt come from the catalog handed to
  // Prepare.
  EvalPrepareRequest Request() const {
    return {.server_url = server_.base_url(),
            .session_id = "s1",
            .questions = {{.id = "q1"}},
            .model = "opus",
            .eval_run_id = "run-1"};
  }

  // The result has two layers: an error in the outer Result is an unexpected failure, while an
  // empty optional inside a good Result is a refusal that was already reported to the observer.
  Result<std::optional<EvalService::EvalContext>> Prepare(EvalService& service, const EvalPrepareRequest& request,
                                                          const EvalCatalogDto& catalog,
                                                          RecordingEvalObserver& observer) {
    return RunOn(io_, service.PrepareAsync(http_, *registry_, request, catalog, repo_context_, observer, time_, {}));
  }
  EvalService::EvalContext Prepared(EvalService& service, RecordingEvalObserver& observer, bool needs_tools = false) {
    Result<std::optional<EvalService::EvalContext>> context =
        Prepare(service, Request(), LegacyCatalog(needs_tools), observer);
    // Uses EXPECT because a gtest ASSERT returns without a value, which does not compile in a
    // function that returns one. A failed preparation therefore goes on with a context that has
    // harnesses set and no questions, and RunQuestion's at(0) then throws on it.
    EXPECT_TRUE(context && *context) << (context ? "no context" : context.error().message);
    return context && *context ? std::move(**context) : EvalService::EvalContext{.harnesses = *registry_};
  }
  EvalLegacyQuestionOutcome RunQuestion(EvalService& service, const EvalService::EvalContext& context,
                                        RecordingEvalObserver& observer) {
    Result<EvalLegacyQuestionOutcome> outcome =
        RunOn(io_, service.RunQuestionAsync(context, http_, server_.base_url(), context.questions.at(0), context.model,
                                            1, 1, observer, time_, {}));
    // The streamed message is evaluated when the expectation fails, so error() is not called on a
    // good result.
    EXPECT_TRUE(outcome) << outcome.error().message;
    return outcome ? std::move(*outcome) : EvalLegacyQuestionOutcome{};
  }
  // An error and a reported refusal both come back as nullopt; the expectation inside is what
  // tells them apart, so a test that expects nullopt still fails on an error.
  std::optional<SessionEvalCompletedPayloadV4> Finalize(EvalService& service, const EvalService::EvalContext& context,
                                                        std::vector<EvalQuestionAssessment> assessments,
                                                        std::vector<EvalQuestionFailure> failures,
                                                        RecordingEvalObserver& observer) {
    auto finished = RunOn(io_, service.FinalizeV2Async(context, http_, server_.base_url(), std::move(assessments),
                                                       std::move(failures), context.model, observer, time_, {}));
    EXPECT_TRUE(finished) << finished.error().message;
    return finished ? *finished : std::nullopt;
  }
  // Gives the body of the latest POST to the path, with a marker text when there was none, so a
  // missing post shows up as a readable mismatch instead of a read from an empty vector.
  std::string Posted(std::string_view path) {
    const auto requests = server_.eval_routes().Requests("POST", path);
    return requests.empty() ? "<nothing posted>" : requests.back().body;
  }

  std::optional<std::string> saved_tmpdir_;
  // From here on the order of the members matters: those built from others follow them, and
  // destruction runs in reverse, so the judge goes before the process runner, registry and run
  // directory it was given.
  test_server::TestHubServer server_;
  boost::asio::io_context io_;
  FakeTime time_;
  HttpClient http_{"eval", std::make_shared<CurlTransport>(io_, TransportOptions{})};
  ProcessRunner processes_;
  std::optional<testing_support::FakeVendor> judge_program_;
  std::shared_ptr<const HarnessRegistry> registry_;
  std::optional<HeadlessRunRoot> runs_;
  std::optional<ClaudeCliRunner> judge_;
  std::string command_;
  BinaryProbe no_path_{std::vector<std::string>{}};
  std::optional<JudgeToolsCommand> tools_command_;
  // No test adds a checkout, so preparation finds no local repository for the session and judges
  // without its instructions.
  testing_support::TableRepoCheckoutFinder checkouts_;
  testing_support::ManualClock git_clock_;
  GitRunner git_{processes_, git_clock_};
  RepoInstructionsReader instructions_{git_};
  RepoEvalContextSource repo_context_{checkouts_, instructions_, time_};
  // An empty table rather than the real environment, so a trace budget set on the developer's
  // machine cannot change the route; the budget test passes its own table.
  EnvironmentTable environment_{{}};
};

TEST_F(EvalLegacyRouteTest, JudgesATextQuestionRetainsItsFactAndPostsTheV4Result) {
  server_.eval_routes().Script("GET", std::string(kLegacyContextPath), {{200, LegacyContextBody()}});
  // The summary and the memories feed the block at the head of the prompt. The failure test below
  // scripts neither and still gets its context, so preparation does not depend on these two
  // answers.
  server_.eval_routes().Script("GET", "/api/sessions/s1/summary",
                               {{200, R"({"session_id":"s1","repo_owner":"acme","repo_name":"widgets"})"}});
  server_.eval_routes().Script("GET", "/api/repos/eval-memories", {{200, R"({"memories":"M"})"}});
  server_.eval_routes().Script("POST", "/api/sessions/s1/judge-facts", {{200, "{}"}});
  server_.eval_routes().Script("POST", std::string(kLegacyV4Path), {{200, "{}"}});
  EvalService service(*judge_, environment_, *tools_command_);
  RecordingEvalObserver observer;
  const EvalService::EvalContext context = Prepared(service, observer);
  EXPECT_TRUE(
      HasLine(observer, "info: no local checkout of the session's repository; judging without its instructions"));
  EXPECT_EQ(context.eval_run_id, "run-1");
  EXPECT_EQ(context.retrospective_prompt_version, "r7");
  EXPECT_FALSE(context.force_tools);

  // The answer is wrong on purpose: fenced in Markdown, with category x, question id y, and a pass
  // for a score of 2. The posted result has testing, q1 and warn, so the identity comes from the
  // catalog and the verdict follows from the score, not from what the judge claims.
  Judge({{"stdout", JudgeEnvelope("```json\n{\"category\":\"x\",\"question_id\":\"y\",\"outcome\":\"assessed\","
                                  "\"score\":2,\"verdict\":\"pass\",\"finding\":\"x\",\"evidence\":null,"
                                  "\"recommendation\":null,\"retain_fact\":\"  Uses Testcontainers  \"}\n```")}});
  const EvalLegacyQuestionOutcome outcome = RunQuestion(service, context, observer);
  ASSERT_TRUE(outcome.assessment);
  EXPECT_FALSE(outcome.failure);
  EXPECT_EQ(outcome.usage.input_tokens, 100);
  EXPECT_EQ(outcome.assessment->verdict, "warn");
  // Empty, not 0, because a text question has no tools whose use could be counted.
  EXPECT_EQ(outcome.assessment->tools_used, std::nullopt);
  EXPECT_TRUE(HasLine(observer, "question completed: [1/1] q1 legacy_text"));
  EXPECT_TRUE(HasLine(observer, "fact: testing Uses Testcontainers"));
  // The fact is filed under the question's category, testing, not the judge's x, and is posted
  // while the question runs, before anything is finalized.
  EXPECT_EQ(Posted("/api/sessions/s1/judge-facts"),
            R"({"category":"testing","fact":"Uses Testcontainers","source_eval_run_id":"run-1"})");

  // Read before the next judge run: the same Argv and Read calls return the retrospective's
  // arguments and prompt further down.
  const std::vector<std::string> argv = judge_program_->Argv();
  EXPECT_EQ(ArgAfter(argv, "--model"), "opus");
  EXPECT_EQ(ArgAfter(argv, "--max-turns"), "3");
  EXPECT_EQ(ArgAfter(argv, "--mcp-config"), "<none>");
  EXPECT_EQ(ArgAfter(argv, "--json-schema"), EvalService::LegacyVerdictSchema());
  const std::string prompt = judge_program_->Read("stdin.txt");
  EXPECT_TRUE(prompt.starts_with("## Repository instructions and memories")) << prompt.substr(0, 200);
  // The memories are closed off by their end marker right before the catalog's prompt, and
  // {TRACE_JSON} has been replaced by the whole context body as the server sent it.
  EXPECT_NE(prompt.find("<<<repository-memories\nM\nrepository-memories>>>Judge " + LegacyContextBody()),
            std::string::npos)
      << prompt;

  // The next judge run is the retrospective started by Finalize, so its answer has another shape
  // than a verdict.
  Judge({{"stdout", JudgeEnvelope(R"({"overall":"Fine.","strengths":["s"],"issues":[],)"
                                  R"("suggestions":[{"text":"t","audience":"agent"}]})")}});
  const std::optional<SessionEvalCompletedPayloadV4> finished =
      Finalize(service, context, {*outcome.assessment}, {}, observer);
  ASSERT_TRUE(finished);
  EXPECT_EQ(observer.lines().back(), "finished: " + finished->summary);
  // With a single question, its score of 2 is also the category's score and the overall score,
  // giving "2/5 (warn)". The omission with count 1 comes from tool_results_truncated in the
  // context body. The comparison is on the exact text, so the order of members and the explicit
  // nulls count too.
  EXPECT_EQ(Posted(kLegacyV4Path),
            R"({"eval_run_id":"run-1","judge_model":"opus","categories":[{"name":"testing","score":2,)"
            R"("verdict":"warn","questions":[{"category":"testing","question_id":"q1","outcome":"assessed",)"
            R"("score":2,"verdict":"warn","finding":"x","evidence":null,"recommendation":null,"tools_used":null,)"
            R"("prompt_version":"p1","evidence_coverage":{"policy_version":"coverage-v1","sources_consulted":[],)"
            R"("sources_unavailable":[],"citations":[],"omissions":[{"kind":"tool_result_truncated","count":1}]}}]}],)"
            R"("overall_score":2,"summary":"Evaluated 1/1 questions across 1 categories. 1 assessed, 0 not assessed. )"
            R"(Overall: 2/5 (warn).","retrospective":{"overall":"Fine.","strengths":["s"],"issues":[],)"
            R"("suggestions":[{"text":"t","audience":"agent"}]},"retrospective_prompt_version":"r7","facts_used":[],)"
            R"("assessed_questions":1,"unassessed_questions":0,"judged_questions":1,"total_questions":1,)"
            R"("failed_questions":[],"coverage_policy_version":"coverage-v1","evidence_scope_version":null})");
  // The retrospective's judge had the template filled and the session tools.
  const std::vector<std::string> retro_argv = judge_program_->Argv();
  // A text question gets 3 turns; the retrospective gets 15, the same as a question on the tools
  // route.
  EXPECT_EQ(ArgAfter(retro_argv, "--max-turns"), "15");
  EXPECT_EQ(ArgAfter(retro_argv, "--json-schema"), LegacyRetrospective::OutputSchema());
  EXPECT_NE(judge_program_->Read("stdin.txt")
                .find("repository-memories>>>Retro session-id: s1\nrun-id: run-1\n"
                      "model: opus\noverall-score: 2/5 [{\"category\":\"testing\""),
            std::string::npos);
}

TEST_F(EvalLegacyRouteTest, AJudgeThatFailsGivesAFailureAndAFailureOnlyResult) {
  server_.eval_routes().Script("GET", std::string(kLegacyContextPath), {{200, LegacyContextBody()}});
  server_.eval_routes().Script("POST", std::string(kLegacyV4Path), {{200, "{}"}});
  EvalService service(*judge_, environment_, *tools_command_);
  // Preparation reports to its own observer, so the lines checked later come from the question or
  // the finalize step alone.
  RecordingEvalObserver prepared;
  const EvalService::EvalContext context = Prepared(service, prepared);
  // The first row fails as a process, the second exits normally with an answer that holds no
  // verdict, and the two get different codes. Just the start of each reason is compared, which
  // leaves room for details appended after it.
  const struct {
    const char* name;
    boost::json::object scenario;
    std::string code;
    std::string reason_start;
  } cases[] = {
      {"a judge that exits 1", {{"stderr", "boom\n"}, {"exit", 1}}, "chat_error", "claude chat_error; "},
      {"an answer that is no verdict",
       {{"stdout", JudgeEnvelope("no verdict here")}},
       "verdict_parse_failed",
       "verdict JSON could not be parsed; raw response: no verdict here"},
  };
  std::vector<EvalQuestionFailure> failures;
  for (const auto& c : cases) {
    Judge(c.scenario);
    RecordingEvalObserver observer;
    const EvalLegacyQuestionOutcome outcome = RunQuestion(service, context, observer);
    // Asserted, not expected, because the failure is dereferenced below.
    ASSERT_TRUE(outcome.failure) << c.name;
    EXPECT_FALSE(outcome.assessment) << c.name;
    EXPECT_EQ(outcome.failure->code, c.code) << c.name;
    ASSERT_FALSE(observer.lines().empty()) << c.name;
    EXPECT_TRUE(observer.lines().back().starts_with("question failed: [1/1] q1 " + c.reason_start))
        << c.name << ": " << observer.lines().back();
    failures.push_back(*outcome.failure);
  }

  RecordingEvalObserver observer;
  // Passes the first of the two failures, so the report counts one question and names chat_error
  // alone.
  const std::optional<SessionEvalCompletedPayloadV4> finished = Finalize(service, context, {}, {failures[0]}, observer);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->IsFailureOnly());
  // The result is posted and returned, yet the observer gets a failed line and no finished line: a
  // result made of failures alone is not announced as a success.
  EXPECT_EQ(observer.lines(),
            std::vector<std::string>{"failed: Not evaluated: all 1 questions failed (chat_error \u00d71)"});
  const boost::json::object posted = boost::json::parse(Posted(kLegacyV4Path)).as_object();
  EXPECT_EQ(posted.at("failed_questions").as_array().at(0).at("code"), "chat_error");
  EXPECT_TRUE(posted.at("categories").as_array().empty());
  // Without an assessed question there is no score, and the member is written as null rather than
  // 0 or left out.
  EXPECT_TRUE(posted.at("overall_score").is_null());
  // The legacy route passes no scope token, so the member is absent, not null; FinalizeOutcomes
  // checks the post that carries one.
  EXPECT_FALSE(posted.contains("evidence_scope_token"));
}

TEST_F(EvalLegacyRouteTest, AToolsQuestionGetsTheSessionToolsAndAnOverBudgetTraceForcesThem) {
  const std::string body = LegacyContextBody("");
  // Measures the body with an empty text and fills the rest with x, which needs no escaping, so
  // one letter adds one byte and the total is exactly 8000.
  const std::string padded = LegacyContextBody(std::string(8000 - body.size(), 'x'));
  ASSERT_EQ(padded.size(), 8000u);
  server_.eval_routes().Script("GET", std::string(kLegacyContextPath), {{200, padded}});
  // The 8000 bytes are estimated as 2,000 tokens, four bytes a token, which is twice this budget
  // and so forces the tools route.
  const EnvironmentTable small_budget({{"DRAV_EVAL_TRACE_TOKEN_BUDGET", "1000"}});
  EvalService service(*judge_, small_budget, *tools_command_);
  RecordingEvalObserver observer;
  EvalPrepareRequest request = Request();
  request.model = "sonnet";
  // The question also asks for tools itself, so force_tools is what shows the effect of the
  // budget; the needs_tools flag alone would already give it the tools.
  Result<std::optional<EvalService::EvalContext>> context = Prepare(service, request, LegacyCatalog(true), observer);
  ASSERT_TRUE(context && *context);
  EXPECT_TRUE((*context)->force_tools);
  EXPECT_TRUE(HasLine(observer,
                      "info: trace ~2,000 est. tokens exceeds budget (1,000) \u2014 routing all questions "
                      "through the tools path (no embedded trace)"));

  Judge({{"stdout",
          JudgeEnvelope(R"({"category":"testing","question_id":"q1","outcome":"assessed","score":5,"finding":"ok"})",
                        7)}});
  const EvalLegacyQuestionOutcome outcome = RunQuestion(service, **context, observer);
  ASSERT_TRUE(outcome.assessment);
  // The envelope reports 7 turns and the outcome counts 6 uses of tools, one less than the turns.
  EXPECT_EQ(outcome.assessment->tools_used, 6);
  // No coverage is recorded on the tools route, although the context still reports a truncated
  // result.
  EXPECT_EQ(outcome.assessment->evidence_coverage, std::nullopt);
  EXPECT_TRUE(HasLine(observer, "question completed: [1/1] q1 legacy_tools"));
  const std::vector<std::string> argv = judge_program_->Argv();
  // The request says sonnet and the command line gets sonnet[1m]; the opus of the first test is
  // passed on unchanged.
  EXPECT_EQ(ArgAfter(argv, "--model"), "sonnet[1m]");
  EXPECT_EQ(ArgAfter(argv, "--max-turns"), "15");
  EXPECT_EQ(ArgAfter(argv, "--max-budget-usd"), "1");
  EXPECT_EQ(ArgAfter(argv, "--allowedTools"),
            "mcp__drav-judge__get_session_recap,mcp__drav-judge__get_session_errors,mcp__drav-judge__get_transcript,"
            "mcp__drav-judge__get_session_summary,mcp__drav-judge__search_session,mcp__drav-judge__get_tool_result");
  // The judge's MCP server is the drav file created in SetUp. It is bound to session s1 by its
  // arguments and learns the server's address from its environment.
  EXPECT_EQ(ArgAfter(argv, "--mcp-config"), R"({"mcpServers":{"drav-judge":{"command":")" + command_ +
                                                R"(","args":["mcp","judge","--session","s1"],"env":{"DRAV_URL":")" +
                                                server_.base_url() + R"("}}}})");
  const std::string prompt = judge_program_->Read("stdin.txt");
  EXPECT_NE(prompt.find("Were tests run?"), std::string::npos);
  // The padding is far longer than 100 letters, so an embedded trace would contain this run of x.
  EXPECT_EQ(prompt.find(std::string(100, 'x')), std::string::npos) << "the trace is not embedded";
}

TEST_F(EvalLegacyRouteTest, PreparationRefusalsAreReportedOnce) {
  // The null row is well-formed JSON but no context object, and is reported like broken JSON. The
  // last row differs from the catalog's id in case alone, which shows that ids are matched
  // case-sensitively.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::vector<EvalQuestionDto> selected;
    std::string failure;
  } cases[] = {
      {"not signed in", 401, "", {{.id = "q1"}}, "authentication failed \u2014 run 'drav login' to re-authenticate"},
      {"refused", 500, "", {{.id = "q1"}}, "failed to fetch eval context: HTTP 500"},
      {"null", 200, "null", {{.id = "q1"}}, "eval context response was not valid JSON"},
      {"no activity",
       200,
       R"({"session_id":"s1","session_chain":[],"trace":[],"compaction":{"threshold_bytes":0,"entries":0,)"
       R"("tool_results_total":0,"tool_results_truncated":0,"bytes_saved":0}})",
       {{.id = "q1"}},
       "session has no recorded activity \u2014 nothing to evaluate"},
      {"a question the catalog lacks",
       200,
       LegacyContextBody(),
       {{.id = "Q1"}},
       "eval catalog reconciliation failed: selected question id 'Q1' is not in the eval catalog"},
  };
  EvalService service(*judge_, environment_, *tools_command_);
  for (const auto& c : cases) {
    server_.eval_routes().Script("GET", std::string(kLegacyContextPath), {{c.status, c.body}});
    RecordingEvalObserver observer;
    EvalPrepareRequest request = Request();
    request.questions = c.selected;
    const Result<std::optional<EvalService::EvalContext>> context =
        Prepare(service, request, LegacyCatalog(), observer);
    // A refusal is a good Result holding an empty optional; the reason goes to the observer, not
    // into an error.
    ASSERT_TRUE(context) << c.name << ": " << context.error().message;
    EXPECT_FALSE(*context) << c.name;
    EXPECT_EQ(observer.lines().back(), "failed: " + c.failure) << c.name;
    // Other lines may come before the failure, so the failed ones are counted: a refusal reported
    // at two levels would give 2.
    const auto failures = std::count_if(observer.lines().begin(), observer.lines().end(),
                                        [](const std::string& line) { return line.starts_with("failed: "); });
    EXPECT_EQ(failures, 1) << c.name;
  }
  // A server that is not there.
  RecordingEvalObserver observer;
  EvalPrepareRequest request = Request();
  request.server_url = "http://127.0.0.1:1";
  ASSERT_TRUE(Prepare(service, request, LegacyCatalog(), observer));
  ASSERT_FALSE(observer.lines().empty());
  // Just the prefix is compared, since the rest is the transport's own wording.
  EXPECT_TRUE(observer.lines().back().starts_with("failed: server unreachable: ")) << observer.lines().back();
}

TEST_F(EvalLegacyRouteTest, FinalizeOutcomes) {
  server_.eval_routes().Script("GET", std::string(kLegacyContextPath), {{200, LegacyContextBody()}});
  EvalService service(*judge_, environment_, *tools_command_);
  RecordingEvalObserver prepared;
  const EvalService::EvalContext context = Prepared(service, prepared);
  // Has an outcome but no score, so it counts as an answer without counting as an assessed
  // question.
  const EvalQuestionAssessment unassessed{
      .category = "testing", .question_id = "q1", .outcome = "insufficient_evidence", .finding = "Nothing to see."};

  {
    // Nothing judged at all: nothing posted.
    RecordingEvalObserver observer;
    // An empty list of assessments and of failures leaves nothing to report; with a single failure
    // the same call posts a failure-only result, as the test above shows.
    EXPECT_FALSE(Finalize(service, context, {}, {}, observer));
    EXPECT_EQ(observer.lines(), std::vector<std::string>{"failed: all judge invocations failed"});
  }
  {
    // No question assessed: no retrospective, the catalog's version kept.
    server_.eval_routes().Script("POST", std::string(kLegacyV4Path), {{200, "{}"}});
    RecordingEvalObserver observer;
    const std::optional<SessionEvalCompletedPayloadV4> finished =
        Finalize(service, context, {unassessed}, {}, observer);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->retrospective, std::nullopt);
    EXPECT_EQ(finished->retrospective_prompt_version, "r7");
    // Holds as long as no judge has run in this test, so this block has to stay ahead of the last
    // one, which starts the retrospective's judge.
    EXPECT_FALSE(fs::exists(root_ / "records" / "argv.bin")) << "no judge ran";
    EXPECT_EQ(observer.lines(), std::vector<std::string>{"finished: " + finished->summary});
  }
  {
    // A refused post: no OnFinished.
    server_.eval_routes().Script("POST", std::string(kLegacyV4Path), {{409, "{}"}});
    RecordingEvalObserver observer;
    EXPECT_FALSE(Finalize(service, context, {unassessed}, {}, observer));
    EXPECT_EQ(observer.lines(), std::vector<std::string>{"failed: failed to persist eval result: HTTP 409"});
  }
  {
    // The evidence route's posts carry its scope token; a refusal of the
    // moved scope is its own failure.
    server_.eval_routes().Script("POST", std::string(kLegacyV4Path), {{409, R"({"code":"scope_moved"})"}});
    RecordingEvalObserver observer;
    // Called directly because FinalizeV2Async, as used here, has no parameter for a scope token.
    // The false inside a good Result says that the post was refused and already reported.
    auto posted = RunOn(io_, EvalResultPosts::PersistAggregateV4Async(
                                 http_, server_.base_url(), "s1", SessionEvalCompletedPayloadV4{.eval_run_id = "run-1"},
                                 "tok", observer, time_, {}));
    ASSERT_TRUE(posted);
    EXPECT_FALSE(*posted);
    EXPECT_EQ(observer.lines(), std::vector<std::string>{"failed: evidence scope moved"});
    EXPECT_NE(Posted(kLegacyV4Path).find(R"("evidence_scope_token":"tok")"), std::string::npos);
  }
  {
    // A server that is not there once the retries are spent.
    RecordingEvalObserver observer;
    auto finished = RunOn(io_, service.FinalizeV2Async(context, http_, "http://127.0.0.1:1", {unassessed}, {}, "opus",
                                                       observer, time_, {}));
    ASSERT_TRUE(finished);
    EXPECT_FALSE(*finished);
    ASSERT_EQ(observer.lines().size(), 1u);
    EXPECT_TRUE(observer.lines()[0].starts_with("failed: server unreachable for POST: ")) << observer.lines()[0];
  }
  {
    // The third version posts its own payload and reports its shadow; a
    // judge that gives no answer leaves the result without a retrospective.
    server_.eval_routes().Script("POST", "/api/sessions/s1/evals/v3", {{200, "{}"}});
    // An array is valid JSON but not the expected object, so the retrospective fails on its shape.
    Judge({{"stdout", JudgeEnvelope("[1]")}});
    RecordingEvalObserver observer;
    const EvalQuestionVerdict verdict{
        .category = "testing", .question_id = "q1", .score = 4, .verdict = "pass", .finding = "ok"};
    // The same verdict is passed twice and counted twice: verdicts are not merged by question id,
    // giving 2 assessed of 2. These verdicts carry no outcome, and the conversion fills in
    // "assessed".
    auto finished = RunOn(io_, service.FinalizeAsync(context, http_, server_.base_url(), {verdict, verdict}, "opus",
                                                     observer, time_, {}));
    ASSERT_TRUE(finished && *finished);
    EXPECT_EQ((*finished)->assessed_questions, 2);
    EXPECT_EQ((*finished)->total_questions, 2);
    EXPECT_EQ((*finished)->categories.at(0).questions.at(1).outcome, "assessed");
    // The failed retrospective sits between its start and the finished line: it is reported but
    // does not stop the result from being posted.
    EXPECT_EQ(observer.lines(),
              (std::vector<std::string>{"retrospective started",
                                        "retrospective failed: retrospective response did not parse as expected JSON "
                                        "shape; raw response: [1]",
                                        "finished: " + (*finished)->summary}));
    const boost::json::object posted = boost::json::parse(Posted("/api/sessions/s1/evals/v3")).as_object();
    EXPECT_EQ(posted.at("retrospective_prompt_version"), "r7");
    EXPECT_TRUE(posted.at("retrospective").is_null());
  }
}

TEST(EvalLegacyRoutePartsTest, TextRouteCoverageAndContextQuery) {
  const std::shared_ptr<const HarnessRegistry> registry = testing_support::TestHarnessRegistry();
  // The context is filled by hand, so the coverage rule is tested without a server or a judge.
  EvalService::EvalContext context{.harnesses = *registry};
  const EvalQuestionDto text_question{.id = "q"};
  // Each nonzero count becomes one omission of its own kind, in this order: 2 truncated results,
  // then 1 unavailable plan artifact.
  context.compaction = {.tool_results_truncated = 2, .plan_artifacts_unavailable = 1};
  const std::optional<EvalEvidenceCoverage> coverage = EvalService::CoverageForTextPath(context, text_question);
  ASSERT_TRUE(coverage);
  EXPECT_EQ(coverage->omissions,
            (std::vector<EvalEvidenceOmission>{{.kind = "tool_result_truncated", .count = 2},
                                               {.kind = "plan_artifact_unavailable", .count = 1}}));
  context.compaction = {};
  // With nothing lost the coverage is present with an empty list, which says "complete" and
  // differs from the nullopt of the rows below, where no statement is made.
  EXPECT_EQ(EvalService::CoverageForTextPath(context, text_question)->omissions, std::vector<EvalEvidenceOmission>{});
  const struct {
    const char* name;
    EvalContextCompactionSummary compaction;
    bool force_tools;
    bool needs_tools;
  } uncovered[] = {
      {"degraded plan discovery", {.plan_discovery_degraded = true}, false, false},
      {"a skipped stream", {.skipped_streams = 1}, false, false},
      {"forced tools", {}, true, false},
      {"a tools question", {}, false, true},
  };
  for (const auto& c : uncovered) {
    // Both fields are set on every row, so the state of one case does not leak into the next.
    context.compaction = c.compaction;
    context.force_tools = c.force_tools;
    EXPECT_EQ(EvalService::CoverageForTextPath(context, {.id = "q", .needs_tools = c.needs_tools}), std::nullopt)
        << c.name;
  }

  // The id is expected to be encoded already and is not encoded again. A false chain is left out
  // rather than written as chain=false, and with no threshold either the question mark goes too.
  EXPECT_EQ(EvalService::EvalContextUrl("http://s", "a%2Fb", true, 5000),
            "http://s/api/sessions/a%2Fb/eval-context?chain=true&threshold=5000");
  EXPECT_EQ(EvalService::EvalContextUrl("http://s", "a", false, 5000),
            "http://s/api/sessions/a/eval-context?threshold=5000");
  EXPECT_EQ(EvalService::EvalContextUrl("http://s", "a", false, std::nullopt), "http://s/api/sessions/a/eval-context");

  EXPECT_EQ(EvalService::LegacyFailureCode(ClaudeCliFailure::kTimeout), "judge_timeout");
  EXPECT_EQ(EvalService::LegacyFailureCode(ClaudeCliFailure::kOutputUnparseable), "verdict_parse_failed");
  // These three share the general code, so the posted result does not tell a spent budget from a
  // crashed process or a missing sign-in.
  for (ClaudeCliFailure failure :
       {ClaudeCliFailure::kProcessFailure, ClaudeCliFailure::kSpendBudget, ClaudeCliFailure::kNotSignedIn}) {
    EXPECT_EQ(EvalService::LegacyFailureCode(failure), "chat_error");
  }
}

TEST(LegacyRetrospectiveTest, FillsTheTemplateOnceAndShortensObligations) {
  // A verdict that quotes a placeholder does not pull the trace in again.
  EXPECT_EQ(LegacyRetrospective::BuildRetrospectivePrompt("{SESSION_META}|{VERDICTS_JSON}|{TRACE_JSON}|{TRACE_JSON}",
                                                          "meta", "[\"{TRACE_JSON}\"]", "", "T"),
            "meta|[\"{TRACE_JSON}\"]|T|T");
  // A known placeholder with no content disappears, while a name the template code does not know
  // stays in the text as written.
  EXPECT_EQ(LegacyRetrospective::BuildRetrospectivePrompt("{KNOWN_PATTERNS}x{OTHER}", "m", "v", "", "t"), "x{OTHER}");
  EXPECT_EQ(LegacyRetrospective::SessionFacts("s", "r", "opus", std::nullopt),
            "session-id: s\nrun-id: r\nmodel: opus\noverall-score: not scored");
  // Pins the schema's length, so an edit that changes it has to update this number.
  EXPECT_EQ(LegacyRetrospective::OutputSchema().size(), 504u);

  const EvalQuestionAssessment plain{.category = "c", .question_id = "q1", .finding = "f"};
  EvalQuestionAssessment reporting{.category = "c", .question_id = "q2", .finding = "g"};
  reporting.obligations = std::vector<EvalObligationResult>{
      {.id = "ob:0000000000000001", .title = "t", .origin = "plan", .status = "verified"},
      {.id = "ob:0000000000000002", .title = "u", .origin = "request", .status = "not_done"}};
  // A present but empty list must come out like an absent one; the last element of the expected
  // array is therefore the plain text again.
  EvalQuestionAssessment empty_list = plain;
  empty_list.obligations = std::vector<EvalObligationResult>{};
  // Without obligations the output equals the ordinary serialisation, byte for byte.
  EXPECT_EQ(LegacyRetrospective::RetrospectiveVerdictsJson({plain}).value(), json::Write(std::vector{plain}).value());
  const std::string shortened = LegacyRetrospective::RetrospectiveVerdictsJson({plain, reporting, empty_list}).value();
  EvalQuestionAssessment reporting_without = reporting;
  reporting_without.obligations.reset();
  std::string reporting_text = json::Write(reporting_without).value();
  // Drops the closing brace so that the shortened obligations can be appended as the last member.
  // Each keeps its id and status and loses title and origin.
  reporting_text.pop_back();
  EXPECT_EQ(shortened, "[" + json::Write(plain).value() + "," + reporting_text +
                           R"(,"obligations":[{"id":"ob:0000000000000001","status":"verified"},)"
                           R"({"id":"ob:0000000000000002","status":"not_done"}]},)" +
                           json::Write(plain).value() + "]");
}

}  // namespace
}  // namespace drav
