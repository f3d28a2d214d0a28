/*
 * Checks how the eval runner answers prepare, question, finalize and cancel commands, with both
 * judging routes replaced by scripted doubles. A test scripts a route and a catalog on the local
 * test server, starts a command as a coroutine on the fixture's loop and compares the reply, the
 * log and the progress events. The catalog served at the prepare decides the route; later commands
 * look the run up by its id, so a question or finalize needs a successful prepare first. Budgets
 * and delays pass on the manual clock, so a command must have reached its wait before a test
 * advances it. Evidence setups own real run directories, whose existence shows whether a setup was
 * given back.
 */
#include "daemon/eval/eval_runner.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/curl_transport.h"
#include "eval/evidence_citation_client.h"
#include "eval/evidence_read_client.h"
#include "eval/evidence_run_context.h"
#include "eval/evidence_scope_client.h"
#include "eval/repo_eval_context_source.h"
#include "recording/redaction/secret_line_redactor.h"
#include "tests/support/captured_log.h"
#include "tests/support/eval_progress_hub_double.h"
#include "tests/support/harness_registry_fixture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/recorder_doubles.h"
#include "tests/support/repo_checkout_finder_double.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The reply text of the error that ScriptedCalls::Act makes for kError: the reason's "io" and the
// message "judge broke". The two must change together, since both replies and log lines are
// compared with this.
constexpr std::string_view kBroke = "io: judge broke";
// The text of Error::Cancelled() as it reaches a reply. Only the rows where the daemon stops
// expect it; a budget, a cancel or a replacement has wording of its own.
constexpr std::string_view kCancelledText = "cancelled: The operation was canceled.";

// How a scripted route call ends: with its value, with nothing found, with
// an error, or only once it is cancelled. `delay` passes on the clock first,
// whatever the call's cancellation does.
struct Scripted {
  enum class Ending { kValue, kNone, kError, kUntilCancelled };
  // The defaults describe a call that returns its value at once, so assigning Scripted{} puts a
  // route call back to plain success.
  Ending ending = Ending::kValue;
  std::chrono::nanoseconds delay{0};
};

// Counts the calls, waits as scripted; an error ends the call.
struct ScriptedCalls {
  asio::awaitable<Result<void>> Act(const Scripted& script, const Clock& clock, const CancelToken& cancel) {
    // Counted before any wait, so a test can watch for calls == 1 to know that the call is under
    // way while it is still held up.
    ++calls;
    // The cancel token is deliberately not handed to this wait: a delayed call comes back with its
    // scripted ending even after its budget ran out or its run was replaced. The late-setup and
    // replaced-finalize tests depend on that.
    if (script.delay > 0ns) co_await clock.Wait(script.delay);
    switch (script.ending) {
      case Scripted::Ending::kError:
        co_return Error::Make(ErrorReason::kIo, "judge broke");
      case Scripted::Ending::kUntilCancelled:
        // Raised for just as long as the call is parked, which lets a test tell a phase that has
        // reached its wait from one that has only been started. The 24 hours merely have to exceed
        // every budget; the wait is expected to end by the token, and either way the call reports
        // a cancellation.
        ++waiting;
        co_await clock.Wait(std::chrono::hours(24), cancel);
        --waiting;
        co_return Error::Cancelled();
      case Scripted::Ending::kValue:
      case Scripted::Ending::kNone:
        break;
    }
    // Reached for kValue and kNone alike. Act knows nothing of the value, so each route tests for
    // kNone itself after a successful Act and returns its own kind of nothing.
    co_return Result<void>();
  }
  int calls = 0;
  int waiting = 0;
};

EvalQuestionDto Reconciled(std::string id) {
  // Only the id varies. The catalogs below offer the single id "q1", so any other id, even "Q1",
  // is a question the prepared run does not know.
  return EvalQuestionDto{.category = "quality", .id = std::move(id), .text = "Tested?", .prompt = "p"};
}

// The legacy route as scripted: each prepare makes a context whose trace
// names the prepare ("[<n>]"); each question announces itself to the
// observer and notes the trace of the context it ran on.
class ScriptedLegacyRoute final : public IEvalLegacyRoute {
 public:
  asio::awaitable<Result<std::optional<EvalLegacyContext>>> PrepareAsync(
      const HttpClient&, const HarnessRegistry& harnesses, const EvalPrepareRequest& request, const EvalCatalogDto&,
      const RepoEvalContextSource&, IEvalObserver&, const Clock& clock, CancelToken cancel) override {
    if (Result<void> acted = co_await prepares.Act(prepare, clock, cancel); !acted) co_return acted.error();
    if (prepare.ending == Scripted::Ending::kNone) co_return std::nullopt;
    EvalLegacyContext context{.eval_run_id = request.eval_run_id, .harnesses = harnesses};
    context.session_id = "canonical-" + request.session_id;
    // The count was raised by Act above, so the first prepare yields "[1]" and the second "[2]".
    // That tells apart two contexts made for the same run id. A test that needs a certain text
    // sets trace_json instead.
    context.trace_json = trace_json.value_or("[" + std::to_string(prepares.calls) + "]");
    context.context_result.session_id = context.session_id;
    // Two trace entries and the compaction figures are there to be recognised in the prepare
    // reply. The 7,000,000,000 saved bytes do not fit in 32 bits, so a narrowing on the way to the
    // reply would show.
    context.context_result.trace.resize(2);
    context.context_result.compaction = EvalContextCompactionSummary{
        .tool_results_total = 5, .tool_results_truncated = 2, .bytes_saved = 7'000'000'000};
    context.questions = {Reconciled("q1")};
    co_return context;
  }
  asio::awaitable<Result<EvalLegacyQuestionOutcome>> RunQuestionAsync(
      const EvalLegacyContext& context, const HttpClient&, std::string, EvalQuestionDto question, std::string,
      int32_t index, int32_t total, IEvalObserver& observer, const Clock& clock, CancelToken cancel) override {
    // Announced and noted before the script acts, so the start event and the trace are there even
    // for a question that then fails or waits.
    observer.OnQuestionStarted(index, total, question.category, question.id);
    asked_traces.push_back(context.trace_json);
    // The parameter named question hides the script member of the same name, hence the this->.
    if (Result<void> acted = co_await questions.Act(this->question, clock, cancel); !acted) co_return acted.error();
    co_return outcome;
  }
  asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> FinalizeAsync(
      const EvalLegacyContext&, const HttpClient&, std::string, std::vector<EvalQuestionVerdict>, std::string,
      IEvalObserver&, const Clock& clock, CancelToken cancel) override {
    // Both finalize calls share one script, one counter and one payload, so a test sets
    // legacy_.finalize without regard to which of the two the runner picks.
    co_return co_await Finalized(clock, cancel);
  }
  asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> FinalizeV2Async(
      const EvalLegacyContext&, const HttpClient&, std::string, std::vector<EvalQuestionAssessment>,
      std::vector<EvalQuestionFailure>, std::string, IEvalObserver&, const Clock& clock, CancelToken cancel) override {
    co_return co_await Finalized(clock, cancel);
  }

  Scripted prepare, question, finalize;
  std::optional<std::string> trace_json;
  EvalLegacyQuestionOutcome outcome;
  std::optional<SessionEvalCompletedPayloadV4> payload = SessionEvalCompletedPayloadV4{};
  ScriptedCalls prepares, questions, finalizes;
  std::vector<std::string> asked_traces;

 private:
  asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> Finalized(const Clock& clock,
                                                                                  CancelToken cancel) {
    if (Result<void> acted = co_await finalizes.Act(finalize, clock, cancel); !acted) co_return acted.error();
    if (finalize.ending == Scripted::Ending::kNone) co_return std::nullopt;
    co_return payload;
  }
};

// The evidence route as scripted, over setups of real run directories
// whose clients talk to the test server.
class ScriptedEvidenceRoute final : public IEvalEvidenceRoute {
 public:
  ScriptedEvidenceRoute(std::string server_url, const Clock& clock)
      : server_url_(std::move(server_url)), clock_(clock) {}

