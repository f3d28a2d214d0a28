/*
 * Answers the prepare, question, finalize and cancel commands of an evaluation run by driving a
 * legacy or an evidence service and turning its outcome or error into the command's reply. A
 * prepare loads the catalog, picks the route and puts what it made in the shared cache under the
 * run id; questions and finalizes look it up there and are refused when the run has no fitting
 * entry. The V2 commands try an evidence lease first and fall back to a legacy context, while the
 * older ones serve legacy contexts only. A finalize drops the entry once its service has returned,
 * successful or not, and a cancel drops it at once; dropping it cancels questions still running on
 * the run.
 */
#include "daemon/eval/eval_runner.h"

#include <utility>

#include "core/base/utf16_length.h"
#include "core/fs/owner_only.h"
#include "core/policy/line_redactor.h"
#include "eval/eval_catalog_client.h"
#include "eval/evidence_route.h"
#include "eval/evidence_run_context.h"
#include "eval/evidence_scope_client.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// The Log calls pass their arguments in the order of the placeholders, so a changed template needs
// its calls changed with it.
constexpr LogMessage kLogSweepMessage{3314001, LogLevel::kInformation, "LogEvalSweepMessage", "{Message}"};
constexpr LogMessage kLogRunRootUnusable{3314002, LogLevel::kWarning, "LogEvalRunRootUnusable",
                                         "The evaluation run directory {Path} is not usable: {Reason}"};
constexpr LogMessage kLogPrepareFailed{3314003, LogLevel::kError, "LogPrepareEvalFailed",
                                       "PrepareEval failed for {RunId}\n{Error}"};
constexpr LogMessage kLogRunQuestionFailed{3314004, LogLevel::kError, "LogRunQuestionFailed",
                                           "RunQuestion failed for {RunId}/{QuestionId}\n{Error}"};
constexpr LogMessage kLogRunQuestionV2Failed{3314005, LogLevel::kError, "LogRunQuestionV2Failed",
                                             "RunQuestionV2 failed for {RunId}/{QuestionId}\n{Error}"};
constexpr LogMessage kLogFinalizeFailed{3314006, LogLevel::kError, "LogFinalizeEvalFailed",
                                        "FinalizeEval failed for {RunId}\n{Error}"};
constexpr LogMessage kLogFinalizeV2Failed{3314007, LogLevel::kError, "LogFinalizeEvalV2Failed",
                                          "FinalizeEvalV2 failed for {RunId}\n{Error}"};
constexpr LogMessage kLogCancelled{3314008, LogLevel::kInformation, "LogEvalCancelled", "Cancelled eval {RunId}"};

// Goes to the observer only; the reply to an overrun prepare is kEvidenceBudgetExceeded. The
// question and finalize texts below are themselves the reply's error.
constexpr std::string_view kPrepareBudgetText = "evidence prepare exceeded its budget";
constexpr std::string_view kQuestionBudgetText = "the question phase exceeded its budget";
constexpr std::string_view kFinalizeBudgetText = "the finalize phase exceeded its budget";
constexpr std::string_view kNoVerdict = "judge did not produce a verdict";

// How a failure of a step's work reads in its reply: its reason code and
// its message.
std::string FailureText(const Error& error) { return error.code + ": " + error.message; }

std::string NotFoundText(std::string_view question_id) {
  return "question '" + std::string(question_id) + "' not in reconciled catalog";
}

// The V2 reply to a question that gave no outcome. Callers pass the command's own question, not
// the reconciled one, so category and id can be filled in even when the run or the question was
// not found. Tokens are zero because no usage came back.
QuestionResultV2 QuestionFailure(const EvalQuestionDto& question, std::string code, std::string error) {
  return QuestionResultV2{
      .assessment = std::nullopt,
      .failure =
          EvalQuestionFailure{.category = question.category, .question_id = question.id, .code = std::move(code)},
      .error = std::move(error),
      .input_tokens = 0,
      .output_tokens = 0,
      .run_failure = std::nullopt};
}

