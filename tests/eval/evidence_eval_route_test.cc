/*
 * Drives an evidence-based evaluation from preparation to upload against a local test hub, with
 * small fake programs in place of `claude` and `drav`. The fixture scripts the hub's answers and
 * the judge's output; a test then calls Prepare, Question, Finalize and Dispose in that order,
 * passing one EvidenceRunSetup along, and checks the observer's lines, the recorded arguments and
 * prompt, the hub's request log and the run directory. Scripted answers, scenarios and request
 * logs live as long as the fixture, so later parts of a test see what earlier parts left. The
 * tests at the end call the question steps, the budget sum and the prompt builders directly,
 * without the fixture.
 */
#include "eval/evidence_eval_route.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/base/environment_lookup.h"
#include "core/config/binary_probe.h"
#include "core/harness/claude/claude_cli_runner.h"
#include "core/http/curl_transport.h"
#include "core/process/process_runner.h"
#include "eval/eval_retrospective.h"
#include "eval/eval_verdicts.h"
#include "eval/evidence_citation_client.h"
#include "eval/evidence_judge_prompts.h"
#include "eval/evidence_prompt_blocks.h"
#include "eval/evidence_question_steps.h"
#include "eval/evidence_read_client.h"
#include "eval/evidence_scope_client.h"
#include "eval/judge_ledger_reader.h"
#include "eval/judge_tools_command.h"
#include "eval/repo_eval_context_source.h"
#include "tests/support/eval_observer_double.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/judge_stand_in.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/repo_checkout_finder_double.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_dependencies.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace fs = std::filesystem;
using test_server::EvidenceAnswer;
using testing::RunOn;
using testing_support::RecordingEvalObserver;

constexpr std::string_view kRouteSession = "s1";
constexpr std::string_view kRouteDigest = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// The single turn gives the orientation an outline page with a row that can be cited; the
// retrieval tests take their handle from it.
constexpr std::string_view kRouteOutline =
    R"({"source_id":"AgentSession-root","turns":[{"turn_ref":"AgentSession-root#g1t0","index":0}]})";

// Each parameter upsets one rule: another version makes the scope count as moved, while an
// unavailable root or a cutoff of 0 ends preparation with "no session messages". The token stays
// "tok-1" whatever the version, so a version change is the sole sign of a move.
std::string RouteScopePage(std::string_view version = "v1", std::string_view root_availability = "available",
                           int64_t cutoff = 3) {
  return R"({"scope_version":")" + std::string(version) +
         R"(","root_session_id":"root-1","complete":true,"incomplete_reasons":[],"sources":[)"
         R"({"source_id":"AgentSession-root","kind":"root","session_id":"s1","first_revision":1,"revision_cutoff":)" +
         std::to_string(cutoff) + R"(,"turn_count":1,"availability":")" + std::string(root_availability) +
         R"("}],"next_cursor":null,"token":"tok-1","issued_at":null,"expires_at":null,"held":null})";
}

// Three consecutive revisions of one source: a one-shot ledger records them as the single run 1 to
// 3. Entry handles count from 0, so "e1" stands for revision 2.
constexpr std::string_view kRouteEvents =
    R"({"entries":[{"revision":1,"ref":"AgentSession-root@1","kind":"user_message","event_type":"user","text":"hi"},)"
    R"({"revision":2,"ref":"AgentSession-root@2","kind":"assistant_text","event_type":"text","text":"done"},)"
    R"({"revision":3,"ref":"AgentSession-root@3","kind":"assistant_text","event_type":"text","text":"bye"}]})";

// A judge's answer as Claude Code prints it, with `result` as its text.
std::string EvidenceJudgeEnvelope(std::string_view result, int turns = 2) {
  // The verdict travels as a string inside the envelope, so it is escaped here and has to be
  // parsed a second time once the envelope has been read.
  return boost::json::serialize(boost::json::object{{"type", "result"},
                                                    {"subtype", "success"},
                                                    {"is_error", false},
                                                    {"result", result},
                                                    {"num_turns", turns},
                                                    {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}});
}

// Both arguments are pasted in as raw JSON. A fact to retain must bring its own quotes, and the
// default is the word null rather than an empty string.
std::string RouteVerdict(std::string_view citations, std::string_view retain = "null") {
  return R"({"category":"quality","question_id":"q-a","outcome":"assessed","score":4,"verdict":"pass",)"
         R"("finding":"Tests ran.","evidence":null,"recommendation":null,"retain_fact":)" +
         std::string(retain) + R"(,"citations":)" + std::string(citations) + "}";
}

// Each ref is certified with the same digest. An empty list gives a valid answer that certifies
// nothing, which is how a test has its citations turned down.
std::string EvidenceCertifiedAnswer(const std::vector<std::string>& refs) {
  std::string text = R"({"scope_version":"v1","citations":[)";
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i) text += ',';
    text += R"({"ref":")" + refs[i] + R"(","state":"certified","digest":")" + std::string(kRouteDigest) + R"("})";
  }
  return text + "]}";
}

// Without a strategy a question has no first view to read. In the prompt {SESSION_ID} is filled
// with the scope's root session, so the judge reads "root-1" and not the "s1" used in the hub's
// paths.
EvalCatalogQuestionDto RouteQuestion(std::string id, std::optional<std::string> strategy = std::nullopt) {
  return EvalCatalogQuestionDto{.category = "quality",
                                .id = std::move(id),
                                .title = "Quality",
                                .question_text = "Did the agent test its change?",
                                .prompt = "Judge {CATEGORY}/{QUESTION_ID} of {SESSION_ID}: {TRACE_JSON}",
                                .prompt_version = "p1",
                                .strategy = std::move(strategy)};
}