  asio::awaitable<Result<std::unique_ptr<EvidenceRunSetup>>> PrepareEvidenceAsync(
      const HttpClient& client, const HarnessRegistry&, const EvalPrepareRequest& request, const EvalCatalogDto&,
      const fs::path& run_root, const RepoEvalContextSource&, IEvalObserver&, const Clock& clock,
      CancelToken cancel) override {
    // Noted before the script acts, so the root is recorded for failed prepares too, whereas
    // directories below grows only once a setup really exists.
    roots.push_back(run_root);
    if (Result<void> acted = co_await prepares.Act(prepare, clock, cancel); !acted) co_return acted.error();
    if (prepare.ending == Scripted::Ending::kNone) co_return nullptr;
    // The run directory comes from the real EvidenceRunContext under the given root, so tests can
    // look on disk for what became of it. The setup owns its context and clients; whoever holds
    // the pointer must give it back through DisposeSetupAsync.
    auto setup = std::make_unique<EvidenceRunSetup>(
        EvidenceRunContext::Create(request.eval_run_id, run_root.string()).value(),
        std::make_unique<EvidenceScopeClient>(client, server_url_, request.session_id, clock_, false),
        std::make_unique<EvidenceReadClient>(client, server_url_, request.session_id),
        std::make_unique<EvidenceCitationClient>(client, server_url_, request.session_id, clock_),
        EvalEvidenceAdvertisementDto{});
    setup->questions = {Reconciled("q1")};
    setup->session_id = request.session_id;
    setup->eval_run_id = request.eval_run_id;
    setup->model = request.model;
    setup->route = route;
    // Only a one-shot setup carries a trace here. A retrieval setup keeps the default one, which
    // is why its prepare reply shows 0 trace entries while a one-shot reply shows 3 entries and 42
    // chars.
    if (route == EvidenceRoute::kOneShot) {
      setup->trace.fits = true;
      setup->trace.chars = 42;
      setup->trace.detail.resize(3);
    }
    // The path is copied out because the setup moves on to the runner and may be destroyed long
    // before a test asks whether its directory still exists.
    directories.push_back(setup->Context().RunDirectory());
    co_return setup;
  }
  asio::awaitable<Result<EvidenceQuestionOutcome>> RunEvidenceQuestionAsync(
      EvidenceRunSetup& setup, std::string, EvalCatalogQuestionDto question, std::string model, int32_t index,
      int32_t total, IEvalObserver& observer, const Clock& clock, CancelToken cancel) override {
    observer.OnQuestionStarted(index, total, question.category, question.id);
    // The directory identifies the setup a question ran on, as the trace text does on the legacy
    // route.
    asked_directories.push_back(setup.Context().RunDirectory());
    asked_models.push_back(model);
    if (Result<void> acted = co_await questions.Act(this->question, clock, cancel); !acted) co_return acted.error();
    co_return outcome;
  }
  asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> FinalizeEvidenceAsync(
      EvidenceRunSetup&, const HttpClient&, std::string, std::vector<EvalQuestionAssessment>,
      std::vector<EvalQuestionFailure>, std::string, IEvalObserver&, const Clock& clock, CancelToken cancel) override {
    if (Result<void> acted = co_await finalizes.Act(finalize, clock, cancel); !acted) co_return acted.error();
    if (finalize.ending == Scripted::Ending::kNone) co_return std::nullopt;
    co_return payload;
  }
  asio::awaitable<void> DisposeSetupAsync(std::unique_ptr<EvidenceRunSetup> setup, IEvalObserver&) override {
    // Counts the setups handed back through the route. The coroutine owns the setup until
    // DisposeAsync has finished, so its files are dealt with before the object is destroyed.
    ++disposed;
    co_await setup->DisposeAsync();
  }

  Scripted prepare, question, finalize;
  EvidenceRoute route = EvidenceRoute::kRetrieval;
  EvidenceQuestionOutcome outcome;
  std::optional<SessionEvalCompletedPayloadV4> payload = SessionEvalCompletedPayloadV4{};
  ScriptedCalls prepares, questions, finalizes;
  int disposed = 0;
  std::vector<fs::path> roots;
  std::vector<std::string> directories, asked_directories, asked_models;