// Three answers from one optional: no payload is a failed finalize, a payload with failures only
// is a failed run that reports its summary, and anything else is a success.
FinalizeResult FinalizedV2(const std::optional<SessionEvalCompletedPayloadV4>& payload) {
  if (!payload) return FinalizeFailed(FinalizeEvalFailure::kFinalizeFailed);
  if (payload->IsFailureOnly()) return FailedRunPersisted(payload->summary);
  return FinalizeSucceeded();
}

FinalizeResult FinalizeError(std::string text) {
  return FinalizeResult{.success = false, .error = std::move(text), .aggregate = std::nullopt};
}

// Gives the first match, or null. The pointer goes into the caller's vector, so the cached context
// or setup that owns the vector must be held for as long as the question is used, including across
// awaits.
template <class Question>
const Question* FindQuestion(const std::vector<Question>& questions, const std::string& id) {
  for (const Question& question : questions) {
    if (question.id == id) return &question;
  }
  return nullptr;
}

// The reconciled question as the evidence route takes it (it looks the
// reconciled one up again by id).
EvalCatalogQuestionDto CatalogQuestionOf(const EvalQuestionDto& question) {
  // `text` is the title and also stands in for a missing raw text: with text "Were tests run?" and
  // no raw_text, both title and question_text read "Were tests run?". A missing prompt version
  // becomes an empty string.
  return EvalCatalogQuestionDto{.category = question.category,
                                .id = question.id,
                                .title = question.text,
                                .question_text = question.raw_text.value_or(question.text),
                                .prompt = question.prompt,
                                .prompt_version = question.prompt_version.value_or(""),
                                .needs_tools = question.needs_tools,
                                .strategy = question.strategy,
                                .strategy_version = question.strategy_version,
                                .strategy_guidance = std::nullopt,
                                .reports_obligations = question.reports_obligations};
}

// A token cancelled when either of two is.
struct EitherCancel {
  // `source` follows the first token by its link and the second by the callback, which holds its
  // own copy of the source. The callback copies `source`, so `source` must stay declared before
  // `link`. Callers keep the object as a local across the await that uses its token, so that the
  // registration lasts as long as the work.
  EitherCancel(const CancelToken& first, const CancelToken& second)
      : source(CancelSource::LinkedTo(first)), link(second.OnCancel([s = source] { s.Cancel(); })) {}
  CancelSource source;
  CancelRegistration link;
};

// The run's own cancellation (a cancel or a replacement of the run), not
// the daemon's stop, ended the step.
bool EndedWithItsRun(const Error& error, const CancelToken& stopping, const CancelToken& run) {
  // The stop is tested as well because disposing the cache also fires the run's cancellation; with
  // the run's token alone, a daemon stop would be answered as a cancelled or replaced run. With
  // both cancelled this is false, and the caller logs the error and replies with its text.
  return error.IsCancelled() && !stopping.IsCancelled() && run.IsCancelled();
}

// The prepare's answer for an evidence run: its scope, its route and the
// size of its trace when the trace fits.
PrepareResult EvidencePreparedFrom(EvidenceRunSetup& held) {
  // A setup without scope state still gives an answer, with empty ids, no sources and a default
  // expiry. With state, the server's expiry is preferred and the scope's own deadline is used only
  // when the server gave none.
  const std::optional<EvidenceScopeState>& scope = held.Scope().state();
  const EvidenceScopeFacts facts{
      .scope_version = scope ? scope->scope_version : std::string(),
      .root_session_id = scope ? scope->root_session_id : std::string(),
      .source_count = scope ? static_cast<int32_t>(scope->sources.size()) : 0,
      .expires_at = scope ? scope->server_expires_at.value_or(scope->deadline) : json::DateTimeOffset{}};
  // A trace that does not fit reports both sizes as 0, whatever it holds: 12 detail entries that
  // do not fit are told as 0 entries and 0 chars.
  const bool fits = held.trace.fits;
  return EvidencePrepared(facts, held.route == EvidenceRoute::kRetrieval,
                          fits ? static_cast<int32_t>(held.trace.detail.size()) : 0, fits ? held.trace.chars : 0);
}

}  // namespace