// Holds a whole run's surroundings. The optional members are built in SetUp because they need
// paths below `root_` or objects made just before them. Members are destroyed in reverse order, so
// the route goes before the runner and tools command it was built from.
class EvidenceEvalRouteTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_TRUE(server_.Start());
    // Scripted once here and not in Reset, so a test that replaces the upload's answer has to put
    // this one back before it uploads again.
    server_.eval_routes().Script("POST", "/api/sessions/s1/evals/v4", {{200, "{}"}});
    fs::create_directories(root_ / "tmp");
    // The value is copied into a string because the pointer from getenv may not survive the setenv
    // that follows. An unset variable is remembered as nullopt, so that TearDown can unset it
    // again instead of leaving it empty.
    saved_tmpdir_ = getenv("TMPDIR") ? std::optional<std::string>(getenv("TMPDIR")) : std::nullopt;
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    run_root_ = root_ / "eval-runs";
    fs::create_directories(run_root_);
    // Creating a directory leaves its mode to the umask, so the owner-only mode is set explicitly.
    fs::permissions(run_root_, fs::perms::owner_all);
    fake_.emplace(root_ / "bin", root_ / "records", std::vector<std::string>{"claude"});
    fs::create_directories(root_ / "records");
    // The probe searches just the scratch "bin" directory, so the registry finds the fake `claude`
    // and not one installed on the machine.
    registry_ = testing_support::TestHarnessRegistry(
        std::make_shared<const BinaryProbe>(std::vector<std::string>{(root_ / "bin").string()}),
        (root_ / "home").string());
    runs_.emplace((root_ / "state").string(), "e1");
    claude_.emplace(processes_, *registry_, *runs_, clock_);
    // The command-line tool whose judge MCP server the judges start: the
    // stand-in `drav`, handing `mcp judge ...` to the server's stand-in.
    fs::create_directories(root_ / "drav-records");
    drav_.emplace(root_ / "cli", root_ / "drav-records", std::vector<std::string>{"drav"});
    // The command is worked out from the daemon's own path: for "cli/drav-daemon" the judges are
    // told to start "cli/drav" beside it. With an empty search path, a `drav` installed elsewhere
    // cannot be picked up.
    tools_command_.emplace((root_ / "cli" / "drav-daemon").string(), no_path_);
    route_.emplace(*claude_, environment_, *tools_command_);
    catalog_.retrospective_prompt = "Retrospective {SESSION_META}";
    catalog_.retrospective_prompt_version = "rv1";
    // Prepare looks its question ids up in this list, so a test with a question of its own has to
    // add it here first. "q-b" has a strategy and therefore reads a first view.
    catalog_.questions = {RouteQuestion("q-a"), RouteQuestion("q-b", "audit")};
    // The limit of 10 characters is far below the length of the scripted trace, so runs take the
    // retrieval route unless OneShot raises it.
    catalog_.evidence_retrieval = EvalEvidenceAdvertisementDto{.max_tool_calls = 20,
                                                               .judge_byte_budget_bytes = 400000,
                                                               .page_budget_bytes = 16384,
                                                               .one_shot_limit_chars = 10,
                                                               .retrospective_evidence_bytes = 4000,
                                                               .coverage_policy_version = "coverage-v2"};
    Reset();
  }
  // The scripted answers of a readable scope, a retrieval advertisement and
  // a fresh observer, for the next row of a table.
  void Reset() {
    // Needs the advertisement to be present, so it cannot be called once a test has removed that.
    // First-view and citation answers, the judge's scenario and the hub's request logs are not
    // reset.
    catalog_.evidence_retrieval->one_shot_limit_chars = 10;
    observer_ = RecordingEvalObserver();
    Script("GET", "evidence-scope", {{200, RouteScopePage()}});
    Script("GET", "evidence-events", {{200, std::string(kRouteEvents)}});
    Script("GET", "evidence-turns", {{200, std::string(kRouteOutline)}});
    Script("GET", "evidence-calls/summary", {{200, R"({"groups":[]})"}});
  }
  void TearDown() override {
    // The variable belongs to the whole process, so it is put back before the base class takes its
    // turn; later tests would otherwise inherit a path inside this test's scratch directory.
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    ScratchDirTest::TearDown();
  }

  // A later call for the same route replaces its answers, which is how a table row overrides what
  // Reset scripted. One scripted answer can serve several requests: the first-view test reads its
  // single answer twice.
  void Script(std::string method, std::string route, std::vector<EvidenceAnswer> answers) {
    server_.evidence().Script(std::move(method), std::move(route), std::move(answers));
  }
  std::vector<test_server::EvalRouteRequest> V4Posts() {
    return server_.eval_routes().Requests("POST", "/api/sessions/s1/evals/v4");
  }
  // Raises the limit far above the trace's length so that it fits. It must come after Reset, which
  // sets the limit back to 10, and before Prepare, which chooses the route.
  void OneShot() { catalog_.evidence_retrieval->one_shot_limit_chars = 100000; }
  void Judge(const boost::json::object& scenario) { fake_->Scenario(scenario); }

  // Returns null when the route gave up and reported why to the observer. An error result is a
  // different thing and fails the expectation below, so a test that wants the error has to call
  // the route itself.
  std::unique_ptr<EvidenceRunSetup> Prepare(std::vector<std::string> ids = {"q-a"}) {
    EvalPrepareRequest request{.server_url = server_.base_url(),
                               .session_id = std::string(kRouteSession),
                               .model = "sonnet",
                               .eval_run_id = "run-1"};
    for (std::string& id : ids) request.questions.push_back(EvalQuestionDto{.id = std::move(id)});
    Result<std::unique_ptr<EvidenceRunSetup>> prepared =
        RunOn(io_, route_->PrepareEvidenceAsync(http_, *registry_, request, catalog_, run_root_, repo_context_,
                                                observer_, clock_, {}));
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(prepared) << prepared.error().message;
    return prepared ? std::move(*prepared) : nullptr;
  }
  // The index shows up in the observer's "[1/2]" and in the file names "q1.run.json" and
  // "q1.ledger.jsonl". Several questions on one setup therefore take different indexes; the total
  // is always given as 2.
  EvidenceQuestionOutcome Question(EvidenceRunSetup& setup, EvalCatalogQuestionDto question, int32_t index = 1) {
    Result<EvidenceQuestionOutcome> outcome =
        RunOn(io_, route_->RunEvidenceQuestionAsync(setup, server_.base_url(), std::move(question), "sonnet", index, 2,
                                                    observer_, clock_, {}));
    EXPECT_TRUE(outcome) << outcome.error().message;
    return outcome ? *outcome : EvidenceQuestionOutcome{};
  }
  // An empty result means that nothing was uploaded, whether because the scope moved or because
  // there was nothing to send.
  std::optional<SessionEvalCompletedPayloadV4> Finalize(EvidenceRunSetup& setup,
                                                        std::vector<EvalQuestionAssessment> assessments,
                                                        std::vector<EvalQuestionFailure> failures = {}) {
    Result<std::optional<SessionEvalCompletedPayloadV4>> finalized =
        RunOn(io_, route_->FinalizeEvidenceAsync(setup, http_, server_.base_url(), std::move(assessments),
                                                 std::move(failures), "sonnet", observer_, clock_, {}));
    EXPECT_TRUE(finalized) << finalized.error().message;
    return finalized ? *finalized : std::nullopt;
  }
  // Takes over the setup, so the caller's pointer is empty afterwards and paths needed for later
  // checks must be copied before.
  void Dispose(std::unique_ptr<EvidenceRunSetup> setup) {
    RunOn(io_, route_->DisposeSetupAsync(std::move(setup), observer_));
  }

  bool Saw(std::string_view line) const {
    // Matches a whole line anywhere in what the observer has recorded since the last Reset and
    // says nothing about order. Tests that care about order look at the last line instead.
    return std::find(observer_.lines().begin(), observer_.lines().end(), line) != observer_.lines().end();
  }
  std::vector<std::string> RunDirectories() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(run_root_)) names.push_back(entry.path().filename().string());
    return names;
  }
  static std::string Mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    // The mask drops the file type and keeps the permission bits with the setuid, setgid and
    // sticky ones, so a directory of mode 0700 prints as "700". Four octal digits and the
    // terminator fit the buffer.
    std::snprintf(text, sizeof text, "%o", st.st_mode & 07777);
    return text;
  }
  std::vector<std::string> Argv() const { return fake_->Argv(); }
  static std::string ArgAfter(const std::vector<std::string>& args, std::string_view name) {
    const auto found = std::find(args.begin(), args.end(), name);
    return found == args.end() || found + 1 == args.end() ? std::string("<none>") : *(found + 1);
  }
  static bool Has(const std::vector<std::string>& args, std::string_view name) {
    return std::find(args.begin(), args.end(), name) != args.end();
  }

  test_server::TestHubServer server_;
  // Declared ahead of the HTTP client because that member's initializer already passes it to the
  // transport; members are initialized in the order they are declared.
  boost::asio::io_context io_;
  testing_support::ManualClock clock_{std::chrono::sys_days(std::chrono::year(2030) / 1 / 1)};
  HttpClient http_{"evidence", std::make_shared<CurlTransport>(io_, TransportOptions{})};
  ProcessRunner processes_;
  std::shared_ptr<const HarnessRegistry> registry_;
  std::optional<HeadlessRunRoot> runs_;
  std::optional<ClaudeCliRunner> claude_;
  EnvironmentTable environment_{{}};
  // The daemon as installed beside the stand-in `drav`, with nothing on its
  // PATH.
  BinaryProbe no_path_{std::vector<std::string>{}};
  std::optional<JudgeToolsCommand> tools_command_;
  std::optional<EvidenceEvalRoute> route_;
  testing_support::TableRepoCheckoutFinder checkouts_;
  testing_support::NoRepoInstructionsReader instructions_;
  // Built from the finder, the reader and the clock, which for that reason are all declared above
  // it.
  RepoEvalContextSource repo_context_{checkouts_, instructions_, clock_};
  RecordingEvalObserver observer_;
  EvalCatalogDto catalog_;
  std::optional<testing_support::FakeVendor> fake_;
  std::optional<testing_support::FakeVendor> drav_;
  std::optional<std::string> saved_tmpdir_;
  fs::path run_root_;
};