 private:
  std::string server_url_;
  // Held by reference: the fixture declares its clock before this route, so the clock is destroyed
  // after it.
  const Clock& clock_;
};

constexpr std::string_view kLegacyCatalog =
    R"({"retrospective_prompt":"r","retrospective_prompt_version":"1",)"
    R"("questions":[{"category":"quality","id":"q1","title":"Q","question_text":"Tested?","prompt":"p",)"
    R"("prompt_version":"p1","needs_tools":false}]})";
// The same question as in the legacy catalog plus the evidence_retrieval object. That object is
// the whole difference, so it alone makes the runner take the evidence route for a run that is no
// chain run.
constexpr std::string_view kEvidenceCatalog =
    R"({"retrospective_prompt":"r","retrospective_prompt_version":"1",)"
    R"("questions":[{"category":"quality","id":"q1","title":"Q","question_text":"Tested?","prompt":"p",)"
    R"("prompt_version":"p1","needs_tools":false}],)"
    R"("evidence_retrieval":{"max_tool_calls":20,"judge_byte_budget_bytes":400000,"page_budget_bytes":16384,)"
    R"("one_shot_limit_chars":10,"retrospective_evidence_bytes":4000,"coverage_policy_version":"coverage-v2"}})";

EvalQuestionAssessment Assessment(std::string outcome) {
  // Score and verdict stay "4" and "pass" whatever the outcome. An assessment that is
  // "not_applicable" therefore still carries a passing verdict, and a reply can only be right if
  // the runner goes by the outcome.
  return EvalQuestionAssessment{
      .category = "quality", .question_id = "q1", .outcome = std::move(outcome), .score = 4, .verdict = "pass"};
}

EvalQuestionFailure Failure(std::string code) {
  return EvalQuestionFailure{.category = "quality", .question_id = "q1", .code = std::move(code)};
}

// A version-2 question's reply in one line: "<code or run failure>: <error>",
// or "assessed" for an answer with an assessment and no error.
std::string Text(const QuestionResultV2& reply) {
  if (reply.assessment && !reply.error) return "assessed";
  // A run failure takes precedence over the question's failure code, and "-" marks a reply with
  // neither. For example, a missing run gives "chat_error: context not cached (prepare missing or
  // expired)", while a reply with no failure and no error reads "-: ". An assessment that comes
  // with an error also ends up here and so cannot pass for "assessed".
  const std::string head = reply.run_failure ? *reply.run_failure : reply.failure ? reply.failure->code : "-";
  return head + ": " + reply.error.value_or("");
}

// Public: the rows of a table act on the fixture.
class EvalRunnerTest : public testing_support::ScratchDirTest {
 public:
  void SetUp() override {
    ScratchDirTest::SetUp();
    // The server has to run before the evidence route and the runner are made, because both take
    // its base URL. ASSERT ends the setup here if it does not start.
    ASSERT_TRUE(server_.Start());
    Catalog(kLegacyCatalog);
    evidence_.emplace(server_.base_url(), clock_);
    fence_ =
        std::make_unique<AdmissionFence>((root_ / "retiring.json").string(), "instance-1", clock_, Logger("fence"));
    MakeRunner();
  }
  void TearDown() override {
    // The runner goes first, then the cache gives up its runs, and the loop is run once more so
    // that disposals already posted can finish. All of this comes before the base teardown, as the
    // setups still have directories under the scratch root.
    runner_.reset();
    cache_.Dispose();
    testing_support::RunLoopFor(io_, 20ms);
    ScratchDirTest::TearDown();
  }

  // A runner with a stopping token of its own.
  void MakeRunner() {
    // A cancelled source stays cancelled, so a runner made after a stop needs a fresh one. It is
    // replaced before the emplace because the runner is handed its token there. Cache, fence and
    // routes are kept, so runs and counters carry over from one runner to the next.
    stopping_ = CancelSource();
    // The two slashes appended to the server URL below must both be dropped when the catalog URL
    // is built; otherwise the request path would differ from kEvalCatalogPath and CatalogReads()
    // would not count it.
    runner_.emplace(
        io_.get_executor(),
        EvalRunnerParts{.hub = hub_,
                        .cache = cache_,
                        .harnesses = *harnesses_,
                        .http = brindaval_,
                        .admission = *fence_,
                        .legacy = legacy_,
                        .evidence = *evidence_,
                        .repo_context = repo_context_,
                        .clock = clock_,
                        .redactor = redactor_},
        EvalRunnerSettings{
            .server_url = server_.base_url() + "//", .profile = Profile{}, .run_root = (root_ / "eval-runs").string()},
        stopping_.Token(), Logger("drav.Eval.Runner"));
  }
  void Catalog(std::string_view body) {
    // Sets what later prepares are served. Runs that are already prepared keep their route, so a
    // test may switch catalogs between a prepare and its question.
    server_.eval_routes().Script("GET", std::string(test_server::kEvalCatalogPath), {{200, std::string(body)}});
  }
  // The total since the server started, not since the last Catalog() call. Tests compare it with
  // an earlier reading or with the number of prepares so far.
  size_t CatalogReads() { return server_.eval_routes().Requests("GET", test_server::kEvalCatalogPath).size(); }

  template <class T>
  std::shared_ptr<std::optional<T>> Start(asio::awaitable<T> task) {
    // The result slot is shared between the caller and the completion handler, so it stays valid
    // whichever of them goes away first. It is empty until the task ends, and since tests call
    // this from outside the loop, the task makes progress only while a helper runs the loop.
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, std::move(task), [out](std::exception_ptr failure, T value) {
      // Rethrown inside the handler, the exception leaves through the loop and reaches the test
      // that is running it, instead of leaving a slot that is silently never filled.
      if (failure) std::rethrow_exception(failure);
      out->emplace(std::move(value));
    });
    return out;
  }
  template <class T>
  T Finish(const std::shared_ptr<std::optional<T>>& pending) {
    // A task that does not end is a non-fatal failure: the caller then gets a default T and goes
    // on, rather than reading an empty optional. The result is moved out, so each pending task is
    // to be finished once.
    EXPECT_TRUE(testing_support::WaitUntil(io_, [&] { return pending->has_value(); })) << "the step never ended";
    return pending->has_value() ? std::move(**pending) : T{};
  }
  // Runs the loop until `done`.
  bool Until(const std::function<bool()>& done) { return testing_support::WaitUntil(io_, done); }

  PrepareEvalCommand PrepareCommand(std::string run, bool chain = false) const {
    // Every run shares the session "s1" and the model "opus", so replies and routes can be checked
    // against fixed values such as "canonical-s1"; only the run id keeps runs apart.
    return PrepareEvalCommand{.eval_run_id = std::move(run),
                              .session_id = "s1",
                              .model = "opus",
                              .chain = chain,
                              .threshold_bytes = std::nullopt,
                              .questions = {Reconciled("q1")}};
  }
  RunQuestionCommand QuestionCommand(std::string run, std::string id = "q1") const {
    return RunQuestionCommand{
        .eval_run_id = std::move(run), .question = Reconciled(std::move(id)), .index = 1, .total = 2};
  }
  FinalizeEvalV2Command FinalizeV2Command(std::string run) const {
    return FinalizeEvalV2Command{.eval_run_id = std::move(run), .model = "opus"};
  }