// Strips all trailing slashes from the server URL, so one ending in two slashes loses both. The
// empty test has to come before `back()`, which is undefined on an empty string; a URL made of
// slashes alone ends up empty.
EvalRunner::EvalRunner(asio::any_io_executor executor, EvalRunnerParts parts, EvalRunnerSettings settings,
                       CancelToken stopping, Logger logger)
    : executor_(std::move(executor)),
      parts_(std::move(parts)),
      settings_(std::move(settings)),
      stopping_(std::move(stopping)),
      logger_(std::move(logger)) {
  while (!settings_.server_url.empty() && settings_.server_url.back() == '/') settings_.server_url.pop_back();
  // An unusable run directory is logged and does not stop construction. The stale sweep is skipped
  // then, so it works only in a directory that passed this check.
  if (Result<void> made = OwnerOnlyDirectory::EnsureExclusive(settings_.run_root); !made) {
    logger_.Log(kLogRunRootUnusable, settings_.run_root, made.error().message);
    return;
  }
  // Runs in the constructor, so leftovers are dealt with before this runner can prepare a run in
  // the same directory.
  for (const std::string& message : EvidenceRunContext::SweepStale(settings_.run_root, parts_.clock).messages) {
    logger_.Log(kLogSweepMessage, message);
  }
}

// Makes a fresh observer for one step of a run. The two V2 question paths pass true for
// `quiet_questions`; the other steps pass false.
std::unique_ptr<DaemonEvalObserver> EvalRunner::Relay(const std::string& run_id, const std::string& session_id,
                                                      bool quiet_questions) const {
  return std::make_unique<DaemonEvalObserver>(executor_, parts_.hub, run_id, session_id, logger_, parts_.redactor,
                                              quiet_questions);
}

// The failure decides whether there is a text at all; a cause without a failure is ignored. The
// cause is redacted before it goes into the reply: a cause "no output" that the redactor leaves
// alone reads "judge did not produce a verdict: no output", and an empty one leaves the bare
// sentence.
std::optional<std::string> EvalRunner::NoVerdictText(const std::optional<EvalQuestionFailure>& failure,
                                                     const std::optional<std::string>& cause) const {
  if (!failure) return std::nullopt;
  if (!cause || cause->empty()) return std::string(kNoVerdict);
  return std::string(kNoVerdict) + ": " + parts_.redactor.Redact(*cause);
}

// Server URL and profile come from the daemon's settings, the rest from the command. Both routes
// are given this same request.
EvalPrepareRequest EvalRunner::PrepareRequest(const PrepareEvalCommand& command) const {
  return EvalPrepareRequest{.server_url = settings_.server_url,
                            .profile = settings_.profile,
                            .session_id = command.session_id,
                            .questions = command.questions,
                            .model = command.model,
                            .eval_run_id = command.eval_run_id,
                            .chain = command.chain,
                            .threshold_bytes = command.threshold_bytes};
}

// The one step that can be turned away: TryAdmit may give nothing, while questions and finalizes
// use Track, which has no refusal. The admission is held until the inner part has stored its
// result in the cache, and only then released.
asio::awaitable<PrepareResult> EvalRunner::PrepareAsync(PrepareEvalCommand command) {
  std::optional<AdmissionFence::Admission> admission = parts_.admission.TryAdmit();
  if (!admission) co_return PrepareFailed(PrepareEvalFailure::kRenaming);
  PrepareResult result = co_await PrepareAdmittedAsync(std::move(command));
  admission->Release();
  co_return result;
}