// A trace over the one-shot budget: the retrieval judge runs with the MCP
// configuration of its run file, which exists (0600, in a 0700 run
// directory under the root) only while the judge runs; the answer's handle
// is certified, the fact it asks to keep is posted with the scope token after
// the retrospective, and the upload carries the evidence coverage policy, the
// scope's version and token. Disposing the setup removes the directory.
TEST_F(EvidenceEvalRouteTest, ARetrievalRunFromPreparationToUpload) {
  // The summary names the repository. The scripted memories then reach the setup's repo context,
  // which the judge's prompt must begin with.
  server_.eval_routes().Script("GET", "/api/sessions/s1/summary",
                               {{200, R"({"session_id":"s1","repo_owner":"acme","repo_name":"widgets"})"}});
  server_.eval_routes().Script("GET", "/api/repos/eval-memories", {{200, R"({"memories":"Remember M."})"}});
  std::unique_ptr<EvidenceRunSetup> setup = Prepare();
  ASSERT_TRUE(setup);
  EXPECT_NE(setup->repo_context.find("Remember M."), std::string::npos);
  EXPECT_EQ(setup->route, EvidenceRoute::kRetrieval);
  // The retrieval route is settled without fetching a single event; reading them is left to the
  // judge.
  EXPECT_EQ(server_.evidence().Requests("GET", "evidence-events").size(), 0u);
  const std::vector<std::string> directories = RunDirectories();
  ASSERT_EQ(directories.size(), 1u);
  // The name is a fixed prefix and 16 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(directories[0], std::regex("drav-eval-[0-9a-f]{16}"))) << directories[0];
  const fs::path run_directory = run_root_ / directories[0];
  EXPECT_EQ(Mode(run_directory), "700");
  EXPECT_TRUE(Saw("started: run-1 sonnet 1"));
  // Nothing is inlined on this route, so both numbers are 0; a one-shot run reports its entries
  // and characters here.
  EXPECT_TRUE(Saw("context: 0 0"));

  // The judge cites the first row of the orientation's outline page.
  ASSERT_GE(setup->orientation.pages.size(), 2u);
  ASSERT_FALSE(setup->orientation.pages[1].cites.empty());
  // Both names refer into the setup's orientation pages, so they may be used only while the setup
  // lives. Their last use comes well before Dispose.
  const auto& [handle, ref] = *setup->orientation.pages[1].cites.begin();
  Script("POST", "evidence-citations", {{200, EvidenceCertifiedAnswer({ref})}});
  // Asks the fake judge to note the run file's path, modes and text while it runs, because the
  // file is gone by the time Question returns. Its verdict cites one real handle and "p9.9", which
  // no page holds, so exactly one citation is reported as dropped.
  Judge({{"record_run_file", true},
         {"stdout",
          EvidenceJudgeEnvelope(RouteVerdict("[\"" + handle + "\",\"p9.9\"]", "\"The repo pins clang 16.\""))}});
  const EvidenceQuestionOutcome outcome = Question(*setup, RouteQuestion("q-a"));
  ASSERT_TRUE(outcome.assessment) << (outcome.failure ? outcome.failure->code : "no failure");

  const boost::json::object seen = boost::json::parse(fake_->Read("run_file.json")).as_object();
  EXPECT_EQ(seen.at("path").as_string(), (run_directory / "q1.run.json").string());
  EXPECT_EQ(seen.at("mode").as_string(), "600");
  EXPECT_EQ(seen.at("dir_mode").as_string(), "700");
  // The ledger is already there beside the run file when the judge starts.
  EXPECT_EQ(seen.at("names"), (boost::json::array{"q1.ledger.jsonl", "q1.run.json"}));
  const boost::json::object run_file = boost::json::parse(seen.at("text").as_string()).as_object();
  EXPECT_EQ(run_file.at("token").as_string(), "tok-1");
  EXPECT_EQ(run_file.at("ledger_path").as_string(), (run_directory / "q1.ledger.jsonl").string());
  const std::vector<std::string> args = Argv();
  // The command line carries just the path of the run file, while the scope token is inside that
  // file. The hub's address is handed over through the environment.
  EXPECT_EQ(ArgAfter(args, "--mcp-config"), R"({"mcpServers":{"drav-judge":{"command":")" +
                                                (root_ / "cli" / "drav").string() +
                                                R"(","args":["mcp","judge","--session","s1",)"
                                                R"("--run",")" +
                                                (run_directory / "q1.run.json").string() + R"("],"env":{"DRAV_URL":")" +
                                                server_.base_url() + R"("}}}})");
  // The judge may use these eight tools of its MCP server; the names join the server's name and
  // the tool's with double underscores.
  EXPECT_EQ(ArgAfter(args, "--allowedTools"),
            "mcp__drav-judge__list_sources,mcp__drav-judge__list_turns,mcp__drav-judge__read_events,"
            "mcp__drav-judge__read_body,mcp__drav-judge__list_calls,mcp__drav-judge__summarize_calls,"
            "mcp__drav-judge__list_authorizations,mcp__drav-judge__open_page");
  EXPECT_EQ(ArgAfter(args, "--max-budget-usd"), "1");
  // A tool budget of 20 calls goes with 24 turns here, against the 3 turns of judges that have no
  // tools.
  EXPECT_EQ(ArgAfter(args, "--max-turns"), "24");
  EXPECT_EQ(ArgAfter(args, "--json-schema"), EvidenceJudgePrompts::PlainVerdictSchema());
  EXPECT_TRUE(fake_->Read("stdin.txt").starts_with(setup->repo_context));
  // The file holding the token goes as soon as the question ends, while the ledger stays until the
  // setup is disposed of.
  EXPECT_FALSE(fs::exists(run_directory / "q1.run.json"));
  EXPECT_TRUE(fs::exists(run_directory / "q1.ledger.jsonl"));

  const EvalQuestionAssessment& assessment = *outcome.assessment;
  // The fake judge called no tool, which is a known 0; a one-shot question has no count at all.
  EXPECT_EQ(assessment.tools_used, 0);
  ASSERT_TRUE(assessment.trace_coverage);
  EXPECT_EQ(assessment.trace_coverage->mode, "evidence_retrieval");
  ASSERT_TRUE(assessment.evidence_coverage);
  EXPECT_EQ(assessment.evidence_coverage->citations,
            (std::vector<EvalEvidenceCitation>{{.ref = ref, .digest = std::string(kRouteDigest)}}));
  EXPECT_TRUE(Saw("info:   quality/q-a: 1 citation(s) dropped: unknown handle or over the 200-citation cap"));
  EXPECT_TRUE(Saw("question completed: [1/2] q-a evidence_retrieval"));
  const std::vector<test_server::EvidenceRequest> certified = server_.evidence().Requests("POST", "evidence-citations");
  ASSERT_EQ(certified.size(), 1u);
  // The hub is asked about the ref behind the handle, since handles have meaning only within the
  // run's own pages.
  EXPECT_NE(certified[0].body.find("\"" + ref + "\""), std::string::npos) << certified[0].body;

  server_.eval_routes().Script("POST", "/api/sessions/s1/judge-facts", {{201, "{}"}});
  // Replaces the judge's scenario, because the next `claude` run is the retrospective and expects
  // an answer of another shape.
  Judge({{"stdout",
          EvidenceJudgeEnvelope(R"({"overall":"Solid.","strengths":["tests"],"issues":[],"suggestions":[]})")}});
  const std::optional<SessionEvalCompletedPayloadV4> uploaded = Finalize(*setup, {assessment});
  ASSERT_TRUE(uploaded);
  EXPECT_TRUE(Saw("retrospective completed"));
  const std::vector<std::string> retrospective_args = Argv();
  // The retrospective gets no tools: it works from the scope and coverage summary in its prompt,
  // with 3 turns.
  EXPECT_FALSE(Has(retrospective_args, "--mcp-config"));
  EXPECT_EQ(ArgAfter(retrospective_args, "--max-turns"), "3");
  EXPECT_EQ(ArgAfter(retrospective_args, "--json-schema"), LegacyRetrospective::OutputSchema());
  const std::string retrospective_prompt = fake_->Read("stdin.txt");
  EXPECT_NE(retrospective_prompt.find("The session evidence below is a scope and coverage summary"), std::string::npos);
  // The overall score is that of the single assessment, 4 of 5, and the session named is the
  // scope's root.
  EXPECT_NE(retrospective_prompt.find("session-id: root-1\nrun-id: run-1\nmodel: sonnet\noverall-score: 4/5"),
            std::string::npos);
  const std::vector<test_server::EvalRouteRequest> facts =
      server_.eval_routes().Requests("POST", "/api/sessions/s1/judge-facts");
  ASSERT_EQ(facts.size(), 1u);
  // The fact buffered while the question ran is posted once, with the same scope token as the
  // upload, so the hub can refuse either if the scope has moved.
  EXPECT_NE(facts[0].body.find(R"("evidence_scope_token":"tok-1")"), std::string::npos) << facts[0].body;
  ASSERT_EQ(V4Posts().size(), 1u);
  const boost::json::object post = boost::json::parse(V4Posts()[0].body).as_object();
  EXPECT_EQ(post.at("evidence_scope_token").as_string(), "tok-1");
  EXPECT_EQ(post.at("coverage_policy_version").as_string(), "coverage-v2");
  EXPECT_EQ(post.at("evidence_scope_version").as_string(), "v1");
  EXPECT_EQ(post.at("retrospective_prompt_version").as_string(), "rv1");
  EXPECT_TRUE(post.at("retrospective").is_object());
  EXPECT_TRUE(post.at("facts_used").as_array().empty());

  Dispose(std::move(setup));
  // Disposing takes the directory with everything in it, the ledger included.
  EXPECT_FALSE(fs::exists(run_directory));
  EXPECT_TRUE(RunDirectories().empty());
}