  PrepareResult Prepare(std::string run, bool chain = false) {
    // Starts the command and runs the loop until its reply is there, as the helpers below do for
    // theirs. A test that has to act while a command is under way uses Start and Finish
    // separately. With a scripted delay this would not return a reply, since nothing advances the
    // clock meanwhile.
    return Finish(Start(runner_->PrepareAsync(PrepareCommand(std::move(run), chain))));
  }
  QuestionResult Question(std::string run, std::string id = "q1") {
    return Finish(Start(runner_->RunQuestionAsync(QuestionCommand(std::move(run), std::move(id)))));
  }
  QuestionResultV2 QuestionV2(std::string run, std::string id = "q1") {
    return Finish(Start(runner_->RunQuestionV2Async(QuestionCommand(std::move(run), std::move(id)))));
  }
  FinalizeResult Finalize(std::string run) {
    return Finish(Start(runner_->FinalizeAsync(FinalizeEvalCommand{.eval_run_id = std::move(run), .model = "opus"})));
  }
  FinalizeResult FinalizeV2(std::string run) {
    return Finish(Start(runner_->FinalizeV2Async(FinalizeV2Command(std::move(run)))));
  }
  asio::awaitable<int> CancelTask(std::string run) {
    co_await runner_->CancelAsync(CancelEvalCommand{.eval_run_id = std::move(run)});
    // The dummy value lets a cancel go through Start and Finish, whose optional<T> and handler
    // need a result type other than void.
    co_return 0;
  }
  void Cancel(std::string run) { Finish(Start(CancelTask(std::move(run)))); }

  // The events the relays sent, by name, once the loop has settled.
  std::vector<std::string> Sent() {
    // Relayed events may still be queued on the loop when a command's reply arrives. Without this
    // run a missing event could mean only that it had not been sent yet, which matters most for
    // the checks that expect none.
    testing_support::RunLoopFor(io_, 20ms);
    std::vector<std::string> names;
    for (const EvalProgressEvent& event : hub_->sent) names.emplace_back(EvalProgressEventName(event));
    return names;
  }
  static bool Has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // Declaration order matters from here on: members are built top down and destroyed bottom up.
  // The log comes before the loggers, the loop and the clock come before what is built on them,
  // and the runner comes last so that it is destroyed ahead of everything it was given.
  testing_support::CapturedLog log_;
  boost::asio::io_context io_;
  test_server::TestHubServer server_;
  testing_support::ManualClock clock_{std::chrono::sys_days(std::chrono::year(2030) / 1 / 1)};
  HttpClient http_{"evals", std::make_shared<CurlTransport>(io_, TransportOptions{})};
  testing_support::FixedHttpClient brindaval_{http_};
  Shared<testing_support::RecordedEvalProgressHub> hub_ = MakeShared<testing_support::RecordedEvalProgressHub>();
  EvalContextCache cache_{io_.get_executor(), clock_, Logger("eval cache")};
  std::shared_ptr<const HarnessRegistry> harnesses_ = testing_support::TestHarnessRegistry();
  testing_support::TableRepoCheckoutFinder checkouts_;
  testing_support::NoRepoInstructionsReader instructions_;
  RepoEvalContextSource repo_context_{checkouts_, instructions_, clock_};
  SecretLineRedactor redactor_;
  ScriptedLegacyRoute legacy_;
  // Optional because it can only be built in SetUp, once the server's URL is to be had.
  std::optional<ScriptedEvidenceRoute> evidence_;
  std::unique_ptr<AdmissionFence> fence_;
  CancelSource stopping_;
  std::optional<EvalRunner> runner_;
};