asio::awaitable<PrepareResult> EvalRunner::PrepareAdmittedAsync(PrepareEvalCommand command) {
  // One budget spans the catalog load and the evidence prepare, so time spent on the first is gone
  // for the second. Its token also fires on the daemon's stop.
  TimeLimit budget = co_await TimeLimit::Start(parts_.clock, kPrepareBudget, stopping_);
  const CancelToken linked = budget.Token();
  // The stop wins over the budget: when both have happened, the step is not reported as over
  // budget. The lambda captures by reference and so reads the state at the time of each call.
  auto over_budget = [&] { return budget.Expired() && !stopping_.IsCancelled(); };
  const HttpClient client = parts_.http.ForBackground();
  std::unique_ptr<DaemonEvalObserver> relay = Relay(command.eval_run_id, command.session_id, false);

  Result<EvalCatalogDto> catalog =
      co_await EvalCatalogClient::FetchAsync(settings_.server_url, client, *relay, parts_.clock, linked);
  if (!catalog) {
    // A cancelled load is either the budget or the stop, and the two answer differently; any other
    // failure gets the fixed catalog reply. The route is not known yet, so a run that would have
    // gone the legacy way can also get the evidence budget failure here.
    if (catalog.error().IsCancelled() && over_budget())
      co_return PrepareFailed(PrepareEvalFailure::kEvidenceBudgetExceeded);
    if (catalog.error().IsCancelled()) {
      logger_.Log(kLogPrepareFailed, command.eval_run_id, FailureText(catalog.error()));
      co_return PrepareResult{.success = false, .error = FailureText(catalog.error())};
    }
    co_return PrepareFailed(PrepareEvalFailure::kCatalogLoadFailed);
  }
  const EvalPrepareRequest request = PrepareRequest(command);

  // Decided only now because the choice reads the loaded catalog as well as the command.
  if (!UsesEvidenceRoute(*catalog, command)) {
    // The prepare budget does not bound the legacy prepare.
    Result<std::optional<EvalService::EvalContext>> context = co_await parts_.legacy.PrepareAsync(
        client, parts_.harnesses, request, *catalog, parts_.repo_context, *relay, parts_.clock, stopping_);
    if (!context) {
      logger_.Log(kLogPrepareFailed, command.eval_run_id, FailureText(context.error()));
      co_return PrepareResult{.success = false, .error = FailureText(context.error())};
    }
    // Two layers: the Result above carries an error, while an empty optional inside it means the
    // context could not be loaded and has no error text to pass on.
    if (!*context) co_return PrepareFailed(PrepareEvalFailure::kContextLoadFailed);
    auto stored = std::make_shared<const EvalService::EvalContext>(std::move(**context));
    // The trace size is counted in UTF-16 units, not bytes: an emoji that takes four bytes in
    // UTF-8 counts as 2.
    PrepareResult prepared =
        LegacyPrepared(stored->context_result, static_cast<int32_t>(Utf16Length(stored->trace_json)));
    // No client is passed, since a legacy entry has no scope to release. An earlier context of the
    // same run is replaced, which cancels questions still running on it.
    parts_.cache.Put(command.eval_run_id, stored);
    co_return prepared;
  }

  Result<std::unique_ptr<EvidenceRunSetup>> setup =
      co_await parts_.evidence.PrepareEvidenceAsync(client, parts_.harnesses, request, *catalog, settings_.run_root,
                                                    parts_.repo_context, *relay, parts_.clock, linked);
  if (!setup) {
    // Same split as for the catalog: over budget gets its own reply, while a stop or a real error
    // is logged and answered with its text.
    if (setup.error().IsCancelled() && over_budget())
      co_return PrepareFailed(PrepareEvalFailure::kEvidenceBudgetExceeded);
    logger_.Log(kLogPrepareFailed, command.eval_run_id, FailureText(setup.error()));
    co_return PrepareResult{.success = false, .error = FailureText(setup.error())};
  }
  if (!*setup) co_return PrepareFailed(PrepareEvalFailure::kEvidenceScopeFailed);
  // The prepare can succeed just as the budget runs out, without ever seeing the cancellation. The
  // setup is not in the cache yet, so it has to be given back here; nothing else would do it.
  if (over_budget()) {
    relay->OnFailed(kPrepareBudgetText);
    co_await parts_.evidence.DisposeSetupAsync(std::move(*setup), *relay);
    co_return PrepareFailed(PrepareEvalFailure::kEvidenceBudgetExceeded);
  }
  std::shared_ptr<EvidenceRunSetup> held(std::move(*setup));
  // The answer is built before Put. Once stored, the run can be cancelled or replaced from another
  // thread and the setup given back, and no lease is held here to prevent that.
  PrepareResult prepared = EvidencePreparedFrom(*held);
  // The client goes along because the scope uses it until the setup has been given back.
  parts_.cache.Put(command.eval_run_id, held, client);
  co_return prepared;
}