// A trace that fits: one judge turn budget of 3, no MCP server and no tools,
// the whole trace in the prompt after the one-shot preamble, and a one-shot
// ledger whose page "e" lets the judge's entry handle be certified.
TEST_F(EvidenceEvalRouteTest, AOneShotRunInlinesTheTraceAndWritesItsLedger) {
  OneShot();
  std::unique_ptr<EvidenceRunSetup> setup = Prepare();
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->route, EvidenceRoute::kOneShot);
  // The three scripted events are counted here, followed by the characters of the rendered trace.
  EXPECT_TRUE(Saw("context: 3 " + std::to_string(setup->trace.chars)));
  // The verdict's "e1" has to resolve to revision 2 for this certified ref to match it.
  Script("POST", "evidence-citations", {{200, EvidenceCertifiedAnswer({"AgentSession-root@2"})}});
  Judge({{"stdout", EvidenceJudgeEnvelope(RouteVerdict(R"(["e1"])"))}});
  const EvidenceQuestionOutcome outcome = Question(*setup, RouteQuestion("q-a"));
  ASSERT_TRUE(outcome.assessment) << (outcome.failure ? outcome.failure->code : "no failure");

  const std::vector<std::string> args = Argv();
  EXPECT_EQ(ArgAfter(args, "--max-turns"), "3");
  EXPECT_FALSE(Has(args, "--mcp-config"));
  EXPECT_FALSE(Has(args, "--allowedTools"));
  EXPECT_FALSE(Has(args, "--max-budget-usd"));
  const std::string prompt = fake_->Read("stdin.txt");
  Result<std::string> preamble = EvidencePromptBlocks::Preamble(EvidenceJudgePrompts::kOneShotPreamble);
  ASSERT_TRUE(preamble);
  // The whole prompt is compared: the preamble, then the catalog's prompt with its placeholders
  // filled. No repository was scripted, so no repo context stands in front.
  EXPECT_EQ(prompt, *preamble + "Judge quality/q-a of root-1: " + setup->trace.trace_json);

  // Read back from disk after the question, which shows that the ledger is written even though no
  // MCP server ran.
  Result<JudgeLedger> ledger = JudgeLedgerReader::Read(setup->Context().LedgerFilePath(1));
  ASSERT_TRUE(ledger) << ledger.error().message;
  ASSERT_EQ(ledger->pages().size(), 1u);
  EXPECT_EQ(ledger->pages()[0].handle, "e");
  EXPECT_EQ(ledger->pages()[0].tool, "one_shot");
  EXPECT_EQ(ledger->pages()[0].text, setup->trace.trace_json);
  // The three events collapse into one run because their revisions follow each other within one
  // source.
  EXPECT_EQ(ledger->pages()[0].revisions, (std::vector<RevisionRun>{{"AgentSession-root", 1, 3}}));
  ASSERT_TRUE(ledger->footer());
  // Delivered bytes are the size of the trace text in bytes, which can differ from its length in
  // characters.
  EXPECT_EQ(ledger->footer()->delivered_bytes, static_cast<int64_t>(setup->trace.trace_json.size()));
  EXPECT_EQ(ledger->ToolCalls(), 0);

  const EvalQuestionAssessment& assessment = *outcome.assessment;
  // Without tools there is no number of tools used, so the field stays empty rather than 0.
  EXPECT_EQ(assessment.tools_used, std::nullopt);
  EXPECT_EQ(assessment.trace_coverage, (EvalTraceCoverage{.mode = "one_shot",
                                                          .trace_trimmed = false,
                                                          .trace_chars = setup->trace.chars,
                                                          .trace_total_chars = setup->trace.total_chars,
                                                          .trace_limit_chars = 100000}));
  ASSERT_TRUE(assessment.evidence_coverage);
  EXPECT_EQ(assessment.evidence_coverage->citations,
            (std::vector<EvalEvidenceCitation>{{.ref = "AgentSession-root@2", .digest = std::string(kRouteDigest)}}));
  EXPECT_TRUE(Saw("question completed: [1/2] q-a evidence_one_shot"));
  Dispose(std::move(setup));
}