// Every situation of a command and the reply text it gets; the unexpected
// ones are logged with the run (and question). Each row is its own run.
TEST_F(EvalRunnerTest, EachSituationGetsItsReply) {
  using Ending = Scripted::Ending;
  struct Case {
    std::string name;
    // Puts the fixture into the situation, sends the command under the given run id and returns
    // the reply as text, so that replies of different types fit one table.
    std::function<std::string(EvalRunnerTest&, const std::string& run)> act;
    std::string reply;
    std::string logged;  // a fragment of the error line, "" for none
  };
  auto prepare_error = [](EvalRunnerTest& t, const std::string& run) {
    return t.Prepare(run).error.value_or("<none>");
  };
  auto legacy = [](EvalRunnerTest& t, const std::string& run) {
    t.Catalog(kLegacyCatalog);
    EXPECT_TRUE(t.Prepare(run).success);
  };
  auto evidence = [](EvalRunnerTest& t, const std::string& run) {
    t.Catalog(kEvidenceCatalog);
    EXPECT_TRUE(t.Prepare(run).success);
    // Setting the legacy catalog back right after the prepare means that an evidence row passes
    // only if the run kept the route chosen at its prepare, not one worked out again from the
    // catalog now served.
    t.Catalog(kLegacyCatalog);
  };
  const std::vector<Case> cases = {
      {"prepare: the fence refuses new work",
       [](EvalRunnerTest& t, const std::string& run) {
         // The hold lives until the end of this row. It has to be gone by then, since the rows
         // after it need their prepares admitted.
         AdmissionFence::Hold hold;
         EXPECT_EQ(t.fence_->TryAcquire([] { return false; }, hold), FenceAcquireResult::kHeld);
         const size_t reads = t.CatalogReads();
         const std::string error = t.Prepare(run).error.value_or("<none>");
         EXPECT_EQ(t.CatalogReads(), reads) << "a refused prepare asks the server nothing";
         return error;
       },
       "daemon is being renamed", ""},
      {"prepare: no catalog",
       [](EvalRunnerTest& t, const std::string& run) {
         // A catalog that is well formed but has no questions counts as not loaded, so the reply
         // is the same as for a failed load and no route is asked.
         t.Catalog(R"({"retrospective_prompt":"r","retrospective_prompt_version":"1","questions":[]})");
         const std::string error = t.Prepare(run).error.value_or("<none>");
         t.Catalog(kLegacyCatalog);
         return error;
       },
       "catalog load failed", ""},
      {"prepare: the legacy prepare found nothing",
       [&](EvalRunnerTest& t, const std::string& run) {
         // Finding nothing is an expected outcome: it gets a fixed reply and no error line. An
         // error from the route, as in the next row, is passed on in its own words and logged.
         t.legacy_.prepare.ending = Ending::kNone;
         return prepare_error(t, run);
       },
       "context load failed", ""},
      {"prepare: the legacy prepare failed",
       [&](EvalRunnerTest& t, const std::string& run) {
         t.legacy_.prepare.ending = Ending::kError;
         return prepare_error(t, run);
       },
       std::string(kBroke), "PrepareEval failed for "},
      {"prepare: the evidence prepare found nothing",
       [&](EvalRunnerTest& t, const std::string& run) {
         t.Catalog(kEvidenceCatalog);
         t.evidence_->prepare.ending = Ending::kNone;
         return prepare_error(t, run);
       },
       "evidence scope preparation failed", ""},
      {"prepare: the evidence prepare failed",
       [&](EvalRunnerTest& t, const std::string& run) {
         t.Catalog(kEvidenceCatalog);
         t.evidence_->prepare.ending = Ending::kError;
         return prepare_error(t, run);
       },
       std::string(kBroke), "PrepareEval failed for "},
      {"question: no run",
       [](EvalRunnerTest& t, const std::string& run) { return t.Question(run).error.value_or("<none>"); },
       "context not cached (prepare missing or expired)", ""},
      {"question: a run on the evidence route",
       [&](EvalRunnerTest& t, const std::string& run) {
         // The version-1 question serves legacy runs only. An evidence run exists in the cache but
         // is answered like a missing one, and the same holds for the version-1 finalize further
         // down.
         evidence(t, run);
         return t.Question(run).error.value_or("<none>");
       },
       "context not cached (prepare missing or expired)", ""},
      {"question: an id that differs in letter case",
       [&](EvalRunnerTest& t, const std::string& run) {
         legacy(t, run);
         return t.Question(run, "Q1").error.value_or("<none>");
       },
       "question 'Q1' not in reconciled catalog", ""},
      {"question: a failure and no assessment",
       [&](EvalRunnerTest& t, const std::string& run) {
         legacy(t, run);
         t.legacy_.outcome = {.failure = Failure("verdict_parse_failed")};
         return t.Question(run).error.value_or("<none>");
       },
       "verdict_parse_failed", ""},
      {"question: neither assessment nor failure",
       [&](EvalRunnerTest& t, const std::string& run) {
         legacy(t, run);
         return t.Question(run).error.value_or("<none>");
       },
       "verdict null", ""},
      {"question: not assessed",
       [&](EvalRunnerTest& t, const std::string& run) {
         legacy(t, run);
         // The assessment's verdict is still "pass"; its outcome alone turns the reply into an
         // error.
         t.legacy_.outcome = {.assessment = Assessment("not_applicable")};
         return t.Question(run).error.value_or("<none>");
       },
       "question not assessed: not_applicable", ""},
      {"question: assessed",
       [&](EvalRunnerTest& t, const std::string& run) {
         legacy(t, run);
         t.legacy_.outcome = {.assessment = Assessment("assessed"), .usage = EvalUsage{.input_tokens = 9}};
         const QuestionResult reply = t.Question(run);
         EXPECT_EQ(reply.input_tokens, 0) << "a version-1 reply carries no tokens";
         return reply.success && reply.verdict ? reply.verdict->verdict : "<not assessed>";
       },
       "pass", ""},
      {"question: the judge failed",
       [&](EvalRunnerTest& t, const std::string& run) {
         legacy(t, run);
         t.legacy_.question.ending = Ending::kError;
         return t.Question(run).error.value_or("<none>");
       },
       std::string(kBroke), "RunQuestion failed for "},
      {"question v2: no run", [](EvalRunnerTest& t, const std::string& run) { return Text(t.QuestionV2(run)); },
       "chat_error: context not cached (prepare missing or expired)", ""},
      {"question v2: legacy, not in the catalog",
       [&](EvalRunnerTest& t, const std::string& run) {
         legacy(t, run);
         return Text(t.QuestionV2(run, "q2"));
       },
       "chat_error: question 'q2' not in reconciled catalog", ""},
      {"question v2: evidence, not in the catalog",
       [&](EvalRunnerTest& t, const std::string& run) {
         evidence(t, run);
         return Text(t.QuestionV2(run, "Q1"));
       },
       "chat_error: question 'Q1' not in reconciled catalog", ""},
      {"question v2: legacy, the judge gave a failure",
       [&](EvalRunnerTest& t, const std::string& run) {
         legacy(t, run);
         t.legacy_.outcome = {.failure = Failure("iteration_cap")};
         return Text(t.QuestionV2(run));
       },
       "iteration_cap: judge did not produce a verdict", ""},
      {"question v2: evidence, the judge gave a failure",
       [&](EvalRunnerTest& t, const std::string& run) {
         evidence(t, run);
         t.evidence_->outcome = {.failure = Failure("spend_budget")};
         return Text(t.QuestionV2(run));
       },
       "spend_budget: judge did not produce a verdict", ""},
      {"question v2: legacy, the judge failed",
       [&](EvalRunnerTest& t, const std::string& run) {
         legacy(t, run);
         t.legacy_.question.ending = Ending::kError;
         return Text(t.QuestionV2(run));
       },
       "chat_error: " + std::string(kBroke), "RunQuestionV2 failed for "},
      {"question v2: evidence, the judge failed",
       [&](EvalRunnerTest& t, const std::string& run) {
         evidence(t, run);
         t.evidence_->question.ending = Ending::kError;
         return Text(t.QuestionV2(run));
       },
       "chat_error: " + std::string(kBroke), "RunQuestionV2 failed for "},
      {"question v2: evidence, the scope moved; the run is gone",
       [&](EvalRunnerTest& t, const std::string& run) {
         evidence(t, run);
         // A moved scope ends the whole run, not just the question. The 3 input tokens scripted
         // here are dropped from the reply, and the finalize that follows finds no run.
         t.evidence_->outcome = {.usage = EvalUsage{.input_tokens = 3}, .scope_moved = true};
         const QuestionResultV2 reply = t.QuestionV2(run);
         EXPECT_FALSE(reply.assessment || reply.failure);
         EXPECT_EQ(reply.input_tokens, 0);
         return Text(reply) + " / " + t.FinalizeV2(run).error.value_or("<none>");
       },
       "scope_moved: evidence scope moved / context not cached", ""},
      {"question v2: evidence, assessed with tokens",
       [&](EvalRunnerTest& t, const std::string& run) {
         evidence(t, run);
         t.evidence_->outcome = {.assessment = Assessment("assessed"),
                                 .usage = EvalUsage{.input_tokens = 11, .output_tokens = 4}};
         const QuestionResultV2 reply = t.QuestionV2(run);
         EXPECT_EQ(t.evidence_->asked_models.back(), "opus") << "the prepare's judge model";
         return Text(reply) + " " + std::to_string(reply.input_tokens) + "/" + std::to_string(reply.output_tokens);
       },
       "assessed 11/4", ""},
      {"finalize: no run",
       [](EvalRunnerTest& t, const std::string& run) { return t.Finalize(run).error.value_or("<none>"); },
       "context not cached", ""},
      {"finalize: an evidence run",
       [&](EvalRunnerTest& t, const std::string& run) {
         evidence(t, run);
         return t.Finalize(run).error.value_or("<none>");
       },
       "context not cached", ""},
      {"finalize: no aggregate",
       [&](EvalRunnerTest& t, const std::string& run) {
         legacy(t, run);
         t.legacy_.finalize.ending = Ending::kNone;
         return t.Finalize(run).error.value_or("<none>");
       },
       "finalize failed", ""},
      {"finalize: failed, then the run is gone",
       [&](EvalRunnerTest& t, const std::string& run) {
         legacy(t, run);
         // A finalize ends its run even when it fails, so it cannot be tried again without a new
         // prepare.
         t.legacy_.finalize.ending = Ending::kError;
         return t.Finalize(run).error.value_or("<none>") + " / " + t.Finalize(run).error.value_or("<none>");
       },
       std::string(kBroke) + " / context not cached", "FinalizeEval failed for "},
      {"finalize v2: no run",
       [](EvalRunnerTest& t, const std::string& run) { return t.FinalizeV2(run).error.value_or("<none>"); },
       "context not cached", ""},
      {"finalize v2: legacy, no payload",
       [&](EvalRunnerTest& t, const std::string& run) {
         legacy(t, run);
         t.legacy_.finalize.ending = Ending::kNone;
         return t.FinalizeV2(run).error.value_or("<none>");
       },
       "finalize failed", ""},
      {"finalize v2: evidence, failures only",
       [&](EvalRunnerTest& t, const std::string& run) {
         evidence(t, run);
         t.evidence_->payload->summary = "Not evaluated: all 1 questions failed (chat_error ×1)";
         // Failed questions without a single assessment make the finalize a failure, although the
         // route returned a payload. The error then quotes the payload's summary behind a fixed
         // lead-in, so the caller learns that the failed run was stored.
         t.evidence_->payload->failed_questions = {Failure("chat_error")};
         const FinalizeResult reply = t.FinalizeV2(run);
         EXPECT_FALSE(reply.success);
         return reply.error.value_or("<none>");
       },
       "the failed run was persisted: Not evaluated: all 1 questions failed (chat_error ×1)", ""},
      {"finalize v2: evidence, failed, then the run is gone",
       [&](EvalRunnerTest& t, const std::string& run) {
         evidence(t, run);
         t.evidence_->finalize.ending = Ending::kError;
         return t.FinalizeV2(run).error.value_or("<none>") + " / " + t.FinalizeV2(run).error.value_or("<none>");
       },
       std::string(kBroke) + " / context not cached", "FinalizeEvalV2 failed for "},
      {"finalize v2: legacy, failed",
       [&](EvalRunnerTest& t, const std::string& run) {
         legacy(t, run);
         t.legacy_.finalize.ending = Ending::kError;
         return t.FinalizeV2(run).error.value_or("<none>");
       },
       std::string(kBroke), "FinalizeEvalV2 failed for "},
      {"finalize v2: legacy, judged",
       [&](EvalRunnerTest& t, const std::string& run) {
         legacy(t, run);
         // This payload lists no failed questions, so the reply is a success. The text built below
         // would end in " with aggregate" if a version-2 reply carried one, and the row expects
         // that it does not.
         t.legacy_.payload->summary = "Evaluated 1/1 questions";
         const FinalizeResult reply = t.FinalizeV2(run);
         return std::string(reply.success ? "success" : "failure") + (reply.aggregate ? " with aggregate" : "");
       },
       "success", ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so scripts, outcomes, payloads and catalog go back to plain
    // success before each. The call counters and noted directories are not reset, and no row may
    // count on them starting from zero.
    legacy_.prepare = legacy_.question = legacy_.finalize = Scripted{};
    legacy_.outcome = {};
    legacy_.payload = SessionEvalCompletedPayloadV4{};
    evidence_->prepare = evidence_->question = evidence_->finalize = Scripted{};
    evidence_->outcome = {};
    evidence_->payload = SessionEvalCompletedPayloadV4{};
    Catalog(kLegacyCatalog);
    const std::string run = "run-" + std::to_string(++index);
    // The log also keeps growing over the rows; only entries from this position on belong to the
    // current one.
    const size_t logged_before = log_.Entries().size();
    EXPECT_EQ(c.act(*this, run), c.reply);
    std::vector<std::string> errors;
    const std::vector<testing_support::CapturedLog::Entry> entries = log_.Entries();
    for (size_t i = logged_before; i < entries.size(); ++i) {
      if (entries[i].level == LogLevel::kError) errors.push_back(entries[i].text);
    }
    if (c.logged.empty()) {
      // The streamed errors.front() is evaluated only when the expectation fails, and then the
      // vector is not empty.
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      // ASSERT, not EXPECT, because errors[0] is read next. Exactly one line is wanted, so a
      // failure logged twice is caught as well.
      ASSERT_EQ(errors.size(), 1u);
      // The run id must follow the fragment directly: the fourth row, for example, has to log a
      // line beginning "PrepareEval failed for run-4".
      EXPECT_TRUE(errors[0].starts_with(c.logged + run)) << errors[0];
      EXPECT_NE(errors[0].find(kBroke), std::string::npos) << errors[0];
    }
  }
  EXPECT_EQ(fence_->InFlight(), 0) << "every admission and tracking handle was released";
}

// The route is chosen once, at the prepare: the evidence route only when
// the catalog offers it and the run is no chain run. The reply describes
// what was prepared; a version-1 question relays its own progress, the
// version-2 questions of either route do not.
TEST_F(EvalRunnerTest, TheCatalogAndTheChainChooseTheRoute) {
  // The text is [ and ", then é, an emoji, " and ]. In UTF-16 that is 1+1+1+2+1+1 = 7 units, in
  // UTF-8 1+1+2+4+1+1 = 10 bytes, and it has 6 code points. The expected 7 thus rules out counting
  // either bytes or code points.
  legacy_.trace_json = "[\"\xC3\xA9\xF0\x9F\x98\x80\"]";  // 7 UTF-16 units in 10 bytes
  const PrepareResult legacy = Prepare("r1");
  EXPECT_EQ(legacy, (PrepareResult{.success = true,
                                   .canonical_session_id = "canonical-s1",
                                   .trace_entries = 2,
                                   .trace_chars = 7,
                                   .tool_results_total = 5,
                                   .tool_results_truncated = 2,
                                   .bytes_saved = 7'000'000'000,
                                   .route = "legacy"}));
  Catalog(kEvidenceCatalog);
  // The evidence catalog is already being served here, so only the chain flag keeps this run off
  // the evidence route. The two counters below confirm which route was really asked.
  EXPECT_EQ(Prepare("r2", /*chain=*/true).route, "legacy") << "a chain run stays on the legacy route";
  EXPECT_EQ(legacy_.prepares.calls, 2);
  EXPECT_EQ(evidence_->prepares.calls, 0);

  const PrepareResult retrieval = Prepare("r3");
  EXPECT_TRUE(retrieval.success);
  EXPECT_EQ(retrieval.route, "evidence_retrieval");
  EXPECT_EQ(retrieval.trace_entries, 0);
  EXPECT_EQ(retrieval.tool_results_total, 0);
  ASSERT_EQ(evidence_->roots.size(), 1u);
  EXPECT_EQ(evidence_->roots[0], root_ / "eval-runs") << "runs are made under the one root";
  evidence_->route = EvidenceRoute::kOneShot;
  const PrepareResult one_shot = Prepare("r4");
  EXPECT_EQ(one_shot.route, "evidence_one_shot");
  EXPECT_EQ(one_shot.trace_entries, 3);
  EXPECT_EQ(one_shot.trace_chars, 42);

  hub_->sent.clear();
  // The scripted outcome is empty, so this question ends in an error. Its start must be relayed
  // all the same, because the route announces it before there is any outcome.
  EXPECT_TRUE(Question("r1").error.has_value());
  EXPECT_TRUE(Has(Sent(), "EvalQuestionStarted")) << "a version-1 question relays its start";
  hub_->sent.clear();
  // "r2" was prepared on the legacy route and "r3" on the evidence route. Both doubles announce
  // the question to their observer, so the absence of the event comes from the runner and not from
  // the routes. The call count shows that the evidence question did run.
  QuestionV2("r2");
  QuestionV2("r3");
  EXPECT_EQ(evidence_->questions.calls, 1);
  EXPECT_FALSE(Has(Sent(), "EvalQuestionStarted"));

  // The catalog URL was made from the server URL without its trailing "/".
  EXPECT_EQ(CatalogReads(), 4u);
}

// The evidence phases run within their budgets on the runner's clock. A
// budget, a cancel or a replacement ends a phase with its own reply; the
// daemon's stop is an unexpected failure, logged, even when a budget
// expires with it.
TEST_F(EvalRunnerTest, BudgetsCountOnlyWhileTheDaemonIsNotStopping) {
  using Ending = Scripted::Ending;
  enum class Phase { kPrepare, kQuestion, kFinalize };
  enum class Cause { kBudget, kStop, kCancel, kReplace };
  struct Case {
    std::string name;
    Phase phase;
    Cause cause;
    // For a question this is the text made by Text(), with its code in front; for the other phases
    // it is the bare error.
    std::string reply;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"prepare past 45 s", Phase::kPrepare, Cause::kBudget, "evidence prepare exceeded its budget", false},
      {"prepare, daemon stops", Phase::kPrepare, Cause::kStop, std::string(kCancelledText), true},
      {"question past 13 min", Phase::kQuestion, Cause::kBudget,
       "judge_timeout: the question phase exceeded its budget", false},
      {"question, daemon stops", Phase::kQuestion, Cause::kStop, "chat_error: " + std::string(kCancelledText), true},
      {"question, run cancelled", Phase::kQuestion, Cause::kCancel,
       "chat_error: the eval run was cancelled or replaced", false},
      {"question, run prepared again", Phase::kQuestion, Cause::kReplace,
       "chat_error: the eval run was cancelled or replaced", false},
      {"finalize past 17 min", Phase::kFinalize, Cause::kBudget, "the finalize phase exceeded its budget", false},
      {"finalize, daemon stops", Phase::kFinalize, Cause::kStop, std::string(kCancelledText), true},
      {"finalize, run cancelled", Phase::kFinalize, Cause::kCancel, "the eval run was cancelled or replaced", false},
  };
  Catalog(kEvidenceCatalog);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that stops the daemon leaves its runner with a cancelled token, on which the next
    // row's commands could not run.
    MakeRunner();
    evidence_->prepare = evidence_->question = evidence_->finalize = Scripted{};
    const std::string run = "run-" + std::to_string(++index);
    // Done while the scripts still succeed at once, so that only the phase under test will wait.
    if (c.phase != Phase::kPrepare) ASSERT_TRUE(Prepare(run).success);
    // A baseline rather than zero, so the checks below hold even if a call from an earlier row is
    // still parked. The sum over the three phases spares a distinction by phase, as just one of
    // them is made to wait.
    const int waiting = evidence_->prepares.waiting + evidence_->questions.waiting + evidence_->finalizes.waiting;
    Scripted& script = c.phase == Phase::kPrepare    ? evidence_->prepare
                       : c.phase == Phase::kQuestion ? evidence_->question
                                                     : evidence_->finalize;
    script.ending = Ending::kUntilCancelled;
    const size_t logged_before = log_.Entries().size();

    // Hides that the three commands have different result types. Each closure holds the shared
    // slot, so it can be copied as std::function requires, and calling it runs the loop until the
    // phase has ended.
    std::function<std::string()> reply;
    if (c.phase == Phase::kPrepare) {
      auto pending = Start(runner_->PrepareAsync(PrepareCommand(run)));
      reply = [this, pending] { return Finish(pending).error.value_or("<none>"); };
    } else if (c.phase == Phase::kQuestion) {
      auto pending = Start(runner_->RunQuestionV2Async(QuestionCommand(run)));
      reply = [this, pending] { return Text(Finish(pending)); };
    } else {
      auto pending = Start(runner_->FinalizeV2Async(FinalizeV2Command(run)));
      reply = [this, pending] { return Finish(pending).error.value_or("<none>"); };
    }
    // The cause must strike while the phase is parked. Acting sooner could advance the clock
    // before the budget has begun or cancel a run before its question has started.
    ASSERT_TRUE(Until([&] {
      return evidence_->prepares.waiting + evidence_->questions.waiting + evidence_->finalizes.waiting > waiting;
    }));
    // The parked call has already read its ending and no longer looks at the script, so this
    // changes only calls made from now on.
    script = Scripted{};
    switch (c.cause) {
      case Cause::kBudget:
        // One nanosecond short of the budget the phase must still be waiting, and the last
        // nanosecond must end it. For the prepare that is 45 s less 1 ns, then 1 ns. Running the
        // loop in between gives a timer that fires too early the chance to show.
        clock_.Advance(c.phase == Phase::kPrepare    ? EvalRunner::kPrepareBudget - 1ns
                       : c.phase == Phase::kQuestion ? EvalRunner::kQuestionBudget - 1ns
                                                     : EvalRunner::kFinalizeBudget - 1ns);
        testing_support::RunLoopFor(io_, 20ms);
        ASSERT_GT(evidence_->prepares.waiting + evidence_->questions.waiting + evidence_->finalizes.waiting, waiting)
            << "still within the budget";
        clock_.Advance(1ns);
        break;
      case Cause::kStop:
        stopping_.Cancel();
        break;
      case Cause::kCancel:
        Cancel(run);
        break;
      case Cause::kReplace:
        // Preparing the same run id again replaces the cached run, and the question still at work
        // on the old one is cancelled by that.
        ASSERT_TRUE(Prepare(run).success);
        break;
    }
    EXPECT_EQ(reply(), c.reply);
    bool error_logged = false;
    const std::vector<testing_support::CapturedLog::Entry> entries = log_.Entries();
    // Looks for any error among this row's entries. Only the rows with a stop expect one; budgets,
    // cancels and replacements are ordinary endings.
    for (size_t i = logged_before; i < entries.size(); ++i) error_logged |= entries[i].level == LogLevel::kError;
    EXPECT_EQ(error_logged, c.logged);
  }
  EXPECT_EQ(fence_->InFlight(), 0);
}