asio::awaitable<QuestionResult> EvalRunner::RunQuestionAsync(RunQuestionCommand command) {
  // A local of this coroutine, so it lasts until the inner one has finished. That is why the inner
  // awaitable is awaited here and not simply returned.
  AdmissionFence::Admission tracked = parts_.admission.Track();
  co_return co_await RunQuestionTrackedAsync(std::move(command));
}

asio::awaitable<QuestionResult> EvalRunner::RunQuestionTrackedAsync(RunQuestionCommand command) {
  // `run` shares ownership of the context, so the reference and the question pointer taken from it
  // stay valid even if the entry is retired during the await. Retiring ends the work through
  // `run->cancelled`, not by taking the context away.
  const std::optional<EvalContextCache::LegacyRun> run = parts_.cache.GetLegacyRun(command.eval_run_id);
  if (!run) co_return RunQuestionFailed(RunQuestionFailure::kContextNotCached);
  const EvalService::EvalContext& context = *run->context;
  const HttpClient client = parts_.http.ForBackground();
  std::unique_ptr<DaemonEvalObserver> relay = Relay(command.eval_run_id, context.session_id, false);
  // Only the id is used from the command's question; what is asked comes from the run's reconciled
  // list.
  const EvalQuestionDto* question = FindQuestion(context.questions, command.question.id);
  if (!question) co_return QuestionNotInReconciledCatalog(command.question.id);
  const EitherCancel ended(stopping_, run->cancelled);
  Result<EvalLegacyQuestionOutcome> outcome =
      co_await parts_.legacy.RunQuestionAsync(context, client, settings_.server_url, *question, context.model,
                                              command.index, command.total, *relay, parts_.clock, ended.source.Token());
  if (!outcome) {
    if (EndedWithItsRun(outcome.error(), stopping_, run->cancelled)) {
      co_return QuestionResult{.success = false, .error = std::string(kCancelledOrReplaced)};
    }
    logger_.Log(kLogRunQuestionFailed, command.eval_run_id, command.question.id, FailureText(outcome.error()));
    co_return QuestionResult{.success = false, .error = FailureText(outcome.error())};
  }
  // This reply carries the failure's code alone. The cause and token usage of the same outcome are
  // returned by the V2 command.
  co_return QuestionAnswered(outcome->assessment,
                             outcome->failure ? std::optional<std::string>(outcome->failure->code) : std::nullopt);
}

asio::awaitable<QuestionResultV2> EvalRunner::RunQuestionV2Async(RunQuestionCommand command) {
  AdmissionFence::Admission tracked = parts_.admission.Track();
  co_return co_await RunQuestionV2TrackedAsync(std::move(command));
}