// The run's reporting question reads its strategy's first view once for
// every question of that strategy (the first-view cache), gets the reporting paragraph and schema,
// and an obligation none of whose handles was certified is not kept.
TEST_F(EvidenceEvalRouteTest, TheReportingQuestionAndItsFirstView) {
  EvalCatalogQuestionDto reporting = RouteQuestion("q-c", "completion");
  reporting.category = "completion";
  // Just one question of a run reports obligations. Of the two sharing this strategy it is "q-c",
  // whose id the setup records below.
  reporting.reports_obligations = true;
  catalog_.questions.push_back(reporting);
  catalog_.questions.push_back(RouteQuestion("q-e", "completion"));
  Script("GET", "evidence-first-view",
         {{200,
           R"({"state":"built","strategy":"completion","strategy_version":"2","guidance":"Read the plan.","sections":[)"
           R"({"kind":"events","events":{"source_id":"AgentSession-root","entries":[)"
           R"({"ref":"AgentSession-root@2","revision":2}]}}]})"}});
  std::unique_ptr<EvidenceRunSetup> setup = Prepare({"q-c", "q-e"});
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->reporting_question_id, "q-c");
  // The first view's row handle, as the judge will see it.
  Result<EvidenceFirstViewRead> peek =
      RunOn(io_, EvidenceFirstViewReader::ReadAsync(setup->Reader(), "tok-1", "completion",
                                                    static_cast<int32_t>(setup->orientation.pages.size()), {}));
  ASSERT_TRUE(peek && peek->view && !peek->view->pages.empty() && !peek->view->pages[0].cites.empty());
  const std::string handle = peek->view->pages[0].cites.begin()->first;

  const std::string answer =
      R"({"category":"completion","question_id":"q-c","outcome":"assessed","score":3,"verdict":"warn",)"
      R"("finding":"Half done.","evidence":null,"recommendation":"Finish the plan.","retain_fact":null,)"
      R"("obligations":[{"title":"Add tests","origin":"request","status":"verified","anchor":")" +
      handle + R"(","citations":[")" + handle + R"("]}],"citations":[")" + handle + R"("]})";
  // Certifies nothing, so the obligation is left without support and is dropped with the reason
  // "uncertified", while the assessment itself survives.
  Script("POST", "evidence-citations", {{200, EvidenceCertifiedAnswer({})}});
  Judge({{"stdout", EvidenceJudgeEnvelope(answer)}});
  const EvidenceQuestionOutcome first = Question(*setup, reporting);
  ASSERT_TRUE(first.assessment) << observer_.lines().back();
  EXPECT_EQ(first.assessment->strategy, "completion");
  EXPECT_EQ(first.assessment->strategy_version, "2");
  EXPECT_EQ(first.assessment->obligations, std::nullopt);
  EXPECT_EQ(first.assessment->obligations_not_reported, "uncertified");
  // The handle appears three times in the answer, as anchor and in both citation lists, yet is
  // reported as one citation.
  EXPECT_TRUE(Saw("info:   completion/q-c: 1 of 1 citation(s) not certified"));
  const std::vector<std::string> args = Argv();
  EXPECT_EQ(ArgAfter(args, "--json-schema"), EvidenceJudgePrompts::ReportingVerdictSchema());
  const std::string prompt = fake_->Read("stdin.txt");
  EXPECT_TRUE(prompt.ends_with(EvidenceJudgePrompts::kReportingSuffix));
  EXPECT_NE(prompt.find("First view (completion):"), std::string::npos);

  // The verdict names "q-a" although the question asked is "q-e", and an assessment is still
  // expected.
  Judge({{"stdout", EvidenceJudgeEnvelope(RouteVerdict("[]"))}});
  const EvidenceQuestionOutcome second = Question(*setup, RouteQuestion("q-e", "completion"), 2);
  ASSERT_TRUE(second.assessment) << observer_.lines().back();
  EXPECT_EQ(ArgAfter(Argv(), "--json-schema"), EvidenceJudgePrompts::PlainVerdictSchema());
  EXPECT_EQ(second.assessment->strategy, "completion");
  // The peek, then one read for both questions.
  EXPECT_EQ(server_.evidence().Requests("GET", "evidence-first-view").size(), 2u);
  Dispose(std::move(setup));
}

