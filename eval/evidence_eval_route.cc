/*
 * Carries a judged evaluation over a session's evidence from preparation through single questions
 * to the posted result, with one setup object holding the scope, run directory and prepared inputs
 * throughout. Preparation resolves the scope first, because its token and sources feed the trace
 * and orientation reads, and passes the setup to the caller, who hands it back for disposal.
 * Finalising checks the scope again before the retrospective and before retained facts are
 * drained, and a moved scope discards those facts and ends the run without a payload. Failures
 * travel two ways: as an error in the Result, or as a message to the observer with an empty value
 * returned.
 */
#include "eval/evidence_eval_route.h"

#include <algorithm>
#include <utility>

#include "core/base/environment_lookup.h"
#include "core/base/utf16_length.h"
#include "core/fs/secure_random.h"
#include "core/harness/claude/claude_cli_runner.h"
#include "core/http/url.h"
#include "eval/eval_contracts.h"
#include "eval/eval_judge_facts.h"
#include "eval/eval_obligations.h"
#include "eval/eval_result_posts.h"
#include "eval/eval_retrospective.h"
#include "eval/eval_service.h"
#include "eval/eval_verdicts.h"
#include "eval/eval_vocabularies.h"
#include "eval/evidence_citation_client.h"
#include "eval/evidence_judge_prompts.h"
#include "eval/evidence_prompt_blocks.h"
#include "eval/evidence_question_run.h"
#include "eval/evidence_question_steps.h"
#include "eval/evidence_read_client.h"
#include "eval/evidence_retrospective_inputs.h"
#include "eval/evidence_scope_client.h"
#include "eval/judge_setup.h"
#include "eval/judge_tools_command.h"
#include "eval/repo_eval_context_source.h"

namespace drav {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kScopeMovedText = "evidence scope moved";
// Limits how much of an unparseable judge answer is quoted in the failure message.
constexpr size_t kRawResponseChars = 500;

// Gives back what a preparation that will not return its setup holds: the
// scope's hold first, then the run directory, each failure one info line.
asio::awaitable<void> AbandonAsync(std::unique_ptr<EvidenceRunSetup> setup, IEvalObserver& observer) {
  // Takes the setup over, so it is destroyed when this coroutine ends. A failed release is only
  // passed on as information, and the directory is still removed after it.
  co_await setup->Scope().DisposeAsync();
  if (std::optional<std::string> failure = setup->Scope().release_failure()) observer.OnInfo(*failure);
  if (Result<void> deleted = setup->Context().DeleteDirectory(); !deleted) {
    observer.OnInfo("could not remove " + setup->Context().RunDirectory() + ": " + deleted.error().message);
  }
}

// Whether the preparation goes on after the route choice's read failed.
asio::awaitable<Result<bool>> ContinuesAfterReadFailureAsync(int32_t status, EvidenceScopeClient& scope,
                                                             IEvalObserver& observer, CancelToken cancel) {
  // True lets the preparation go on; false means the observer has already been told why, so the
  // caller must not report a second reason.
  switch (status) {
    case 404: {
      // A 404 is settled by reopening the scope. If that gives an ok status, the preparation goes
      // on with the route the choice already returned; any other status ends it as a moved scope.
      Result<EvidenceScopeStatus> reopened = co_await scope.ReopenAsync(cancel);
      if (!reopened) co_return reopened.error();
      if (*reopened == EvidenceScopeStatus::kOk) co_return true;
      observer.OnFailed(kScopeMovedText);
      co_return false;
    }
    // Status 0 stands for a request that got no HTTP answer.
    case 0:
      observer.OnFailed("server unreachable while preparing the evidence route");
      co_return false;
    case 401:
      observer.OnFailed("authentication failed \xE2\x80\x94 run 'drav login' to re-authenticate");
      co_return false;
    case 409:
      observer.OnFailed(kScopeMovedText);
      co_return false;
    // Other statuses do not end the run: the route and trace that came back with the failure are
    // used as they are.
    default:
      co_return true;
  }
}

// Posts a drained fact with the scope's token; a refusal of the moved scope
// stops every fact after it.
class ScopedFactPoster final : public IRetainedFactPoster {
 public:
  // Copies the URL and the token but keeps references to the client, setup, observer and clock,
  // which must outlive the poster. DrainAndPersistAsync meets this by keeping the poster as a
  // local while it awaits the drain.
  ScopedFactPoster(const HttpClient& http, std::string server_url, const EvidenceRunSetup& setup, std::string token,
                   IEvalObserver& observer, const Clock& clock)
      : http_(http),
        server_url_(std::move(server_url)),
        setup_(setup),
        token_(std::move(token)),
        observer_(observer),
        clock_(clock) {}