asio::awaitable<QuestionResultV2> EvalRunner::RunQuestionV2TrackedAsync(RunQuestionCommand command) {
  // The lease keeps the setup from being given back or expiring while the question runs. None is
  // given for a legacy run or an unknown one, and those go on to the lookup below.
  if (std::optional<EvalContextCache::EvidenceRunLease> lease = parts_.cache.LeaseEvidence(command.eval_run_id)) {
    QuestionResultV2 result = co_await RunEvidenceQuestionAsync(*lease, command);
    // Ended before the reply goes out, so a setup retired meanwhile can be given back from here
    // on.
    lease->Dispose();
    co_return result;
  }
  const std::optional<EvalContextCache::LegacyRun> run = parts_.cache.GetLegacyRun(command.eval_run_id);
  // Also the answer when the evidence entry was retired before the lease was asked for, since the
  // legacy lookup gives none for it.
  if (!run) co_return QuestionFailure(command.question, "chat_error", std::string(kContextNotCached));
  const EvalService::EvalContext& context = *run->context;
  const HttpClient client = parts_.http.ForBackground();
  std::unique_ptr<DaemonEvalObserver> relay = Relay(command.eval_run_id, context.session_id, true);
  const EvalQuestionDto* question = FindQuestion(context.questions, command.question.id);
  if (!question) co_return QuestionFailure(command.question, "chat_error", NotFoundText(command.question.id));
  const EitherCancel ended(stopping_, run->cancelled);
  // No time limit is set here, unlike for an evidence question; only the stop or the run's
  // cancellation ends it from outside.
  Result<EvalLegacyQuestionOutcome> outcome =
      co_await parts_.legacy.RunQuestionAsync(context, client, settings_.server_url, *question, context.model,
                                              command.index, command.total, *relay, parts_.clock, ended.source.Token());
  if (!outcome) {
    if (EndedWithItsRun(outcome.error(), stopping_, run->cancelled)) {
      co_return QuestionFailure(command.question, "chat_error", std::string(kCancelledOrReplaced));
    }
    logger_.Log(kLogRunQuestionV2Failed, command.eval_run_id, command.question.id, FailureText(outcome.error()));
    co_return QuestionFailure(command.question, "chat_error", FailureText(outcome.error()));
  }
  // An outcome with a failure is still a successful Result: the judge ran without a verdict, and
  // the tokens it used are reported.
  co_return QuestionResultV2{.assessment = std::move(outcome->assessment),
                             .failure = outcome->failure,
                             .error = NoVerdictText(outcome->failure, outcome->cause),
                             .input_tokens = outcome->usage.input_tokens,
                             .output_tokens = outcome->usage.output_tokens,
                             .run_failure = std::nullopt};
}