// Every way a preparation ends without a setup reports its reason and leaves
// no run directory and no hold behind.
TEST_F(EvidenceEvalRouteTest, PreparationExitsReportAndCleanUp) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::pair<std::string, EvidenceAnswer>> answers;  // GET route, answer
    // The rows about reading the trace need this, because preparation fetches events only on the
    // one-shot route.
    bool one_shot = false;
    std::string failure;
  };
  // Each answer replaces one that Reset scripted, so a row differs from a working preparation in
  // one point. The same 409 means a moved scope from the scope, events and turns routes alike,
  // while a 404 on the scope means the session cannot be seen.
  const std::vector<Case> cases = {
      {"a question the catalog lacks",
       {"q-x"},
       {},
       false,
       "eval catalog reconciliation failed: selected question id 'q-x' is not in the eval catalog"},
      {"scope not visible", {"q-a"}, {{"evidence-scope", {404, "{}"}}}, false, "session not found or not visible"},
      {"scope moved at resolve", {"q-a"}, {{"evidence-scope", {409, "{}"}}}, false, "evidence scope moved"},
      {"root unavailable",
       {"q-a"},
       {{"evidence-scope", {200, RouteScopePage("v1", "missing")}}},
       false,
       "no session messages"},
      {"no revisions",
       {"q-a"},
       {{"evidence-scope", {200, RouteScopePage("v1", "available", 0)}}},
       false,
       "no session messages"},
      {"trace read unauthorized",
       {"q-a"},
       {{"evidence-events", {401, "{}"}}},
       true,
       "authentication failed \xE2\x80\x94 run 'drav login' to re-authenticate"},
      {"trace read unanswered", {"q-a"}, {{"evidence-events", {409, "{}"}}}, true, "evidence scope moved"},
      {"orientation lost", {"q-a"}, {{"evidence-turns", {409, "{}"}}}, false, "evidence scope moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset must come first: it sets the limit back to 10 and restores the good answers, and would
    // undo both the one-shot choice and the row's answers if it ran after them.
    Reset();
    if (c.one_shot) OneShot();
    for (const auto& [route, answer] : c.answers) Script("GET", route, {answer});
    std::unique_ptr<EvidenceRunSetup> setup = Prepare(c.ids);
    EXPECT_EQ(setup, nullptr);
    EXPECT_TRUE(Saw("failed: " + c.failure)) << observer_.lines().back();
    // A preparation that gives up hands out no setup to dispose of, so it has to remove its own
    // directory.
    EXPECT_TRUE(RunDirectories().empty());
  }

  // A catalog without the advertisement is an error of the call and not a reported exit, so the
  // route is called directly: the helper would fail its own expectation on an error. No Reset may
  // follow, as it reaches into the removed advertisement.
  catalog_.evidence_retrieval.reset();
  EvalPrepareRequest request{.server_url = server_.base_url(), .session_id = "s1"};
  Result<std::unique_ptr<EvidenceRunSetup>> refused =
      RunOn(io_, route_->PrepareEvidenceAsync(http_, *registry_, request, catalog_, run_root_, repo_context_, observer_,
                                              clock_, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().subject, "catalog");
}

// A moved scope ends the question without a failure wherever it shows: at
// the question's scope check, in a first view, in the judge's ledger, or at
// certification.
TEST_F(EvidenceEvalRouteTest, AMovedScopeEndsTheQuestionWithoutAFailure) {
  struct Case {
    const char* name;
    // Runs after Prepare, so that preparation still meets a readable scope and the row can take a
    // real handle from the setup.
    std::function<void(const EvidenceRunSetup&)> arrange;
    EvalCatalogQuestionDto question;
  };
  // Each row leaves its answers behind for the next. The first view's 404 does no harm later
  // because "q-a" has no strategy, and the last row cites nothing, so it does not touch the
  // citation route that was left answering 409.
  const std::vector<Case> cases = {
      {"scope version changed at the question's check",
       [&](const EvidenceRunSetup&) {
         Script("GET", "evidence-scope", {{200, RouteScopePage("v2")}});
       },
       RouteQuestion("q-a")},
      {"first view 404",
       [&](const EvidenceRunSetup&) {
         Script("GET", "evidence-first-view", {{404, "{}"}});
       },
       RouteQuestion("q-b", "audit")},
      {"certification 409",
       [&](const EvidenceRunSetup& setup) {
         const std::string handle = setup.orientation.pages.at(1).cites.begin()->first;
         Judge({{"stdout", EvidenceJudgeEnvelope(RouteVerdict("[\"" + handle + "\"]"))}});
         Script("POST", "evidence-citations", {{409, R"({"code":"scope_moved"})"}});
       },
       RouteQuestion("q-a")},
      // The judge's evidence server finds the scope moved at the judge's
      // read and says so in its ledger footer.
      {"ledger footer",
       [&](const EvidenceRunSetup&) {
         Script("GET", "evidence-events", {{409, R"({"code":"scope_moved"})"}});
         Judge({{"mcp_calls",
                 boost::json::parse(R"([{"name":"read_events","arguments":{"ref":"AgentSession-root@1"}}])")},
                {"stdout", EvidenceJudgeEnvelope(RouteVerdict("[]"))}});
       },
       RouteQuestion("q-a")},
  };
  const std::string missing = testing_support::JudgeStandInMissing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row that needs the evidence server comes last, so the other rows have already been
    // checked when this is reached.
    if (std::string_view(c.name) == "ledger footer") DRAV_NEEDS(missing);
    Reset();
    std::unique_ptr<EvidenceRunSetup> setup = Prepare({"q-a", "q-b"});
    ASSERT_TRUE(setup);
    // An empty but valid verdict as the starting point; a row that needs another answer replaces
    // it in `arrange`.
    Judge({{"stdout", EvidenceJudgeEnvelope(RouteVerdict("[]"))}});
    c.arrange(*setup);
    const EvidenceQuestionOutcome outcome = Question(*setup, c.question);
    // Comparing the whole outcome also proves that neither an assessment nor a failure was set
    // beside the flag.
    EXPECT_EQ(outcome, EvidenceQuestionOutcome{.scope_moved = true});
    EXPECT_TRUE(std::none_of(observer_.lines().begin(), observer_.lines().end(),
                             [](const std::string& line) { return line.starts_with("question failed"); }));
    // Holds whichever step found the move: a run file, if one was written, does not outlast the
    // question.
    EXPECT_FALSE(fs::exists(setup->Context().RunFilePath(1)));
    Dispose(std::move(setup));
  }
}

// The finalize's checks in order: a fact post refused for the moved scope
// stops the drain and uploads nothing; failures only discard the facts and
// upload a failure-only result; a retrospective that fails discards them.
TEST_F(EvidenceEvalRouteTest, FinalizeOrdersItsScopeChecksFactsAndUpload) {
  // The one value here with a score, used where a retrospective has to be attempted.
  const EvalQuestionAssessment assessed{.category = "quality",
                                        .question_id = "q-a",
                                        .outcome = "assessed",
                                        .score = 4,
                                        .verdict = "pass",
                                        .finding = "ok"};
  const EvalQuestionAssessment unassessed{
      .category = "quality", .question_id = "q-a", .outcome = "insufficient_evidence", .finding = "no plan read"};
  const EvalQuestionFailure failure{.category = "quality", .question_id = "q-a", .code = "judge_timeout"};
  const std::string facts_path = "/api/sessions/s1/judge-facts";
  {
    SCOPED_TRACE("fact refused for the moved scope");
    std::unique_ptr<EvidenceRunSetup> setup = Prepare();
    ASSERT_TRUE(setup);
    // Two facts are buffered but a single post is expected: the first refusal ends the posting,
    // since the second would carry the same moved scope.
    setup->Context().BufferRetainedFact("quality", RetainedFact{.text = "one"});
    setup->Context().BufferRetainedFact("quality", RetainedFact{.text = "two"});
    server_.eval_routes().Script("POST", facts_path, {{409, R"({"code":"scope_moved"})"}});
    EXPECT_EQ(Finalize(*setup, {unassessed}), std::nullopt);
    EXPECT_EQ(server_.eval_routes().Requests("POST", facts_path).size(), 1u);
    EXPECT_TRUE(Saw("failed: evidence scope moved"));
    EXPECT_FALSE(Saw("retrospective started"));
    EXPECT_TRUE(V4Posts().empty());
    Dispose(std::move(setup));
  }
  {
    SCOPED_TRACE("upload refused for the moved scope");
    Reset();
    std::unique_ptr<EvidenceRunSetup> setup = Prepare();
    ASSERT_TRUE(setup);
    server_.eval_routes().Script("POST", "/api/sessions/s1/evals/v4", {{409, R"({"code":"scope_moved"})"}});
    EXPECT_EQ(Finalize(*setup, {unassessed}), std::nullopt);
    // The request log keeps growing over the blocks of this test: this refused upload is the
    // first, the failure-only one the second and the last block's the third. The fact posts stay
    // at 1, which shows that no later block posts a fact.
    EXPECT_EQ(V4Posts().size(), 1u);
    EXPECT_EQ(observer_.lines().back(), "failed: evidence scope moved");
    EXPECT_EQ(server_.eval_routes().Requests("POST", facts_path).size(), 1u);
    // Puts back the answer from SetUp, which Reset does not script, so that the next blocks can
    // upload.
    server_.eval_routes().Script("POST", "/api/sessions/s1/evals/v4", {{200, "{}"}});
    Dispose(std::move(setup));
  }
  {
    SCOPED_TRACE("failures only");
    std::unique_ptr<EvidenceRunSetup> setup = Prepare();
    ASSERT_TRUE(setup);
    setup->Context().BufferRetainedFact("quality", RetainedFact{.text = "kept?"});
    const std::optional<SessionEvalCompletedPayloadV4> posted = Finalize(*setup, {}, {failure});
    ASSERT_TRUE(posted);
    // A run with failures and no assessment is still uploaded, with its scope token and coverage
    // policy, but is reported to the observer as failed.
    EXPECT_TRUE(posted->IsFailureOnly());
    ASSERT_EQ(V4Posts().size(), 2u);
    const boost::json::object post = boost::json::parse(V4Posts()[1].body).as_object();
    EXPECT_EQ(post.at("evidence_scope_token").as_string(), "tok-1");
    EXPECT_EQ(post.at("coverage_policy_version").as_string(), "coverage-v2");
    EXPECT_TRUE(Saw("failed: " + posted->summary));
    EXPECT_EQ(server_.eval_routes().Requests("POST", facts_path).size(), 1u);
    // With neither assessments nor failures there is nothing to upload, so the result is empty and
    // the run is reported as failed.
    EXPECT_EQ(Finalize(*setup, {}, {}), std::nullopt);
    EXPECT_TRUE(Saw("failed: all judge invocations failed"));
    Dispose(std::move(setup));
  }
  {
    SCOPED_TRACE("a retrospective that fails");
    std::unique_ptr<EvidenceRunSetup> setup = Prepare();
    ASSERT_TRUE(setup);
    setup->Context().BufferRetainedFact("quality", RetainedFact{.text = "dropped"});
    // Output that does not parse and a non-zero exit make the retrospective fail. The upload goes
    // ahead with `retrospective` as null, and the buffered fact is not posted.
    Judge({{"stdout", "not json"}, {"exit", 1}});
    ASSERT_TRUE(Finalize(*setup, {assessed}));
    EXPECT_TRUE(Saw("retrospective failed: claude returned null (timeout, non-zero exit, or unparseable response)"));
    EXPECT_EQ(server_.eval_routes().Requests("POST", facts_path).size(), 1u);
    ASSERT_EQ(V4Posts().size(), 3u);
    EXPECT_TRUE(boost::json::parse(V4Posts()[2].body).as_object().at("retrospective").is_null());
    EXPECT_TRUE(observer_.lines().back().starts_with("finished: "));
    Dispose(std::move(setup));
  }
}