  asio::awaitable<Result<bool>> PostAsync(const std::string& category, const RetainedFact& fact,
                                          CancelToken cancel) override {
    // After a refusal for a moved scope, the remaining facts are answered with false and no
    // request is sent.
    if (scope_moved_) co_return false;
    // Empty vendor and session kind lists are sent as absent members, not as empty lists.
    const JudgeFactPayload payload{
        .category = category,
        .fact = fact.text,
        .source_eval_run_id = setup_.eval_run_id,
        .applies_to_vendors = fact.vendors.empty() ? std::nullopt : std::optional(fact.vendors),
        .applies_to_session_kinds = fact.session_kinds.empty() ? std::nullopt : std::optional(fact.session_kinds),
        .evidence_scope_token = token_};
    Result<JudgeFactPost> posted = co_await EvalJudgeFacts::PostJudgeFactAsync(
        http_, server_url_, setup_.encoded_session_id, payload, observer_, clock_, std::move(cancel));
    if (!posted) co_return posted.error();
    // The drain sees the same false for a moved scope as for a fact that was merely not retained.
    // This flag is what lets DrainAndPersistAsync tell the two apart afterwards, and it is not
    // reset.
    if (*posted == JudgeFactPost::kScopeMoved) scope_moved_ = true;
    co_return *posted == JudgeFactPost::kRetained;
  }
  bool scope_moved() const { return scope_moved_; }

 private:
  const HttpClient& http_;
  std::string server_url_;
  const EvidenceRunSetup& setup_;
  std::string token_;
  IEvalObserver& observer_;
  const Clock& clock_;
  bool scope_moved_ = false;
};

}  // namespace

EvidenceEvalRoute::EvidenceEvalRoute(const ClaudeCliRunner& judge, const IEnvironmentLookup& environment,
                                     const JudgeToolsCommand& tools_command)
    : judge_(judge), environment_(environment), tools_command_(tools_command) {}

int32_t EvidenceEvalRoute::OneShotBudgetChars(int32_t trace_token_budget, int32_t one_shot_limit_chars,
                                              std::string_view repo_context) {
  // The multiplication is done in 64 bits so that a large token budget cannot overflow. The
  // smaller of the two limits wins, which also keeps the result within 32 bits.
  int64_t budget = std::min<int64_t>(int64_t{trace_token_budget} * kCharsPerToken, one_shot_limit_chars);
  // The repository context goes into the same prompt, so its length in UTF-16 units is taken off.
  // With a limit of 1000, a context of 200 units leaves 800, and one of 1200 leaves 0 because the
  // result is floored.
  budget -= static_cast<int64_t>(Utf16Length(repo_context));
  return static_cast<int32_t>(std::max<int64_t>(budget, 0));
}