asio::awaitable<QuestionResultV2> EvalRunner::RunEvidenceQuestionAsync(EvalContextCache::EvidenceRunLease& lease,
                                                                       const RunQuestionCommand& command) {
  // Valid only while the caller's lease lasts, as is the question pointer found in it.
  EvidenceRunSetup& setup = lease.Setup();
  const EvalQuestionDto* question = FindQuestion(setup.questions, command.question.id);
  if (!question) co_return QuestionFailure(command.question, "chat_error", NotFoundText(command.question.id));
  std::unique_ptr<DaemonEvalObserver> relay = Relay(command.eval_run_id, setup.session_id, true);
  const EitherCancel ended(stopping_, lease.Cancelled());
  // The budget is stacked on the combined token, so the token handed to the service fires on three
  // causes: time over, daemon stop, or the run's cancellation. The error says only "cancelled",
  // and the branches below work out which it was.
  TimeLimit budget = co_await TimeLimit::Start(parts_.clock, kQuestionBudget, ended.source.Token());
  Result<EvidenceQuestionOutcome> outcome = co_await parts_.evidence.RunEvidenceQuestionAsync(
      setup, settings_.server_url, CatalogQuestionOf(*question), setup.model, command.index, command.total, *relay,
      parts_.clock, budget.Token());
  if (!outcome) {
    if (outcome.error().IsCancelled() && !stopping_.IsCancelled()) {
      // Time over is tested first, so a question that ran out of time on a run that was also
      // cancelled answers judge_timeout. A stop skips both tests and is logged with the error's
      // own text.
      if (budget.Expired())
        co_return QuestionFailure(command.question, "judge_timeout", std::string(kQuestionBudgetText));
      if (lease.Cancelled().IsCancelled()) {
        co_return QuestionFailure(command.question, "chat_error", std::string(kCancelledOrReplaced));
      }
    }
    logger_.Log(kLogRunQuestionV2Failed, command.eval_run_id, command.question.id, FailureText(outcome.error()));
    co_return QuestionFailure(command.question, "chat_error", FailureText(outcome.error()));
  }
  if (outcome->scope_moved) {
    // Removes the entry only if it still holds this setup, so a newer prepare of the run is left
    // alone. It also cancels other questions of the run; the setup itself is given back only after
    // the leases on it have ended, this one included.
    parts_.cache.Remove(command.eval_run_id, EvalContextCache::Context(lease.Shared()));
    // Told as a failure of the run, not of the question: `failure` stays empty and `run_failure`
    // is set.
    co_return QuestionResultV2{.assessment = std::nullopt,
                               .failure = std::nullopt,
                               .error = "evidence scope moved",
                               .input_tokens = 0,
                               .output_tokens = 0,
                               .run_failure = "scope_moved"};
  }
  const EvalUsage usage = outcome->usage.value_or(EvalUsage{});
  co_return QuestionResultV2{.assessment = std::move(outcome->assessment),
                             .failure = outcome->failure,
                             .error = NoVerdictText(outcome->failure, outcome->cause),
                             .input_tokens = usage.input_tokens,
                             .output_tokens = usage.output_tokens,
                             .run_failure = std::nullopt};
}

asio::awaitable<FinalizeResult> EvalRunner::FinalizeAsync(FinalizeEvalCommand command) {
  AdmissionFence::Admission tracked = parts_.admission.Track();
  co_return co_await FinalizeTrackedAsync(std::move(command));
}

asio::awaitable<FinalizeResult> EvalRunner::FinalizeTrackedAsync(FinalizeEvalCommand command) {
  // A shared pointer, so the context outlives the Remove below. An evidence run gives none here
  // and is answered as not cached.
  const EvalContextCache::Legacy context = parts_.cache.Get(command.eval_run_id);
  if (!context) co_return FinalizeFailed(FinalizeEvalFailure::kContextNotCached);
  const HttpClient client = parts_.http.ForBackground();
  std::unique_ptr<DaemonEvalObserver> relay = Relay(command.eval_run_id, context->session_id, false);
  // Only the daemon's stop can cancel this; a cancel or replacement of the run does not. The model
  // comes from the command, whereas questions use the context's.
  Result<std::optional<SessionEvalCompletedPayloadV4>> aggregate =
      co_await parts_.legacy.FinalizeAsync(*context, client, settings_.server_url, std::move(command.verdicts),
                                           command.model, *relay, parts_.clock, stopping_);
  // Done before the result is looked at, so a failed finalize also ends the run and another try
  // needs a new prepare. Naming the context spares an entry that a newer prepare stored during the
  // await.
  parts_.cache.Remove(command.eval_run_id, EvalContextCache::Context(context));
  if (!aggregate) {
    logger_.Log(kLogFinalizeFailed, command.eval_run_id, FailureText(aggregate.error()));
    co_return FinalizeError(FailureText(aggregate.error()));
  }
  co_return *aggregate ? FinalizeSucceeded() : FinalizeFailed(FinalizeEvalFailure::kFinalizeFailed);
}

asio::awaitable<FinalizeResult> EvalRunner::FinalizeV2Async(FinalizeEvalV2Command command) {
  AdmissionFence::Admission tracked = parts_.admission.Track();
  co_return co_await FinalizeV2TrackedAsync(std::move(command));
}