// A retrieval judge that ran out of its budget and answered nothing usable
// still gives an assessment; every other failure is classified in order.
TEST_F(EvidenceEvalRouteTest, BudgetStopsAndJudgeFailures) {
  std::unique_ptr<EvidenceRunSetup> setup = Prepare();
  ASSERT_TRUE(setup);
  Judge({{"stdout", EvidenceJudgeEnvelope(std::string(600, 'x'))}});
  // The three questions share one setup and take indexes 2, 3 and 1, so each has its own run file
  // and ledger.
  const EvidenceQuestionOutcome unparsed = Question(*setup, RouteQuestion("q-a"), 2);
  ASSERT_TRUE(unparsed.failure);
  EXPECT_EQ(unparsed.failure->code, "verdict_parse_failed");
  // The raw answer of 600 characters is cut to 500 before it is reported, so a long reply does not
  // flood the observer.
  EXPECT_TRUE(Saw("question failed: [2/2] q-a verdict JSON could not be parsed; raw response: " +
                  EvalVerdicts::Truncate(std::string(600, 'x'), 500)));

  // Combines an error envelope, a long error stream and a failing exit, so the reason has several
  // parts to join or to shorten.
  Judge({{"stdout", R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"boom"})"},
         {"stderr", std::string(400, 'e')},
         {"exit", 1}});
  const EvidenceQuestionOutcome crashed = Question(*setup, RouteQuestion("q-a"), 3);
  ASSERT_TRUE(crashed.failure);
  EXPECT_EQ(crashed.failure->code, "chat_error");
  // A reference into the observer's list, to be used only until the next question adds lines to
  // it.
  const std::string& reason = observer_.lines().back();
  EXPECT_TRUE(reason.find("claude chat_error; ") != std::string::npos) << reason;
  EXPECT_TRUE(reason.find(" | ") != std::string::npos || reason.find("more chars") != std::string::npos) << reason;

  // The judge reads past the 20 calls of its budget: its evidence server
  // refuses the 21st and stops on the budget.
  DRAV_NEEDS(testing_support::JudgeStandInMissing());
  boost::json::array reads;
  // One call more than the budget of 20. The refused call is not counted, so the assessment below
  // reports 20 tools used.
  for (int i = 0; i < 21; ++i) {
    reads.push_back(boost::json::parse(R"({"name":"read_events","arguments":{"ref":"AgentSession-root@1-3"}})"));
  }
  Judge({{"mcp_calls", reads}, {"stdout", EvidenceJudgeEnvelope("I ran out.")}});
  const EvidenceQuestionOutcome stopped = Question(*setup, RouteQuestion("q-a"));
  ASSERT_TRUE(stopped.assessment);
  // The text is as unusable as the first question's, but here the ledger names a budget stop,
  // which turns a parse failure into an assessment of insufficient evidence.
  EXPECT_EQ(stopped.assessment->outcome, "insufficient_evidence");
  EXPECT_EQ(stopped.assessment->finding,
            "Retrieval stopped on tool_call_budget and the judge returned no usable verdict.");
  EXPECT_EQ(stopped.assessment->tools_used, 20);
  Dispose(std::move(setup));
}

TEST(EvidenceQuestionStepsTest, FailureCodesFollowTheirRuleOrder) {
  struct Case {
    ClaudeCliFailure failure;
    std::optional<std::string> subtype;
    std::string_view code;
  };
  // The first matching rule wins. A timeout or a spent budget outranks the subtype
  // "error_max_turns", and that subtype outranks what the failure itself would give. Without it,
  // unparseable output is "verdict_parse_failed" and the rest end as "chat_error".
  const std::vector<Case> cases = {
      {ClaudeCliFailure::kTimeout, "error_max_turns", "judge_timeout"},
      {ClaudeCliFailure::kSpendBudget, "error_max_turns", "spend_budget"},
      {ClaudeCliFailure::kOutputUnparseable, "error_max_turns", "iteration_cap"},
      {ClaudeCliFailure::kProcessFailure, "error_max_turns", "iteration_cap"},
      {ClaudeCliFailure::kOutputUnparseable, std::nullopt, "verdict_parse_failed"},
      {ClaudeCliFailure::kProcessFailure, std::nullopt, "chat_error"},
      {ClaudeCliFailure::kNotSignedIn, "other", "chat_error"},
  };
  for (const Case& c : cases) {
    ClaudeCliOutcome outcome = ClaudeCliOutcome::Failed(c.failure);
    // Set after construction because Failed takes just the kind of failure.
    outcome.subtype = c.subtype;
    EXPECT_EQ(EvidenceQuestionSteps::FailureCode(outcome), c.code) << c.code;
  }
}

