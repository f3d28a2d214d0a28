/*
 * Asks the judge for a closing retrospective on a legacy run and parses its answer. RunAsync and
 * RunV4Async differ in the payload and verdicts they take; both write the verdicts as JSON, build
 * the prompt and hand it to RunPromptAsync, which starts the judge with its session tools.
 * Failures there go to the observer and leave an empty answer, while cancellation is returned as
 * an error. The file also writes assessments as JSON with their obligations cut down to id and
 * status.
 */
#include "eval/eval_retrospective.h"

#include <map>
#include <utility>

#include "core/harness/claude/claude_cli_runner.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "eval/eval_verdicts.h"
#include "eval/evidence_prompt_blocks.h"
#include "eval/judge_setup.h"
#include "eval/judge_tools_command.h"

namespace drav {
namespace {

// Extra members are refused at both object levels, and a suggestion has to name its audience. The
// lists are capped at 3 strengths, 3 issues and 5 suggestions.
constexpr std::string_view kRetrospectiveSchema =
    R"({"type":"object","properties":{"overall":{"type":"string"},)"
    R"("strengths":{"type":"array","maxItems":3,"items":{"type":"string"}},)"
    R"("issues":{"type":"array","maxItems":3,"items":{"type":"string"}},)"
    R"("suggestions":{"type":"array","maxItems":5,"items":{"type":"object","properties":{"text":{"type":"string"},)"
    R"("audience":{"type":"string","enum":["agent","human"]}},"required":["text","audience"],)"
    R"("additionalProperties":false}}},"required":["overall","strengths","issues","suggestions"],)"
    R"("additionalProperties":false})";

// Limits how much of an unparseable answer is quoted in the failure message.
constexpr size_t kRetrospectiveRawAnswerChars = 500;

}  // namespace

// The string is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const std::string& LegacyRetrospective::OutputSchema() {
  static const std::string schema(kRetrospectiveSchema);
  return schema;
}

// One fact a line, with no line feed at the end. A score of 4 reads "overall-score: 4/5"; a
// missing score reads "not scored", so that it cannot be taken for a zero.
std::string LegacyRetrospective::SessionFacts(std::string_view session_id, std::string_view eval_run_id,
                                              std::string_view model, std::optional<int32_t> overall_score) {
  std::string facts = "session-id: " + std::string(session_id);
  facts += "\nrun-id: " + std::string(eval_run_id);
  facts += "\nmodel: " + std::string(model);
  facts += "\noverall-score: ";
  facts += overall_score ? std::to_string(*overall_score) + "/5" : std::string("not scored");
  return facts;
}

std::string LegacyRetrospective::BuildRetrospectivePrompt(std::string_view retrospective_template,
                                                          std::string_view session_meta, std::string_view verdicts_json,
                                                          std::string_view known_patterns,
                                                          std::string_view trace_json) {
  const std::map<std::string, std::string, std::less<>> values = {
      {"{SESSION_META}", std::string(session_meta)},
      {"{VERDICTS_JSON}", std::string(verdicts_json)},
      {"{KNOWN_PATTERNS}", std::string(known_patterns)},
      {"{TRACE_JSON}", std::string(trace_json)},
  };
  // Filled in one pass, so a placeholder name that happens to occur in the trace or the verdicts
  // stays as plain text.
  return EvidencePromptBlocks::Render(retrospective_template, values);
}

// Without obligations the list is written in one go. Otherwise the assessments are written one by
// one with their obligations unset, and the short form is spliced into the text of those that have
// some.
Result<std::string> LegacyRetrospective::RetrospectiveVerdictsJson(
    const std::vector<EvalQuestionAssessment>& assessments) {
  bool any_obligations = false;
  for (const EvalQuestionAssessment& assessment : assessments) any_obligations |= assessment.obligations.has_value();
  if (!any_obligations) return json::Write(assessments);

  json::Writer w(json::ContextOptions());
  w.BeginArray();
  for (const EvalQuestionAssessment& assessment : assessments) {
    EvalQuestionAssessment without = assessment;
    without.obligations.reset();
    Result<std::string> object = json::Write(without);
    if (!object) return object.error();
    // An empty list is treated like an absent one: nothing is spliced in.
    if (!assessment.obligations || assessment.obligations->empty()) {
      w.JsonText(*object);
      continue;
    }
    // The object's text up to its closing brace, then the short results.
    json::Writer tail(json::ContextOptions());
    tail.BeginArray();
    for (const EvalObligationResult& result : *assessment.obligations) {
      tail.BeginObject();
      tail.Name("id");
      tail.String(result.id);
      tail.Name("status");
      tail.String(result.status);
      tail.EndObject();
    }
    tail.EndArray();
    // Relies on the text ending exactly at its closing brace. For example, {"a":1} is cut to
    // {"a":1 and then gains a comma, the member and a new brace. An empty object is just two bytes
    // long and must get no comma, hence the size test.
    std::string extended = object->substr(0, object->size() - 1);
    extended += object->size() > 2 ? ",\"obligations\":" : "\"obligations\":";
    extended += tail.text();
    extended += '}';
    w.JsonText(extended);
  }
  w.EndArray();
  // The writer is checked once, after the whole array, so an error from an earlier step surfaces
  // here and no partial text is returned.
  if (!w.ok()) return Error::Make("invalid_operation", w.error());
  return std::string(w.text());
}

