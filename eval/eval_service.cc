/*
 * Judges a session's questions one at a time with the Claude command line and posts the combined
 * result to the server. Preparing comes first: it fetches the trace, adds the repository block and
 * settles whether the trace is small enough to embed. The context it yields is then passed to each
 * question's run and to one of the two finalizes, which share the retrospective step but post
 * different payload versions. A question takes the text route, with the trace in its prompt, or
 * the tools route, where the judge reads through an MCP server. Failures the run can live with go
 * to the observer and into the returned value, while cancellation travels as an error.
 */
#include "eval/eval_service.h"

#include <charconv>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/embedded_resources.h"
#include "core/base/utf16_length.h"
#include "core/fs/secure_random.h"
#include "core/harness/claude/claude_cli_runner.h"
#include "core/http/retry.h"
#include "core/http/url.h"
#include "core/json/writer.h"
#include "eval/eval_judge_facts.h"
#include "eval/eval_question_prompts.h"
#include "eval/eval_result_posts.h"
#include "eval/eval_verdicts.h"
#include "eval/eval_vocabularies.h"
#include "eval/evidence_question_steps.h"
#include "eval/judge_setup.h"
#include "eval/judge_tools_command.h"
#include "eval/repo_eval_context_source.h"

namespace drav {
namespace {

// An integer as the setting may write it: white space around it and an
// optional sign.
std::optional<int32_t> BudgetSettingValue(std::string_view text) {
  text = TrimAscii(text);
  // std::from_chars takes a leading "-" but not a "+", so the plus is dropped by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing text: "50k" would otherwise read as 50. A number too large for
  // 32 bits sets the error and is refused too.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The schema's parts: a property of one type, and of a type or null, each
// left open for its constraints; a short list of strings, closed.
void BeginTypedProperty(json::Writer& w, std::string_view name, std::string_view type) {
  // The object stays open on return, so a caller with no constraints to add must still call
  // EndObject.
  w.Name(name);
  w.BeginObject();
  w.Name("type");
  w.String(type);
}

void BeginNullableProperty(json::Writer& w, std::string_view name, std::string_view type) {
  w.Name(name);
  w.BeginObject();
  w.Name("type");
  w.BeginArray();
  w.String(type);
  w.String("null");
  w.EndArray();
}

void WriteStringListProperty(json::Writer& w, std::string_view name) {
  // Opens the property through the shared helper and closes it itself at the end, so callers must
  // not add an EndObject of their own.
  BeginTypedProperty(w, name, "array");
  w.Name("items");
  w.BeginObject();
  w.Name("type");
  w.String("string");
  w.EndObject();
  w.Name("maxItems");
  w.Int64(16);
  w.EndObject();
}

// The verdict's own fields, from its category to its recommendation.
void WriteVerdictProperties(json::Writer& w) {
  BeginTypedProperty(w, "category", "string");
  w.EndObject();
  BeginTypedProperty(w, "question_id", "string");
  w.EndObject();
  BeginTypedProperty(w, "outcome", "string");
  w.Name("enum");
  w.BeginArray();
  for (std::string_view outcome : kEvalOutcomeWords) w.String(outcome);
  w.EndArray();
  w.EndObject();
  // "minimum" and "maximum" bind numbers only under JSON Schema, so a null score passes beside the
  // range 1 to 5.
  BeginNullableProperty(w, "score", "integer");
  w.Name("minimum");
  w.Int64(1);
  w.Name("maximum");
  w.Int64(5);
  w.EndObject();
  BeginNullableProperty(w, "verdict", "string");
  w.Name("enum");
  w.BeginArray();
  w.String("pass");
  w.String("warn");
  w.String("fail");
  // Null has to stand in the enum as well as in the type list: a value must satisfy both keywords,
  // so without this line a null verdict would be refused.
  w.Null();
  w.EndArray();
  w.EndObject();
  BeginTypedProperty(w, "finding", "string");
  // An empty finding is refused, while evidence and recommendation may be null.
  w.Name("minLength");
  w.Int64(1);
  w.EndObject();
  BeginNullableProperty(w, "evidence", "string");
  w.EndObject();
  BeginNullableProperty(w, "recommendation", "string");
  w.EndObject();
}

// The fact the judge asks to keep: a string, an object naming the vendors
// and session kinds it applies to, or null.
void WriteRetainFactProperty(json::Writer& w) {
  w.Name("retain_fact");
  w.BeginObject();
  w.Name("type");
  w.BeginArray();
  w.String("string");
  w.String("object");
  w.String("null");
  w.EndArray();
  // "properties", "required" and "additionalProperties" constrain objects only, so the plain
  // string and null forms pass untouched. An object must carry "fact"; the two lists may be left
  // out.
  w.Name("properties");
  w.BeginObject();
  BeginTypedProperty(w, "fact", "string");
  w.EndObject();
  WriteStringListProperty(w, "applies_to_vendors");
  WriteStringListProperty(w, "applies_to_session_kinds");
  w.EndObject();
  w.Name("required");
  w.BeginArray();
  w.String("fact");
  w.EndArray();
  w.Name("additionalProperties");
  w.Bool(false);
  w.EndObject();
}

std::string BuildLegacyVerdictSchema() {
  json::Writer w(json::ContextOptions());
  w.BeginObject();
  w.Name("type");
  w.String("object");
  w.Name("properties");
  w.BeginObject();
  WriteVerdictProperties(w);
  WriteRetainFactProperty(w);
  w.EndObject();  // properties
  w.Name("required");
  w.BeginArray();
  // Names each property written above, the nullable ones included, so the judge must write null
  // instead of leaving a field out. A property added to the schema needs its name here too if it
  // is to be mandatory.
  for (std::string_view name : {"category", "question_id", "outcome", "score", "verdict", "finding", "evidence",
                                "recommendation", "retain_fact"}) {
    w.String(name);
  }
  w.EndArray();
  w.Name("additionalProperties");
  w.Bool(false);
  w.EndObject();
  return std::string(w.text());
}

// A count with "," between groups of three digits.
std::string WithThousands(int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three. For 1234567 that
    // is before index 1 (six left) and index 4 (three left), giving "1,234,567"; the i > 0 test
    // keeps 123456 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return value < 0 ? "-" + grouped : grouped;
}

constexpr size_t kJudgeLogLineChars = 300;
constexpr size_t kVerdictRawAnswerChars = 500;

// Joins the failure code and the judge's log lines into one line for the observer. Code
// "judge_timeout" with log lines "a" and "b" gives "claude judge_timeout; a | b"; with an empty
// log only "claude judge_timeout" remains. Each log line is cut separately, so a long one does not
// crowd out the rest.
std::string JudgeFailureReason(std::string_view code, const std::vector<std::string>& log) {
  std::string reason = "claude " + std::string(code);
  for (size_t i = 0; i < log.size(); ++i) {
    reason += i == 0 ? "; " : " | ";
    reason += EvalVerdicts::Truncate(log[i], kJudgeLogLineChars);
  }
  return reason;
}

}  // namespace

// The retrospective keeps references to the same judge and tools command, so both must live as
// long as the service.
EvalService::EvalService(const ClaudeCliRunner& judge, const IEnvironmentLookup& environment,
                         const JudgeToolsCommand& tools_command)
    : judge_(judge), environment_(environment), tools_command_(tools_command), retrospective_(judge, tools_command) {}

// Maps the runner's failure to the code stored with a failed question. Spend, sign-in and process
// failures share "chat_error". The switch has no default label, so a compiler can warn about an
// unhandled enumerator, which would meanwhile also end in "chat_error".
std::string_view EvalService::LegacyFailureCode(ClaudeCliFailure failure) {
  switch (failure) {
    case ClaudeCliFailure::kTimeout:
      return "judge_timeout";
    case ClaudeCliFailure::kOutputUnparseable:
      return "verdict_parse_failed";
    case ClaudeCliFailure::kProcessFailure:
    case ClaudeCliFailure::kSpendBudget:
    case ClaudeCliFailure::kNotSignedIn:
      break;
  }
  return "chat_error";
}

std::optional<EvalEvidenceCoverage> EvalService::CoverageForTextPath(const EvalContext& context,
                                                                     const EvalQuestionDto& question) {
  const EvalContextCompactionSummary& compaction = context.compaction;
  // Answers none when the judge did not work from the embedded trace, or when the losses cannot be
  // put as plain counts: plan discovery was degraded or whole streams were skipped. The first two
  // tests must stay in step with the route choice in RunQuestionAsync.
  if (question.needs_tools || context.force_tools || compaction.plan_discovery_degraded ||
      compaction.skipped_streams >= 1) {
    return std::nullopt;
  }
  EvalEvidenceCoverage coverage{.policy_version = "coverage-v1"};
  const std::pair<int32_t, std::string_view> counts[] = {
      {compaction.tool_results_truncated, "tool_result_truncated"},
      {compaction.plan_artifacts_truncated, "plan_artifact_truncated"},
      {compaction.plan_artifacts_unavailable, "plan_artifact_unavailable"},
      {compaction.plan_artifacts_dropped, "plan_artifact_dropped"},
  };
  for (const auto& [count, kind] : counts) {
    // Zero counts are left out, so three truncated tool results and nothing else give a single
    // omission, "tool_result_truncated" with count 3.
    if (count >= 1) coverage.omissions->push_back({.kind = std::string(kind), .count = count});
  }
  return coverage;
}

// The session id must arrive percent-encoded, since it is pasted into the path as it is. The
// separator before the threshold depends on the chain flag: with both set the query is
// "?chain=true&threshold=4096", with the threshold alone "?threshold=4096".
std::string EvalService::EvalContextUrl(std::string_view server_url, std::string_view encoded_session_id, bool chain,
                                        std::optional<int64_t> threshold) {
  std::string url = std::string(server_url) + "/api/sessions/" + std::string(encoded_session_id) + "/eval-context";
  if (chain) url += "?chain=true";
  if (threshold) url += (chain ? "&threshold=" : "?threshold=") + std::to_string(*threshold);
  return url;
}

namespace {

// Whether the trace with the repository block, at four characters a token,
// is over the judge's budget; the observer hears when it is.
bool OverTraceBudget(int64_t trace_chars, std::string_view repo_block, int32_t budget, IEvalObserver& observer) {
  // Both lengths are in UTF-16 units and are summed before the division. A trace of 400,000 with a
  // block of 40,000 gives 110,000 tokens; an estimate equal to the budget already counts as over.
  // The message below quotes the trace's share alone.
  const int64_t estimate = (trace_chars + static_cast<int64_t>(Utf16Length(repo_block))) / 4;
  const bool force_tools = estimate >= budget;
  if (force_tools) {
    observer.OnInfo("trace ~" + WithThousands(trace_chars / 4) + " est. tokens exceeds budget (" +
                    WithThousands(budget) +
                    ") \u2014 routing all questions through the tools path (no embedded trace)");
  }
  return force_tools;
}

}  // namespace

boost::asio::awaitable<Result<std::optional<EvalService::EvalContext>>> EvalService::PrepareAsync(
    const HttpClient& client, const HarnessRegistry& harnesses, const EvalPrepareRequest& request,
    const EvalCatalogDto& catalog, const RepoEvalContextSource& repo_context, IEvalObserver& observer,
    const Clock& clock, CancelToken cancel) {
  using Prepared = std::optional<EvalContext>;
  // A caller's run id is kept, so its own records match; an empty one gets a fresh GUID.
  std::string eval_run_id = request.eval_run_id.empty() ? RandomGuid().ToString() : request.eval_run_id;
  std::string encoded_session_id = PercentEncode(request.session_id);
  std::string url = EvalContextUrl(request.server_url, encoded_session_id, request.chain, request.threshold_bytes);
  Result<HttpResponse> response = co_await GetWithRetryAsync(client, std::move(url), clock, std::nullopt, cancel);
  if (!response) {
    // Cancellation is tested first, on the token and on the error, so that a cancelled fetch is
    // not announced as an unreachable server.
    if (cancel.IsCancelled() || response.error().IsCancelled()) co_return Error::Cancelled();
    observer.OnFailed("server unreachable: " + response.error().message);
    co_return Prepared();
  }
  Result<EvalContextResult> context_result = CheckEvalContext(response->status, response->body);
  if (!context_result) {
    observer.OnFailed(context_result.error().message);
    co_return Prepared();
  }
  // Measures the whole response body, not just the parsed trace, because the body is what goes
  // into the prompt. It has to be read before the body is moved into the context below.
  const int64_t trace_chars = static_cast<int64_t>(Utf16Length(response->body));
  const EvalContextCompactionSummary& compaction = context_result->compaction;
  // The start is announced only once the context has been accepted. The total is the number of
  // questions requested; they are matched to the catalog further down.
  observer.OnStarted(eval_run_id, request.model, static_cast<int32_t>(request.questions.size()));
  observer.OnContextFetched(static_cast<int32_t>(context_result->trace.size()), trace_chars,
                            compaction.tool_results_total, compaction.tool_results_truncated, compaction.bytes_saved);

  Result<std::string> repo_block =
      co_await repo_context.ForSessionAsync(client, request.server_url, request.session_id, observer, cancel);
  if (!repo_block) co_return repo_block.error();

  const bool force_tools = OverTraceBudget(trace_chars, *repo_block, TraceTokenBudget(environment_), observer);

  Result<std::vector<EvalQuestionDto>> questions = ReconcileQuestions(catalog, request.questions);
  if (!questions) {
    observer.OnFailed(questions.error().message);
    co_return Prepared();
  }
  Result<std::string> tools_template = EmbeddedResources::Load(kEvalToolsPromptResource);
  if (!tools_template) co_return tools_template.error();

  // Braced initializers run in order, which matters here: the session id is read from the context
  // result before that result is moved away.
  EvalContext context{.eval_run_id = std::move(eval_run_id),
                      .encoded_session_id = std::move(encoded_session_id),
                      .session_id = context_result->session_id,
                      .trace_json = std::move(response->body),
                      .context_result = std::move(*context_result),
                      .compaction = {},
                      .tools_prompt_template = std::move(*tools_template),
                      .retrospective_prompt = catalog.retrospective_prompt,
                      .retrospective_prompt_version = catalog.retrospective_prompt_version,
                      .questions = std::move(*questions),
                      .model = request.model,
                      .force_tools = force_tools,
                      .profile = request.profile,
                      .harnesses = harnesses,
                      .repo_context = std::move(*repo_block)};
  // Taken from the result's new home, because the earlier `compaction` reference points into an
  // object that has been moved from.
  context.compaction = context.context_result.compaction;
  co_return Prepared(std::move(context));
}

namespace {

// The judge's request for a question: with the tools, through the MCP server
// `tools_command` starts, where the question needs them; else with the trace
// in its prompt.
ClaudeCliRequest JudgeRequestFor(const EvalService::EvalContext& context, const EvalQuestionDto& question,
                                 const std::string& model, const std::optional<std::string>& tools_command,
                                 const std::string& server_url) {
  ClaudeCliRequest request;
  // A pointer into the context, so the context must outlive the judge's run.
  request.profile = &context.profile;
  request.model = JudgeSetup::JudgeModelFor(model);
  request.json_schema = EvalService::LegacyVerdictSchema();
  if (tools_command) {
    // The prompt is reworded on a copy; the caller's question stays as it was for reading the
    // verdict afterwards.
    EvalQuestionDto asked = question;
    asked.prompt = QuestionTextForToolJudge(question);
    request.prompt = context.repo_context + EvalQuestionPrompts::BuildToolsQuestionPrompt(
                                                context.tools_prompt_template, context.session_id, context.eval_run_id,
                                                asked, "", context.context_result.tasks);
    request.timeout = EvalService::kToolsJudgeTimeout;
    request.max_turns = EvalService::kToolsJudgeTurns;
    request.mcp_config_json = JudgeSetup::BuildJudgeMcpConfig(*tools_command, context.session_id, server_url);
    request.allowed_tools.emplace(std::begin(JudgeSetup::kLegacyJudgeTools), std::end(JudgeSetup::kLegacyJudgeTools));
    request.max_budget_usd = EvalService::kToolsJudgeSpendLimitUsd;
  } else {
    // No MCP configuration, tool list or spend limit is set on this branch: the judge has only
    // what the prompt holds. The repository block leads the prompt on both routes.
    request.prompt = context.repo_context +
                     EvalQuestionPrompts::BuildTextQuestionPrompt(question, context.session_id, context.eval_run_id,
                                                                  context.trace_json, context.context_result.tasks);
    request.timeout = EvalService::kTextJudgeTimeout;
    request.max_turns = EvalService::kTextJudgeTurns;
  }
  return request;
}

// Posts the fact the judge's answer asks to retain, if it names one.
boost::asio::awaitable<Result<void>> RetainFactAsync(const EvalService::EvalContext& context, const HttpClient& client,
                                                     const std::string& server_url, const std::string& category,
                                                     const std::string& answer, IEvalObserver& observer,
                                                     const Clock& clock, CancelToken cancel) {
  std::optional<JudgeFactPayload> fact = ExtractRetainFact(answer, category, context.eval_run_id);
  // Having no fact to keep is the ordinary case and counts as success.
  if (!fact) co_return Result<void>();
  Result<JudgeFactPost> posted = co_await EvalJudgeFacts::PostJudgeFactAsync(
      client, server_url, context.encoded_session_id, *fact, observer, clock, std::move(cancel));
  if (!posted) co_return posted.error();
  // The observer hears only of a fact the server kept; other results of the post end quietly as
  // success.
  if (*posted == JudgeFactPost::kRetained) observer.OnFactRetained(category, fact->fact);
  co_return Result<void>();
}

}  // namespace

// Tools that cannot be started, a failed judge and an unreadable verdict are answered as an
// outcome holding a failure, so the caller can go on to the next question. Errors are left for
// cancellation and for calls that themselves return one. The strings and the question are taken by
// value, so the coroutine owns them across its suspensions, while the reference arguments must
// outlive it.
boost::asio::awaitable<Result<EvalLegacyQuestionOutcome>> EvalService::RunQuestionAsync(
    const EvalContext& context, const HttpClient& client, std::string server_url, EvalQuestionDto question,
    std::string model, int32_t index, int32_t total, IEvalObserver& observer, const Clock& clock, CancelToken cancel) {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  observer.OnQuestionStarted(index, total, question.category, question.id);
  std::vector<std::string> log_lines;
  // Each line goes to the observer at once and is also kept, so that a failure's reason can quote
  // the log.
  HeadlessLog log = [&log_lines, &observer](std::string_view line) {
    log_lines.emplace_back(line);
    observer.OnInfo("  " + std::string(line));
  };
  const bool tools = question.needs_tools || context.force_tools;
  const std::string_view route = tools ? kToolsRoute : kTextRoute;
  const Clock::SteadyTime started = clock.SteadyNow();
  // Tells the observer and builds the outcome in one step. The reason goes to the observer only
  // and the cause to the caller only; the token usage stays at its default.
  const auto failed = [&](std::string_view code, std::string reason, std::string cause) {
    observer.OnQuestionFailed(index, total, question.category, question.id, reason);
    return EvalLegacyQuestionOutcome{
        .failure =
            EvalQuestionFailure{.category = question.category, .question_id = question.id, .code = std::string(code)},
        .cause = std::move(cause)};
  };

  std::optional<std::string> tools_command;
  if (tools) {
    // A verdict never comes from a judge that lacked the tools its question
    // needs.
    Result<std::string> resolved = tools_command_.Resolve();
    if (!resolved) co_return failed("chat_error", resolved.error().message, resolved.error().message);
    tools_command = std::move(*resolved);
  }
  Result<ClaudeCliOutcome> run = co_await judge_.RunDetailedAsync(
      JudgeRequestFor(context, question, model, tools_command, server_url), std::nullopt, log, cancel);
  if (!run) co_return run.error();

  // A run that reports neither a failure nor a result is treated as a process failure and so gets
  // "chat_error".
  if (run->failure || !run->result) {
    const std::string_view code = LegacyFailureCode(run->failure.value_or(ClaudeCliFailure::kProcessFailure));
    co_return failed(code, JudgeFailureReason(code, log_lines), EvidenceQuestionSteps::JudgeCause(*run));
  }
  const ClaudeCliResult& result = *run->result;
  const EvalWarningSink warn = [&](std::string_view warning) {
    observer.OnInfo("  " + question.category + "/" + question.id + ": " + std::string(warning));
  };
  std::optional<EvalQuestionAssessment> assessment = EvalVerdicts::ParseVerdict(result.result, question, warn);
  if (!assessment) {
    co_return failed("verdict_parse_failed",
                     "verdict JSON could not be parsed; raw response: " +
                         EvalVerdicts::Truncate(result.result, kVerdictRawAnswerChars),
                     std::string(EvidenceQuestionSteps::kUnreadableVerdictCause));
  }
  // An estimate: one less than the turns taken, so four turns count as three tool uses, and one or
  // none as zero.
  if (tools) assessment->tools_used = result.num_turns >= 2 ? result.num_turns - 1 : 0;
  assessment->evidence_coverage =
      EvidenceQuestionSteps::ReconcileEvidenceCoverage(assessment->outcome, CoverageForTextPath(context, question));
  const EvalUsage usage = EvalUsage::FromResult(result);
  // Completion is reported before the fact is posted, so the elapsed time leaves the post out. An
  // error from the post still makes the whole call an error, although the question was announced
  // as completed.
  observer.OnQuestionCompleted(index, total, *assessment, usage, route, clock.SteadyNow() - started, true);

  Result<void> retained =
      co_await RetainFactAsync(context, client, server_url, question.category, result.result, observer, clock, cancel);
  if (!retained) co_return retained.error();
  co_return EvalLegacyQuestionOutcome{.assessment = std::move(*assessment), .usage = usage};
}

boost::asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> EvalService::FinalizeAsync(
    const EvalContext& context, const HttpClient& client, std::string server_url,
    std::vector<EvalQuestionVerdict> verdicts, std::string model, IEvalObserver& observer, const Clock& clock,
    CancelToken cancel) {
  using Finished = std::optional<SessionEvalCompletedPayloadV4>;
  const CategoryOrder order = [&context](std::string_view category) {
    return CategoryOrderFromTaxonomy(category, context.questions);
  };
  Result<SessionEvalCompletedPayloadV3> payload =
      AggregateEvaluation(verdicts, context.questions, context.eval_run_id, model, order, std::nullopt, std::nullopt);
  if (!payload) {
    observer.OnFailed(payload.error().message);
    co_return Finished();
  }
  // The retrospective reads the payload before it is part of it. An empty one does not stop the
  // post, and the prompt version is recorded either way.
  Result<std::optional<EvalRetrospectiveV2>> retrospective =
      co_await retrospective_.RunAsync(context, model, server_url, *payload, verdicts, observer, clock, cancel);
  if (!retrospective) co_return retrospective.error();
  payload->retrospective = std::move(*retrospective);
  payload->retrospective_prompt_version = context.retrospective_prompt_version;
  Result<bool> accepted = co_await EvalResultPosts::PersistAggregateV3Async(
      client, server_url, context.encoded_session_id, *payload, observer, clock, cancel);
  if (!accepted) co_return accepted.error();
  if (!*accepted) co_return Finished();
  // The server is sent the third payload version; the conversion is made afterwards, for the
  // observer and the caller.
  SessionEvalCompletedPayloadV4 shadow = EvalResultPosts::ToV4Shadow(*payload);
  observer.OnFinished(shadow);
  co_return Finished(std::move(shadow));
}

boost::asio::awaitable<Result<std::optional<SessionEvalCompletedPayloadV4>>> EvalService::FinalizeV2Async(
    const EvalContext& context, const HttpClient& client, std::string server_url,
    std::vector<EvalQuestionAssessment> assessments, std::vector<EvalQuestionFailure> failures, std::string model,
    IEvalObserver& observer, const Clock& clock, CancelToken cancel) {
  using Finished = std::optional<SessionEvalCompletedPayloadV4>;
  if (assessments.empty() && failures.empty()) {
    observer.OnFailed("all judge invocations failed");
    co_return Finished();
  }
  SessionEvalCompletedPayloadV4 payload =
      AggregateEvaluationV4(assessments, failures, context.eval_run_id, model, context.questions);
  // With failures alone there is nothing to look back on: the payload is posted through its own
  // call, with no retrospective, and that call's result is the answer.
  if (assessments.empty()) {
    co_return co_await EvalResultPosts::PersistFailureOnlyAsync(client, server_url, context.encoded_session_id, payload,
                                                                std::nullopt, observer, clock, cancel);
  }
  // Cleared ahead of both the retrospective and the post, so neither carries facts.
  payload.facts_used.clear();
  const bool any_assessed = std::any_of(assessments.begin(), assessments.end(),
                                        [](const auto& assessment) { return assessment.outcome == kAssessedOutcome; });
  // Assessments can all have an outcome other than assessed; the retrospective is then skipped but
  // the aggregate is still posted.
  if (any_assessed) {
    Result<std::optional<EvalRetrospectiveV2>> retrospective =
        co_await retrospective_.RunV4Async(context, model, server_url, payload, assessments, observer, clock, cancel);
    if (!retrospective) co_return retrospective.error();
    payload.retrospective = std::move(*retrospective);
  }
  payload.retrospective_prompt_version = context.retrospective_prompt_version;
  Result<bool> accepted = co_await EvalResultPosts::PersistAggregateV4Async(
      client, server_url, context.encoded_session_id, payload, std::nullopt, observer, clock, cancel);
  if (!accepted) co_return accepted.error();
  if (!*accepted) co_return Finished();
  observer.OnFinished(payload);
  co_return Finished(std::move(payload));
}

const std::string& EvalService::LegacyVerdictSchema() {
  // Built on the first call and kept for the rest of the program. Initialization of a local static
  // is thread-safe, so concurrent questions may share it.
  static const std::string schema = BuildLegacyVerdictSchema();
  return schema;
}

int32_t EvalService::TraceTokenBudget(const IEnvironmentLookup& environment) {
  const std::optional<std::string> text = environment.Find(kTraceTokenBudgetVariable);
  if (!text) return kDefaultTraceTokenBudget;
  const std::optional<int32_t> value = BudgetSettingValue(*text);
  // Zero and negative settings fall back to the default just as unreadable text does: " +50000 "
  // gives 50000, while "0", "-1" and "50k" give the default. A budget of zero would send each
  // question to the tools route.
  return value && *value > 0 ? *value : kDefaultTraceTokenBudget;
}

}  // namespace drav