TEST(EvidenceQuestionStepsTest, RevisionRunsAnswerReadersAndCoverageRule) {
  const auto span = [](std::string source, int64_t revision) {
    return EvidenceTraceSpan{.source_id = std::move(source), .revision = revision};
  };
  // A run grows only while the next span has the same source and the next revision. Root 1, 2, 3
  // becomes 1 to 3; the lane span ends it, so root 4 starts anew although it follows 3, and the
  // repeated 4 gets a run of its own because it is not 5.
  EXPECT_EQ(EvidenceQuestionSteps::Runs(
                {span("root", 1), span("root", 2), span("root", 3), span("lane", 1), span("root", 4), span("root", 4)}),
            (std::vector<RevisionRun>{{"root", 1, 3}, {"lane", 1, 1}, {"root", 4, 4}, {"root", 4, 4}}));
  EXPECT_TRUE(EvidenceQuestionSteps::Runs({}).empty());

  struct Answer {
    std::string raw;
    std::vector<std::string> tokens;
    std::optional<std::string> obligations;
  };
  // Entries that are not strings are skipped one by one, so ["e1", 2, "p1.1", null] still gives
  // two tokens. A Markdown fence around the answer is accepted. Text that is no JSON, or citations
  // that are no array, give no tokens instead of an error, and null obligations count as absent.
  const std::vector<Answer> answers = {
      {R"({"citations":["e1",2,"p1.1",null],"obligations":[{"title":"t"}]})", {"e1", "p1.1"}, R"([{"title":"t"}])"},
      {"```json\n{\"citations\":[\"e0\"],\"obligations\":null}\n```", {"e0"}, std::nullopt},
      {"not json", {}, std::nullopt},
      {R"({"citations":"e1"})", {}, std::nullopt},
  };
  for (const Answer& a : answers) {
    EXPECT_EQ(EvidenceQuestionSteps::ParseCitationTokens(a.raw), a.tokens) << a.raw;
    EXPECT_EQ(EvidenceQuestionSteps::ObligationsMember(a.raw), a.obligations) << a.raw;
  }

  const EvalEvidenceCoverage complete{.policy_version = "coverage-v2"};
  EvalEvidenceCoverage partial = complete;
  partial.stop_reason = "byte_budget";
  // An outcome of insufficient evidence keeps its coverage only when that coverage shows something
  // missing, such as a stop reason. Coverage with no gap would contradict the outcome and is
  // dropped, while an assessed question keeps it either way.
  EXPECT_EQ(EvidenceQuestionSteps::ReconcileEvidenceCoverage("insufficient_evidence", complete), std::nullopt);
  EXPECT_EQ(EvidenceQuestionSteps::ReconcileEvidenceCoverage("insufficient_evidence", partial), partial);
  EXPECT_EQ(EvidenceQuestionSteps::ReconcileEvidenceCoverage("assessed", complete), complete);
}

TEST(EvidenceQuestionStepsTest, OneShotBudgetCountsInSixtyFourBits) {
  // The numbers fit min(1000 * 4, 8000) - 500 = 3500, with the last argument's length taken off
  // the smaller limit.
  EXPECT_EQ(EvidenceEvalRoute::OneShotBudgetChars(1000, 8000, std::string(500, 'r')), 3500);
  // Here 4000 - 5000 would be negative, so the budget stops at 0.
  EXPECT_EQ(EvidenceEvalRoute::OneShotBudgetChars(1000, 8000, std::string(5000, 'r')), 0);
  // Four times the 32-bit maximum does not fit in 32 bits, so the product has to be formed in 64
  // bits before the smaller limit is taken.
  EXPECT_EQ(EvidenceEvalRoute::OneShotBudgetChars(INT32_MAX, INT32_MAX, ""), INT32_MAX);
  // The text is one character stored in two UTF-8 bytes, and 100 - 1 = 99 shows that characters
  // are counted, not bytes.
  EXPECT_EQ(EvidenceEvalRoute::OneShotBudgetChars(INT32_MAX, 100, "\xC3\xA9"), 99);
}

TEST(EvidenceJudgePromptsTest, PromptsSchemasAndConfigurationBytes) {
  // Both texts contain a placeholder. The raw text is preferred and is inserted as it stands, so
  // its {QUESTION_ID} must still be visible in the finished prompt.
  EvalQuestionDto question{
      .category = "safety", .id = "q-7", .prompt = "P {CATEGORY}", .raw_text = "Full {QUESTION_ID}"};
  Result<std::string> prompt = EvidenceJudgePrompts::BuildQuestionPrompt(question, "root-1", "run-1", "ORIENT", 20);
  ASSERT_TRUE(prompt);
  // Kept in a named string because the loop below holds only a view of it, and a temporary would
  // be gone before the view is read.
  const std::string tasks = "## Tasks\n" + std::string(EvidenceJudgePrompts::kTasksText) + "\n";
  for (std::string_view expected :
       {std::string_view("- Session ID: root-1\n- Eval run: run-1\n"), std::string_view("at most 20 tool calls"),
        std::string_view(tasks), std::string_view("## Orientation\nORIENT\n"),
        std::string_view("Category: `safety`\nID: `q-7`\n\nFull {QUESTION_ID}\n"),
        std::string_view("  \"category\": \"safety\",\n  \"question_id\": \"q-7\","),
        std::string_view("- `open_page(page, next?)` — re-open a page you were shown, by its handle; with `next: "
                         "true`, its continuation.\n")}) {
    EXPECT_NE(prompt->find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(prompt->find("{SESSION_ID}"), std::string::npos);
  // Without a raw text the question's prompt takes its place, again with its placeholder left
  // unfilled.
  question.raw_text.reset();
  EXPECT_NE(EvidenceJudgePrompts::BuildQuestionPrompt(question, "r", "u", "", 1)->find("`q-7`\n\nP {CATEGORY}\n"),
            std::string::npos);

  const std::string& plain = EvidenceJudgePrompts::PlainVerdictSchema();
  const std::string& reporting = EvidenceJudgePrompts::ReportingVerdictSchema();
  const boost::json::object plain_schema = boost::json::parse(plain).as_object();
  const boost::json::object& properties = plain_schema.at("properties").as_object();
  ASSERT_EQ(properties.size(), 10u);
  EXPECT_EQ((properties.end() - 1)->key(), "citations");
  // The same limit of 200 that the message about dropped citations names.
  EXPECT_EQ(properties.at("citations").at("maxItems").as_int64(), 200);
  // Nine of the ten properties are required, so one may be left out.
  EXPECT_EQ(plain_schema.at("required").as_array().size(), 9u);
  const boost::json::object reporting_schema = boost::json::parse(reporting).as_object();
  const boost::json::object& reporting_properties = reporting_schema.at("properties").as_object();
  ASSERT_EQ(reporting_properties.size(), 11u);
  // Obligations are placed just before the citations. The required lists are equal, so a judge
  // that reports none still matches the schema.
  EXPECT_EQ((reporting_properties.end() - 2)->key(), "obligations");
  EXPECT_EQ(reporting_schema.at("required"), plain_schema.at("required"));

  EXPECT_EQ(EvidenceJudgePrompts::BuildMcpConfig("/bin/\"d\\rav", "s\"1", "/runs/q1.run.json", "http://h"),
            R"({"mcpServers":{"drav-judge":{"command":"/bin/\u0022d\\rav","args":["mcp","judge","--session",)"
            R"("s\u00221","--run","/runs/q1.run.json"],"env":{"DRAV_URL":"http://h"}}}})");
  // A missing run file leaves a null after "--run" rather than removing the flag.
  EXPECT_NE(EvidenceJudgePrompts::BuildMcpConfig("d", "s", std::nullopt, "u").find(R"("--run",null])"),
            std::string::npos);
  for (std::string_view name : {EvidenceJudgePrompts::kOneShotPreamble, EvidenceJudgePrompts::kRetrospectivePreamble}) {
    Result<std::string> preamble = EvidencePromptBlocks::Preamble(name);
    ASSERT_TRUE(preamble);
    EXPECT_TRUE(preamble->starts_with("The session evidence below is "));
    // The blank line at the end lets a prompt be appended directly, as the one-shot test's exact
    // comparison does.
    EXPECT_TRUE(preamble->ends_with(".\n\n"));
  }
}

}  // namespace
}  // namespace drav