asio::awaitable<FinalizeResult> EvalRunner::FinalizeV2TrackedAsync(FinalizeEvalV2Command command) {
  // Same order as for V2 questions: an evidence lease if there is one, held over the whole
  // finalize, otherwise the legacy context.
  if (std::optional<EvalContextCache::EvidenceRunLease> lease = parts_.cache.LeaseEvidence(command.eval_run_id)) {
    FinalizeResult result = co_await FinalizeEvidenceAsync(*lease, command);
    lease->Dispose();
    co_return result;
  }
  const EvalContextCache::Legacy context = parts_.cache.Get(command.eval_run_id);
  if (!context) co_return FinalizeFailed(FinalizeEvalFailure::kContextNotCached);
  const HttpClient client = parts_.http.ForBackground();
  std::unique_ptr<DaemonEvalObserver> relay = Relay(command.eval_run_id, context->session_id, false);
  // Assessments and failures can be moved out of the command because the evidence branch, which
  // reads them by reference, has already returned.
  Result<std::optional<SessionEvalCompletedPayloadV4>> payload = co_await parts_.legacy.FinalizeV2Async(
      *context, client, settings_.server_url, std::move(command.assessments), std::move(command.failures),
      command.model, *relay, parts_.clock, stopping_);
  parts_.cache.Remove(command.eval_run_id, EvalContextCache::Context(context));
  if (!payload) {
    logger_.Log(kLogFinalizeV2Failed, command.eval_run_id, FailureText(payload.error()));
    co_return FinalizeError(FailureText(payload.error()));
  }
  co_return FinalizedV2(*payload);
}

asio::awaitable<FinalizeResult> EvalRunner::FinalizeEvidenceAsync(EvalContextCache::EvidenceRunLease& lease,
                                                                  const FinalizeEvalV2Command& command) {
  EvidenceRunSetup& setup = lease.Setup();
  const HttpClient client = parts_.http.ForBackground();
  std::unique_ptr<DaemonEvalObserver> relay = Relay(command.eval_run_id, setup.session_id, false);
  const EitherCancel ended(stopping_, lease.Cancelled());
  // Unlike the legacy finalizes, this one has a time limit and ends when the run is cancelled or
  // replaced.
  TimeLimit budget = co_await TimeLimit::Start(parts_.clock, kFinalizeBudget, ended.source.Token());
  Result<std::optional<SessionEvalCompletedPayloadV4>> payload = co_await parts_.evidence.FinalizeEvidenceAsync(
      setup, client, settings_.server_url, command.assessments, command.failures, command.model, *relay, parts_.clock,
      budget.Token());
  // The run is over whatever the result. The setup stays usable until the caller ends the lease,
  // and is given back only then.
  parts_.cache.Remove(command.eval_run_id, EvalContextCache::Context(lease.Shared()));
  if (!payload) {
    if (payload.error().IsCancelled() && !stopping_.IsCancelled()) {
      // The budget must be tested before the lease: the Remove above has already fired the lease's
      // cancellation, so the other order would report a timeout as a cancelled run.
      if (budget.Expired()) co_return FinalizeError(std::string(kFinalizeBudgetText));
      if (lease.Cancelled().IsCancelled()) co_return FinalizeError(std::string(kCancelledOrReplaced));
    }
    logger_.Log(kLogFinalizeV2Failed, command.eval_run_id, FailureText(payload.error()));
    co_return FinalizeError(FailureText(payload.error()));
  }
  co_return FinalizedV2(*payload);
}

asio::awaitable<void> EvalRunner::CancelAsync(CancelEvalCommand command) {
  // Names no context, so whatever the run holds is dropped, legacy or evidence. Work in progress
  // is only signalled here, not waited for.
  parts_.cache.Remove(command.eval_run_id);
  logger_.Log(kLogCancelled, command.eval_run_id);
  // Makes this a coroutine although it awaits nothing. An awaitable starts lazily, so the removal
  // happens when the caller awaits it, not at the call.
  co_return;
}

}  // namespace drav