namespace {

// Why a resolved scope that is not "ok" ends the run.
std::string ScopeFailure(EvidenceScopeStatus resolved, const EvidenceScopeClient& scope) {
  // Two statuses have a fixed text; any other one takes the client's last error, with a general
  // text when there is none.
  return resolved == EvidenceScopeStatus::kNotVisible ? "session not found or not visible"
         : resolved == EvidenceScopeStatus::kMoved    ? std::string(kScopeMovedText)
                                                      : scope.LastErrorOr("failed to resolve the evidence scope");
}

// A scope holds session messages with an available root and a source that
// has revisions.
bool HasSessionMessages(const EvidenceScopeState& state) {
  // The two conditions may be met by different sources: an available root without revisions passes
  // when another available source has some. Both revision ends are inclusive, so first 1 with
  // cutoff 1 holds one revision and first 1 with cutoff 0 holds none.
  const bool has_root = std::any_of(state.sources.begin(), state.sources.end(),
                                    [](const EvidenceSourceDto& s) { return s.kind == "root" && s.IsAvailable(); });
  const bool has_revisions = std::any_of(state.sources.begin(), state.sources.end(), [](const EvidenceSourceDto& s) {
    return s.IsAvailable() && s.revision_cutoff >= s.first_revision;
  });
  return has_root && has_revisions;
}

// Resolves the run's scope: why it ends the run (none when the scope is
// ok and holds session messages), or the failure of the resolution.
asio::awaitable<Result<std::optional<std::string>>> ResolveScopeAsync(EvidenceScopeClient& scope,
                                                                      IEvalObserver& observer, CancelToken cancel) {
  Result<EvidenceScopeStatus> resolved = co_await scope.ResolveAsync(cancel);
  if (!resolved) co_return resolved.error();
  // A declined hold is only a notice. It is given before the status is judged, so it appears even
  // when the status then ends the run.
  if (scope.hold_declined()) {
    observer.OnInfo("the server could not hold this evidence scope; a session that grows during the run can end it");
  }
  if (*resolved != EvidenceScopeStatus::kOk) co_return std::optional<std::string>(ScopeFailure(*resolved, scope));
  // The state is dereferenced only after the status proved to be ok, so this test must stay below
  // the one above.
  if (!HasSessionMessages(*scope.state())) co_return std::optional<std::string>("no session messages");
  co_return std::optional<std::string>();
}

// The route and trace the budget allows; none when a read failed and the
// run does not go on after it.
asio::awaitable<Result<std::optional<std::pair<EvidenceRoute, EvidenceTraceResult>>>> ChooseRouteAsync(
    const EvidenceTraceReadContext& read_context, const EvidenceScopeState& state, int32_t budget,
    EvidenceScopeClient& scope, IEvalObserver& observer, CancelToken cancel) {
  Result<std::pair<EvidenceRoute, EvidenceTraceResult>> chosen =
      co_await EvidenceRouteChoice::ChooseAsync(read_context, state.sources, budget, cancel);
  if (!chosen) co_return chosen.error();
  // A failed read arrives as a status inside the trace result, not as an error, so the chosen pair
  // is still there to be used if the run goes on.
  if (chosen->second.failed_status) {
    Result<bool> goes_on =
        co_await ContinuesAfterReadFailureAsync(*chosen->second.failed_status, scope, observer, cancel);
    if (!goes_on) co_return goes_on.error();
    // The empty value means the reason was already reported, and the caller passes none on.
    if (!*goes_on) co_return std::optional<std::pair<EvidenceRoute, EvidenceTraceResult>>();
  }
  co_return std::optional<std::pair<EvidenceRoute, EvidenceTraceResult>>(std::move(*chosen));
}

// The run's setup with its scope, read and citation clients.
std::unique_ptr<EvidenceRunSetup> NewSetup(const HttpClient& client, const EvalPrepareRequest& request,
                                           const Clock& clock, const EvalEvidenceAdvertisementDto& advertisement,
                                           std::unique_ptr<EvidenceRunContext> context) {
  // The setup owns all three clients and the run context, so giving up the setup gives up
  // everything the run holds. An advertisement that does not mention scope holds counts as one
  // without them.
  return std::make_unique<EvidenceRunSetup>(
      std::move(context),
      std::make_unique<EvidenceScopeClient>(client, request.server_url, request.session_id, clock,
                                            advertisement.scope_holds.value_or(false)),
      std::make_unique<EvidenceReadClient>(client, request.server_url, request.session_id),
      std::make_unique<EvidenceCitationClient>(client, request.server_url, request.session_id, clock), advertisement);
}

// The prepared run's route, trace, orientation and questions, and what it
// reports under.
void CompleteSetup(EvidenceRunSetup& setup, const EvalCatalogDto& catalog, const EvalPrepareRequest& request,
                   const std::string& run_id, std::pair<EvidenceRoute, EvidenceTraceResult> chosen,
                   EvidenceOrientation orientation, int32_t budget, std::vector<EvalQuestionDto> questions) {
  // The ids are collected before the questions are moved into the setup. The reporting question is
  // thus picked with the ids this run asks, not with the whole catalog.
  std::vector<std::string> ids;
  for (const EvalQuestionDto& question : questions) ids.push_back(question.id);
  setup.reporting_question_id = EvalStrategiesMirror::ReportingQuestion(catalog, ids);
  setup.route = chosen.first;
  setup.trace = std::move(chosen.second);
  setup.orientation = std::move(orientation);
  setup.one_shot_budget_chars = budget;
  setup.questions = std::move(questions);
  setup.eval_run_id = run_id;
  setup.session_id = request.session_id;
  // The encoded id is made once for the calls that post results and facts; the raw id is kept
  // beside it.
  setup.encoded_session_id = PercentEncode(request.session_id);
  setup.retrospective_prompt = catalog.retrospective_prompt;
  setup.retrospective_prompt_version = catalog.retrospective_prompt_version;
  setup.model = request.model;
  setup.profile = request.profile;
}

// What the reads under the run's scope need from the preparation.
struct ScopeInputs {
  // References only: the objects behind them must stay alive until ReadUnderScopeAsync has
  // finished, which holds because PrepareEvidenceAsync awaits it.
  const HttpClient& client;
  const EvalPrepareRequest& request;
  const EvalEvidenceAdvertisementDto& advertisement;
  const RepoEvalContextSource& repo_context;
  const IEnvironmentLookup& environment;
};

// What the reads under the run's scope found: the route and trace with the
// orientation and budget, or, without them, why the run ends (none when
// that was reported already).
struct ScopeReading {
  // The route and the orientation are set together, so a caller that finds the first may
  // dereference the second.
  std::optional<std::pair<EvidenceRoute, EvidenceTraceResult>> chosen;
  std::optional<EvidenceOrientation> orientation;
  int32_t budget = 0;
  std::optional<std::string> reason;
};

// Resolves the setup's scope, then reads the repository context, the route
// the budget allows and the orientation under it.
asio::awaitable<Result<ScopeReading>> ReadUnderScopeAsync(const ScopeInputs& in, EvidenceRunSetup& setup,
                                                          IEvalObserver& observer, CancelToken cancel) {
  EvidenceScopeClient& scope = setup.Scope();
  Result<std::optional<std::string>> ended = co_await ResolveScopeAsync(scope, observer, cancel);
  if (!ended) co_return ended.error();
  if (*ended) co_return ScopeReading{.reason = std::move(*ended)};
  // An empty reason from the resolution guarantees an ok status and a present state, so the
  // dereference is valid here.
  const EvidenceScopeState state = *scope.state();

  Result<std::string> repo_block = co_await in.repo_context.ForSessionAsync(in.client, in.request.server_url,
                                                                            in.request.session_id, observer, cancel);
  if (!repo_block) co_return repo_block.error();
  // Stored before the budget is worked out, because the budget is reduced by this text's length.
  setup.repo_context = std::move(*repo_block);
  ScopeReading reading;
  reading.budget = EvidenceEvalRoute::OneShotBudgetChars(EvalService::TraceTokenBudget(in.environment),
                                                         in.advertisement.one_shot_limit_chars, setup.repo_context);
  const EvidenceTraceReadContext read_context{setup.Reader(), state.token, in.advertisement.page_budget_bytes};
  Result<std::optional<std::pair<EvidenceRoute, EvidenceTraceResult>>> chosen =
      co_await ChooseRouteAsync(read_context, state, reading.budget, scope, observer, cancel);
  if (!chosen) co_return chosen.error();
  // Returned without a reason, since the failed read has already been reported to the observer.
  if (!*chosen) co_return ScopeReading{};
  Result<EvidenceOrientation> orientation = co_await EvidenceOrientationBuilder(setup.Reader())
                                                .BuildAsync(state, EvidenceOrientationBuilder::kMaxOrientationBytes,
                                                            in.advertisement.page_budget_bytes, cancel);
  if (!orientation) co_return orientation.error();
  // Here the status itself is not looked at and no reopening is tried: a failed read ends the run
  // as a moved scope.
  if (orientation->failed_status) co_return ScopeReading{.reason = std::string(kScopeMovedText)};
  // Both parts are filled in after the last early exit, so a reading that carries a route is
  // complete.
  reading.chosen = std::move(*chosen);
  reading.orientation = std::move(*orientation);
  co_return reading;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<EvidenceRunSetup>>> EvidenceEvalRoute::PrepareEvidenceAsync(
    const HttpClient& client, const HarnessRegistry&, const EvalPrepareRequest& request, const EvalCatalogDto& catalog,
    const std::filesystem::path& run_root, const RepoEvalContextSource& repo_context, IEvalObserver& observer,
    const Clock& clock, CancelToken cancel) {
  // A catalog without the advertisement is a wrong call, answered with an argument error.
  // Conditions found later in the run's own data are told to the observer and answered with a null
  // setup instead.
  if (!catalog.evidence_retrieval) {
    Error error = Error::Make(ErrorReason::kArgument, "the catalog does not advertise the evidence route");
    error.subject = "catalog";
    co_return error;
  }
  const EvalEvidenceAdvertisementDto& advertisement = *catalog.evidence_retrieval;
  // A negative budget would reach the judge's run file and every page read:
  // refused before anything is held or made.
  if (const std::optional<std::string_view> negative = EvidenceRunSetup::NegativeBudget(advertisement)) {
    observer.OnFailed("the evidence advertisement's " + std::string(*negative) + " is negative");
    co_return std::unique_ptr<EvidenceRunSetup>();
  }
  // A request without a run id gets a random one. The same id is used for the run context, the
  // start report and the setup, so they can be matched.
  const std::string run_id = request.eval_run_id.empty() ? RandomGuid().ToString() : request.eval_run_id;
  // Done before the run directory exists, so a question selection that cannot be reconciled leaves
  // nothing to clean up.
  Result<std::vector<EvalQuestionDto>> questions = ReconcileQuestions(catalog, request.questions);
  if (!questions) {
    observer.OnFailed(questions.error().message);
    co_return std::unique_ptr<EvidenceRunSetup>();
  }

  // Messages from sweeping stale runs are passed on as information and do not stop this one.
  const EvidenceRunContext::Sweep swept = EvidenceRunContext::SweepStale(run_root.string(), clock);
  for (const std::string& message : swept.messages) observer.OnInfo(message);
  Result<std::unique_ptr<EvidenceRunContext>> context = EvidenceRunContext::Create(run_id, run_root.string());
  // No setup exists yet at this point, so the error goes back directly without the cleanup used
  // below.
  if (!context) co_return context.error();

  std::unique_ptr<EvidenceRunSetup> setup = NewSetup(client, request, clock, advertisement, std::move(*context));
  // Every exit below but the last gives the hold and the directory back.
  const auto fail = [&](std::optional<std::string> reason) -> asio::awaitable<void> {
    if (reason) observer.OnFailed(*reason);
    // Moves the setup out, which leaves the local pointer null: this can run once, and nothing may
    // touch the setup afterwards.
    co_await AbandonAsync(std::move(setup), observer);
  };

  const ScopeInputs inputs{client, request, advertisement, repo_context, environment_};
  Result<ScopeReading> read = co_await ReadUnderScopeAsync(inputs, *setup, observer, cancel);
  // Covers three endings: an error, a run ended with a reason, and a run whose reason was already
  // reported. In the first case the observer gets no reason and the error is returned, but only
  // after the hold and the directory have been given back.
  if (!read || !read->chosen) {
    co_await fail(read ? std::move(read->reason) : std::nullopt);
    if (!read) co_return read.error();
    co_return std::unique_ptr<EvidenceRunSetup>();
  }

  // Reported once the reads under the scope have succeeded, so a preparation that fails earlier
  // ends without a start report. The question count must be taken before the list is moved away
  // below.
  observer.OnStarted(run_id, request.model, static_cast<int32_t>(questions->size()));
  const EvidenceTraceResult& trace = read->chosen->second;
  // A trace that did not fit is reported with zero citations and zero characters, whatever was
  // read of it.
  observer.OnContextFetched(trace.fits ? static_cast<int32_t>(trace.cites.size()) : 0, trace.fits ? trace.chars : 0, 0,
                            0, 0);

  // Moves the route, trace, orientation and questions out of their locals. The trace reference
  // above points into the moved pair, so it must not be used after this call.
  CompleteSetup(*setup, catalog, request, run_id, std::move(*read->chosen), std::move(*read->orientation), read->budget,
                std::move(*questions));
  co_return std::move(setup);
}

asio::awaitable<void> EvidenceEvalRoute::DisposeSetupAsync(std::unique_ptr<EvidenceRunSetup> setup,
                                                           IEvalObserver& observer) {
  // A null setup is accepted, so a caller can pass on the result of a preparation that ended
  // early.
  if (!setup) co_return;
  // Disposal comes first, and the release failure is read after it. The setup object itself lives
  // until this coroutine ends, so its directory path is still available for the message.
  if (Result<void> disposed = co_await setup->DisposeAsync(); !disposed) {
    observer.OnInfo("could not remove " + setup->Context().RunDirectory() + ": " + disposed.error().message);
  }
  if (std::optional<std::string> failure = setup->Scope().release_failure()) observer.OnInfo(*failure);
}

std::optional<SessionEvalCompletedPayloadV4> EvidenceEvalRoute::ScopeMoved(EvidenceRunSetup& setup,
                                                                           IEvalObserver& observer) {
  // Retained facts rest on the scope that is gone, so they are dropped before the failure is
  // reported. The empty return value lets a caller return this call directly as its own result.
  setup.Context().DiscardRetainedFacts();
  observer.OnFailed(kScopeMovedText);
  return std::nullopt;
}

asio::awaitable<Result<EvidenceQuestionOutcome>> EvidenceEvalRoute::RunEvidenceQuestionAsync(
    EvidenceRunSetup& setup, std::string server_url, EvalCatalogQuestionDto catalog_question, std::string model,
    int32_t index, int32_t total, IEvalObserver& observer, const Clock& clock, CancelToken cancel) {
  // Checked before the run object is built, so a cancelled evaluation starts no further question.
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  // The question as reconciled during preparation is preferred; one that is not in the setup's
  // list is built from the catalog entry instead.
  const EvalQuestionDto* reconciled = FindReconciledQuestion(setup.questions, catalog_question.id);
  EvidenceQuestionRun run(judge_, tools_command_, setup, std::move(server_url),
                          reconciled ? *reconciled : QuestionFromCatalog(catalog_question), std::move(model), index,
                          total, observer, clock, std::move(cancel));
  // The run is a local of this coroutine, so awaiting it here keeps it alive until its work is
  // done.
  co_return co_await run.RunAsync();
}

SessionEvalCompletedPayloadV4 EvidenceEvalRoute::EvidenceAggregate(
    const EvidenceRunSetup& setup, const std::vector<EvalQuestionAssessment>& assessments,
    const std::vector<EvalQuestionFailure>& failures, std::string_view model) {
  SessionEvalCompletedPayloadV4 payload =
      AggregateEvaluationV4(assessments, failures, setup.eval_run_id, model, setup.questions);
  // The shared V4 aggregation fills in common fields; the lines from here on replace what differs
  // on this route. The policy text must stay equal to the one the coverage measure writes into
  // each question's coverage, so a change has to be made in both places.
  payload.facts_used.clear();
  payload.coverage_policy_version = "coverage-v2";
  // Left absent when the scope has no state, rather than sent as an empty version.
  payload.evidence_scope_version =
      setup.Scope().state() ? std::optional(setup.Scope().state()->scope_version) : std::nullopt;
  return payload;
}

asio::awaitable<Result<std::optional<EvalRetrospectiveV2>>> EvidenceEvalRoute::RunRetrospectiveAsync(
    const EvidenceRunSetup& setup, std::string_view model, const SessionEvalCompletedPayloadV4& payload,
    const std::vector<EvalQuestionAssessment>& assessments, std::string evidence, IEvalObserver& observer,
    const Clock& clock, CancelToken cancel) const {
  // After this report, each path except cancellation ends with a matching failed or completed
  // report. Cancellation is also the one case returned as an error; other failures give an empty
  // retrospective, so they do not cost the run its result.
  observer.OnRetrospectiveStarted();
  const Clock::SteadyTime started = clock.SteadyNow();
  // Names the scope's root session when the state is known, otherwise the session the run was
  // asked for.
  const std::string root = setup.Scope().state() ? setup.Scope().state()->root_session_id : setup.session_id;
  const std::string header = LegacyRetrospective::SessionFacts(root, setup.eval_run_id, model, payload.overall_score);
  Result<std::string> preamble = EvidencePromptBlocks::Preamble(EvidenceJudgePrompts::kRetrospectivePreamble);
  Result<std::string> verdicts = LegacyRetrospective::RetrospectiveVerdictsJson(assessments);
  if (!preamble || !verdicts) {
    observer.OnRetrospectiveFailed(!preamble ? preamble.error().message : verdicts.error().message);
    co_return std::optional<EvalRetrospectiveV2>();
  }
  ClaudeCliRequest request;
  // The order is fixed: repository context, evidence preamble, then the retrospective prompt with
  // the session facts, verdicts and evidence.
  request.prompt =
      setup.repo_context + *preamble +
      LegacyRetrospective::BuildRetrospectivePrompt(setup.retrospective_prompt, header, *verdicts, "", evidence);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(setup.retrospective_judge_timeout);
  // A pointer into the setup, which must therefore stay alive until the judge has finished; the
  // await below ensures that as long as the caller keeps the setup.
  request.profile = &setup.profile;
  request.model = JudgeSetup::JudgeModelFor(model);
  request.max_turns = kRetrospectiveMaxTurns;
  request.json_schema = LegacyRetrospective::OutputSchema();
  const HeadlessLog log = [&](std::string_view line) { observer.OnInfo("  " + std::string(line)); };
  // There are three outcomes to tell apart: an error, a run that gave no result, and a result
  // whose text may still fail to parse. Each has its own message below.
  Result<std::optional<ClaudeCliResult>> result = co_await judge_.RunAsync(std::move(request), log, cancel);
  if (!result) {
    if (result.error().IsCancelled()) co_return result.error();
    observer.OnRetrospectiveFailed(result.error().message);
    co_return std::optional<EvalRetrospectiveV2>();
  }
  if (!*result) {
    observer.OnRetrospectiveFailed("claude returned null (timeout, non-zero exit, or unparseable response)");
    co_return std::optional<EvalRetrospectiveV2>();
  }
  std::optional<EvalRetrospectiveV2> parsed = ParseRetrospectiveV2((*result)->result);
  if (!parsed) {
    observer.OnRetrospectiveFailed("retrospective response did not parse as expected JSON shape; raw response: " +
                                   EvalVerdicts::Truncate((*result)->result, kRawResponseChars));
    co_return std::optional<EvalRetrospectiveV2>();
  }
  // The duration runs from the start report to here, so it includes building the prompt and
  // parsing as well as the judge's own time.
  observer.OnRetrospectiveCompleted(*parsed, EvalUsage::FromResult(**result), clock.SteadyNow() - started);
  co_return parsed;
}

namespace {

std::optional<std::string> ScopeToken(const EvidenceScopeClient& scope) {
  return scope.state() ? std::optional(scope.state()->token) : std::nullopt;
}

// A run whose every question failed: the failures alone are posted while
// the scope still holds.
asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> FinalizeFailuresOnlyAsync(
    EvidenceRunSetup& setup, const HttpClient& client, const std::string& server_url,
    const std::vector<EvalQuestionAssessment>& assessments, const std::vector<EvalQuestionFailure>& failures,
    const std::string& model, IEvalObserver& observer, const Clock& clock, CancelToken cancel) {
  using Payload = std::optional<SessionEvalCompletedPayloadV4>;
  EvidenceScopeClient& scope = setup.Scope();
  // With no assessments there is nothing for the facts to accompany, so they are dropped whether
  // or not the post succeeds.
  setup.Context().DiscardRetainedFacts();
  // Neither an assessment nor a failure means there is nothing to post, so the run ends with a
  // message alone.
  if (failures.empty()) {
    observer.OnFailed("all judge invocations failed");
    co_return Payload();
  }
  Result<EvidenceScopeStatus> held = co_await scope.EnsureScopeAsync(EvidenceEvalRoute::kPreDrainHeadroom, cancel);
  if (!held) co_return held.error();
  // A moved scope is the one status that prevents the post; any other status still lets the
  // failures be sent.
  if (*held == EvidenceScopeStatus::kMoved) co_return EvidenceEvalRoute::ScopeMoved(setup, observer);
  co_return co_await EvalResultPosts::PersistFailureOnlyAsync(
      client, server_url, setup.encoded_session_id,
      EvidenceEvalRoute::EvidenceAggregate(setup, assessments, failures, model), ScopeToken(scope), observer, clock,
      cancel);
}

// The retained facts drained when the scope admits it and may_drain, else
// discarded; then the aggregate posted.
asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> DrainAndPersistAsync(
    EvidenceRunSetup& setup, const HttpClient& client, const std::string& server_url,
    SessionEvalCompletedPayloadV4 payload, bool may_drain, IEvalObserver& observer, const Clock& clock,
    CancelToken cancel) {
  using Payload = std::optional<SessionEvalCompletedPayloadV4>;
  EvidenceScopeClient& scope = setup.Scope();
  Result<EvidenceScopeStatus> admitted = co_await scope.EnsureScopeAsync(EvidenceEvalRoute::kPreDrainHeadroom, cancel);
  if (!admitted) co_return admitted.error();
  if (*admitted == EvidenceScopeStatus::kMoved) co_return EvidenceEvalRoute::ScopeMoved(setup, observer);
  // A status that is neither ok nor moved costs the run its retained facts but not its result: the
  // drain is switched off and the aggregate is still posted.
  if (*admitted != EvidenceScopeStatus::kOk) {
    observer.OnInfo("retained facts discarded: the pre-drain admission check failed (" +
                    scope.last_error().value_or(std::string(ToString(*admitted))) + ")");
    may_drain = false;
  }
  // Read after the admission check, so that the facts and the aggregate both carry the token the
  // scope holds once the check is done.
  const std::optional<std::string> scope_token = ScopeToken(scope);
  if (may_drain) {
    ScopedFactPoster poster(client, server_url, setup, scope_token.value_or(""), observer, clock);
    Result<int32_t> drained = co_await setup.Context().DrainRetainedFactsAsync(poster, observer, cancel);
    if (!drained) co_return drained.error();
    // Tested before the aggregate is sent: a refusal seen during the drain means the scope has
    // moved, and the run then ends without a payload.
    if (poster.scope_moved()) co_return EvidenceEvalRoute::ScopeMoved(setup, observer);
  } else {
    setup.Context().DiscardRetainedFacts();
  }
  Result<bool> uploaded = co_await EvalResultPosts::PersistAggregateV4Async(
      client, server_url, setup.encoded_session_id, payload, scope_token, observer, clock, cancel);
  if (!uploaded) co_return uploaded.error();
  // False means the aggregate was not stored. No finish is reported and no payload returned, so a
  // caller does not take the run for a completed one.
  if (!*uploaded) co_return Payload();
  // Must come before the return, which moves the payload away.
  observer.OnFinished(payload);
  co_return Payload(std::move(payload));
}

}  // namespace

asio::awaitable<Result<bool>> EvidenceEvalRoute::RetrospectAsync(EvidenceRunSetup& setup, std::string_view model,
                                                                 const SessionEvalCompletedPayloadV4& payload,
                                                                 const std::vector<EvalQuestionAssessment>& assessments,
                                                                 std::optional<EvalRetrospectiveV2>& retrospective,
                                                                 bool& may_drain, IEvalObserver& observer,
                                                                 const Clock& clock, CancelToken cancel) const {
  EvidenceScopeClient& scope = setup.Scope();
  // Cleared at the start so that each early exit leaves the drain off. It becomes true again only
  // at the end, when a retrospective was produced.
  may_drain = false;
  Result<EvidenceScopeStatus> held = co_await scope.EnsureScopeAsync(kRetrospectiveHeadroom, cancel);
  if (!held) co_return held.error();
  // False tells the caller that the scope has moved. True means the run goes on, even when no
  // retrospective came out of it.
  if (*held == EvidenceScopeStatus::kMoved) co_return false;
  // Without enough time left on the scope the retrospective is given up and reported as failed,
  // but the run still goes on to post its assessments.
  if (*held != EvidenceScopeStatus::kOk) {
    observer.OnRetrospectiveFailed(scope.LastErrorOr(EvidenceScopeClient::kNoRenewalText));
    co_return true;
  }
  const auto obligations = EvidenceQuestionSteps::ObligationCitations(assessments);
  Result<EvidenceExcerpt> evidence =
      co_await EvidenceRetrospectiveInputs(setup.Reader())
          .BuildTraceAsync(*scope.state(), assessments, setup.Advertisement().retrospective_evidence_bytes, obligations,
                           cancel);
  if (!evidence) co_return evidence.error();
  // Losing the scope while the evidence is being read is handled like a scope that had moved
  // before the reading began.
  if (evidence->scope_lost) co_return false;
  Result<std::optional<EvalRetrospectiveV2>> ran = co_await RunRetrospectiveAsync(
      setup, model, payload, assessments, std::move(evidence->text), observer, clock, cancel);
  if (!ran) co_return ran.error();
  retrospective = std::move(*ran);
  // Ties the retained facts to the retrospective: when the judge fails or its answer does not
  // parse, this stays false and the facts are discarded later.
  may_drain = retrospective.has_value();
  co_return true;
}

asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> EvidenceEvalRoute::FinalizeEvidenceAsync(
    EvidenceRunSetup& setup, const HttpClient& client, std::string server_url,
    std::vector<EvalQuestionAssessment> assessments, std::vector<EvalQuestionFailure> failures, std::string model,
    IEvalObserver& observer, const Clock& clock, CancelToken cancel) {
  if (assessments.empty()) {
    co_return co_await FinalizeFailuresOnlyAsync(setup, client, server_url, assessments, failures, model, observer,
                                                 clock, std::move(cancel));
  }

  SessionEvalCompletedPayloadV4 payload = EvidenceAggregate(setup, assessments, failures, model);
  std::optional<EvalRetrospectiveV2> retrospective;
  // Starts as true for the case where no question reached the assessed outcome: the retrospective
  // is then skipped and the facts may still be drained. With at least one assessed question,
  // RetrospectAsync decides. For example, one assessed question out of three and a retrospective
  // that fails to parse leaves this false.
  bool may_drain = true;
  const bool any_assessed = std::any_of(assessments.begin(), assessments.end(),
                                        [](const EvalQuestionAssessment& a) { return a.outcome == kAssessedOutcome; });
  if (any_assessed) {
    Result<bool> held =
        co_await RetrospectAsync(setup, model, payload, assessments, retrospective, may_drain, observer, clock, cancel);
    if (!held) co_return held.error();
    if (!*held) co_return ScopeMoved(setup, observer);
  }
  // Filled in after the retrospective has run, because that step reads the overall score from this
  // same payload. The prompt version is recorded even when the retrospective is empty.
  payload.retrospective = std::move(retrospective);
  payload.retrospective_prompt_version = setup.retrospective_prompt_version;
  co_return co_await DrainAndPersistAsync(setup, client, server_url, std::move(payload), may_drain, observer, clock,
                                          std::move(cancel));
}

}  // namespace drav