// The prepare budget bounds the evidence prepare only: a legacy prepare may
// take longer. An evidence setup that comes back after the budget passed is
// reported, given back and never cached.
TEST_F(EvalRunnerTest, APrepareBudgetBoundsOnlyTheEvidencePrepare) {
  // 60 s is longer than the 45 s allowed to an evidence prepare, so a budget applied to this route
  // as well would turn the success into a failure.
  legacy_.prepare.delay = 60s;
  auto legacy = Start(runner_->PrepareAsync(PrepareCommand("r1")));
  ASSERT_TRUE(Until([&] { return legacy_.prepares.calls == 1; }));
  // The call is counted just before it waits. Letting the loop settle makes sure the wait is
  // registered before the clock jumps; time added earlier would not count towards it.
  testing_support::RunLoopFor(io_, 20ms);
  clock_.Advance(60s);
  EXPECT_EQ(Finish(legacy).route, "legacy");

  Catalog(kEvidenceCatalog);
  // The delay ignores cancellation, so the route does hand over a finished setup, one second after
  // the budget. That leaves the runner owning a setup it may no longer use.
  evidence_->prepare.delay = EvalRunner::kPrepareBudget + 1s;
  auto late = Start(runner_->PrepareAsync(PrepareCommand("r2")));
  ASSERT_TRUE(Until([&] { return evidence_->prepares.calls == 1; }));
  testing_support::RunLoopFor(io_, 20ms);
  // Drops what earlier steps relayed, so that the last event examined below belongs to the late
  // prepare.
  hub_->sent.clear();
  clock_.Advance(EvalRunner::kPrepareBudget + 1s);
  EXPECT_EQ(Finish(late), PrepareFailed(PrepareEvalFailure::kEvidenceBudgetExceeded));
  EXPECT_EQ(evidence_->disposed, 1);
  // The double records a directory only after building a setup, so this proves that the late setup
  // existed and the check on the disk below means something.
  ASSERT_EQ(evidence_->directories.size(), 1u);
  EXPECT_FALSE(fs::exists(evidence_->directories[0])) << "the late setup was given back";
  EXPECT_EQ(Text(QuestionV2("r2")), "chat_error: context not cached (prepare missing or expired)");
  ASSERT_TRUE(Until([&] { return !hub_->sent.empty(); }));
  // get_if gives null for any other kind of event, and the assertion then names the one that came
  // last. The failure event must carry the same reason as the reply.
  const auto* failed = std::get_if<EvalFailed>(&hub_->sent.back());
  ASSERT_NE(failed, nullptr) << EvalProgressEventName(hub_->sent.back());
  EXPECT_EQ(failed->reason, "evidence prepare exceeded its budget");
}