LegacyRetrospective::LegacyRetrospective(const ClaudeCliRunner& judge, const JudgeToolsCommand& tools_command)
    : judge_(judge), tools_command_(tools_command) {}

boost::asio::awaitable<Result<std::optional<EvalRetrospectiveV2>>> LegacyRetrospective::RunAsync(
    const EvalLegacyContext& context, std::string_view model, std::string_view server_url,
    const SessionEvalCompletedPayloadV3& payload, const std::vector<EvalQuestionVerdict>& verdicts,
    IEvalObserver& observer, const Clock& clock, CancelToken cancel) const {
  // A run cancelled by now, or verdicts that cannot be written, return an error before the
  // observer hears that a retrospective has started.
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  Result<std::string> verdicts_json = json::Write(verdicts);
  if (!verdicts_json) co_return verdicts_json.error();
  std::string facts = SessionFacts(context.session_id, context.eval_run_id, model, payload.overall_score);
  // The repository context goes in front of the filled template and is not itself searched for
  // placeholders. The known patterns are passed as empty text, which removes their placeholder.
  std::string prompt = context.repo_context + BuildRetrospectivePrompt(context.retrospective_prompt, facts,
                                                                       *verdicts_json, "", context.trace_json);
  co_return co_await RunPromptAsync(context, model, server_url, std::move(prompt), observer, clock, cancel);
}

// Takes the same path as RunAsync, with the fourth version's assessments in place of the verdicts.
boost::asio::awaitable<Result<std::optional<EvalRetrospectiveV2>>> LegacyRetrospective::RunV4Async(
    const EvalLegacyContext& context, std::string_view model, std::string_view server_url,
    const SessionEvalCompletedPayloadV4& payload, const std::vector<EvalQuestionAssessment>& assessments,
    IEvalObserver& observer, const Clock& clock, CancelToken cancel) const {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  Result<std::string> verdicts_json = json::Write(assessments);
  if (!verdicts_json) co_return verdicts_json.error();
  std::string facts = SessionFacts(context.session_id, context.eval_run_id, model, payload.overall_score);
  std::string prompt = context.repo_context + BuildRetrospectivePrompt(context.retrospective_prompt, facts,
                                                                       *verdicts_json, "", context.trace_json);
  co_return co_await RunPromptAsync(context, model, server_url, std::move(prompt), observer, clock, cancel);
}

// Once started, the retrospective ends in one completed or one failed call to the observer, except
// on cancellation, which reports neither. An empty answer without an error therefore means that
// the failure has already been told.
boost::asio::awaitable<Result<std::optional<EvalRetrospectiveV2>>> LegacyRetrospective::RunPromptAsync(
    const EvalLegacyContext& context, std::string_view model, std::string_view server_url, std::string prompt,
    IEvalObserver& observer, const Clock& clock, CancelToken cancel) const {
  using Answer = std::optional<EvalRetrospectiveV2>;
  observer.OnRetrospectiveStarted();
  // Taken before the tools are resolved, so the reported time covers that step as well as the
  // judge's run.
  const Clock::SteadyTime started = clock.SteadyNow();
  // Without its session tools the judge would write about a session it
  // could not read.
  Result<std::string> tools = tools_command_.Resolve();
  if (!tools) {
    observer.OnRetrospectiveFailed(tools.error().message);
    co_return Answer();
  }
  ClaudeCliRequest request;
  request.prompt = std::move(prompt);
  request.timeout = kJudgeTimeout;
  // Points into the context, which has to outlive the judge's run; the log callback below likewise
  // holds the observer by reference.
  request.profile = &context.profile;
  // The judge runs under the name derived here, while the session facts in the prompt carry the
  // model as the caller gave it.
  request.model = JudgeSetup::JudgeModelFor(model);
  request.max_turns = 15;
  request.json_schema = OutputSchema();
  request.mcp_config_json = JudgeSetup::BuildJudgeMcpConfig(*tools, context.session_id, server_url);
  request.allowed_tools.emplace(std::begin(JudgeSetup::kLegacyJudgeTools), std::end(JudgeSetup::kLegacyJudgeTools));
  HeadlessLog log = [&observer](std::string_view line) { observer.OnInfo("  " + std::string(line)); };
  Result<std::optional<ClaudeCliResult>> run = co_await judge_.RunAsync(std::move(request), std::move(log), cancel);
  if (!run) {
    // Cancellation may show in the token or in the error, so both are checked before anything is
    // reported as a failure.
    if (cancel.IsCancelled() || run.error().IsCancelled()) co_return Error::Cancelled();
    observer.OnRetrospectiveFailed(run.error().message);
    co_return Answer();
  }
  // A run can succeed and still hold no result, so this second check is needed before the double
  // dereference below.
  if (!*run) {
    observer.OnRetrospectiveFailed("claude returned null (timeout, non-zero exit, or unparseable response)");
    co_return Answer();
  }
  const ClaudeCliResult& result = **run;
  std::optional<EvalRetrospectiveV2> retrospective = ParseRetrospectiveV2(result.result);
  if (!retrospective) {
    observer.OnRetrospectiveFailed("retrospective response did not parse as expected JSON shape; raw response: " +
                                   EvalVerdicts::Truncate(result.result, kRetrospectiveRawAnswerChars));
    co_return Answer();
  }
  observer.OnRetrospectiveCompleted(*retrospective, EvalUsage::FromResult(result), clock.SteadyNow() - started);
  co_return retrospective;
}

}  // namespace drav