// A finalize removes the run only while the run still holds what the
// finalize worked on: a prepare that replaced it meanwhile stays. A cancel
// removes whatever the run holds.
TEST_F(EvalRunnerTest, AFinalizeRemovesOnlyItsOwnRun) {
  ASSERT_TRUE(Prepare("r1").success);
  // Keeps the finalize under way on the first context for a minute of manual time, which leaves
  // room to replace the run meanwhile.
  legacy_.finalize.delay = 1min;
  auto finalize = Start(runner_->FinalizeV2Async(FinalizeV2Command("r1")));
  ASSERT_TRUE(Until([&] { return legacy_.finalizes.calls == 1; }));
  // The clock has not moved, so the first finalize is still pending while this second prepare
  // takes over the run id.
  ASSERT_TRUE(Prepare("r1").success);
  testing_support::RunLoopFor(io_, 20ms);
  clock_.Advance(1min);
  EXPECT_TRUE(Finish(finalize).success);
  // Any outcome would do. The question is asked only to make the route note which context the run
  // now holds.
  legacy_.outcome = {.failure = Failure("chat_error")};
  QuestionV2("r1");
  // The one trace noted is "[2]", from the second prepare. Had the finalize removed the run by its
  // id alone, the question would not have reached the route and the list would be empty.
  EXPECT_EQ(legacy_.asked_traces, std::vector<std::string>{"[2]"}) << "the second prepare's context stayed";

  Catalog(kEvidenceCatalog);
  ASSERT_TRUE(Prepare("r2").success);
  evidence_->finalize.delay = 1min;
  auto evidence_finalize = Start(runner_->FinalizeV2Async(FinalizeV2Command("r2")));
  ASSERT_TRUE(Until([&] { return evidence_->finalizes.calls == 1; }));
  ASSERT_TRUE(Prepare("r2").success);
  testing_support::RunLoopFor(io_, 20ms);
  clock_.Advance(1min);
  EXPECT_TRUE(Finish(evidence_finalize).success) << "this route's finalize ends whatever the cancellation";
  ASSERT_EQ(evidence_->directories.size(), 2u);
  // Waited for instead of checked at once, because the disposal may finish on the loop after the
  // finalize has been answered.
  EXPECT_TRUE(Until([&] { return !fs::exists(evidence_->directories[0]); })) << "the old setup was given back";
  QuestionV2("r2");
  EXPECT_EQ(evidence_->asked_directories, std::vector<std::string>{evidence_->directories[1]});
  EXPECT_TRUE(fs::exists(evidence_->directories[1]));

  // No finalize or question is under way here, so it is the cancel that gives the remaining setup
  // back and makes its directory disappear.
  Cancel("r2");
  EXPECT_TRUE(Until([&] { return !fs::exists(evidence_->directories[1]); }));
  // The evidence finalize is still scripted to take a minute, and nobody advances the clock here.
  // That the reply comes at all shows the route was not asked.
  EXPECT_EQ(FinalizeV2("r2").error.value_or(""), "context not cached");
  EXPECT_TRUE(log_.Contains("Cancelled eval r2"));
}

}  // namespace
}  // namespace drav
