/*
 * Assembles the texts that start an evidence judge: prompts, verdict schemas and the MCP
 * configuration. Both prompts come from an embedded text and a table of placeholder values that
 * EvidencePromptBlocks fills in. The two schemas are made by inserting text into the legacy
 * schema, the reporting one on top of the plain one, so a change to the legacy schema's spelling
 * or property order reaches both.
 */
#include "eval/evidence_judge_prompts.h"

#include <map>

#include "core/base/embedded_resources.h"
#include "core/json/json.h"
#include "eval/eval_obligations.h"
#include "eval/eval_service.h"
#include "eval/evidence_prompt_blocks.h"
#include "eval/judge_setup.h"

namespace drav {
namespace {

using PlaceholderValues = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kCitationsMember = R"(,"citations":)";

std::string BuildPlainVerdictSchema() {
  // The legacy schema's properties end just before its top-level required list.
  std::string schema = EvalService::LegacyVerdictSchema();
  constexpr std::string_view kPropertiesEnd = R"(}},"required":["category")";
  // The match starts at the brace closing the last property, and the next brace closes the
  // property list. Inserting at + 1 lands between them, turning `}},"required"` into
  // `},"citations":{...}},"required"`. The last match is taken so that a nested object's required
  // list is not mistaken for the top-level one. This relies on the legacy schema being written
  // compactly, with "category" first in that list.
  const size_t at = schema.rfind(kPropertiesEnd);
  schema.insert(at + 1, std::string(kCitationsMember) + R"({"type":"array","items":{"type":"string"},"maxItems":200})");
  return schema;
}

}  // namespace

const std::string& EvidenceJudgePrompts::PlainVerdictSchema() {
  static const std::string schema = BuildPlainVerdictSchema();
  return schema;
}

const std::string& EvidenceJudgePrompts::ReportingVerdictSchema() {
  static const std::string schema = [] {
    std::string text = PlainVerdictSchema();
    const size_t at = text.find(kCitationsMember);
    // The insertion point is the comma that opens the citations member, so the new text brings its
    // own leading comma and needs none after it. The search ran on the plain schema, before the
    // obligations text was added.
    text.insert(at, R"(,"obligations":)" + EvalObligationContract::Schema());
    return text;
  }();
  return schema;
}

Result<std::string> EvidenceJudgePrompts::BuildQuestionPrompt(const EvalQuestionDto& question,
                                                              std::string_view root_session_id,
                                                              std::string_view eval_run_id,
                                                              std::string_view orientation, int32_t max_tool_calls) {
  Result<std::string> text = EmbeddedResources::Load(kQuestionTemplate);
  if (!text) return text.error();
  // The question's raw text is preferred, and its prompt stands in when there is none. The
  // one-shot prompt differs: there the question's prompt is itself the template.
  const PlaceholderValues values = {
      {"{SESSION_ID}", std::string(root_session_id)},
      {"{EVAL_RUN_ID}", std::string(eval_run_id)},
      {"{CATEGORY}", question.category},
      {"{QUESTION_ID}", question.id},
      {"{QUESTION_TEXT}", question.raw_text.value_or(question.prompt)},
      {"{TASKS}", std::string(kTasksText)},
      {"{ORIENTATION}", std::string(orientation)},
      {"{MAX_TOOL_CALLS}", std::to_string(max_tool_calls)},
  };
  return EvidencePromptBlocks::Render(*text, values);
}

Result<std::string> EvidenceJudgePrompts::BuildOneShotPrompt(const EvalQuestionDto& question,
                                                             std::string_view root_session_id,
                                                             std::string_view eval_run_id,
                                                             std::string_view trace_json) {
  Result<std::string> preamble = EvidencePromptBlocks::Preamble(kOneShotPreamble);
  if (!preamble) return preamble.error();
  const PlaceholderValues values = {
      {"{CACHE_BOUNDARY}", ""},
      {"{SESSION_ID}", std::string(root_session_id)},
      {"{EVAL_RUN_ID}", std::string(eval_run_id)},
      {"{CATEGORY}", question.category},
      {"{QUESTION_ID}", question.id},
      {"{KNOWN_PATTERNS}", ""},
      {"{TASKS}", std::string(kTasksText)},
      {"{TRACE_JSON}", std::string(trace_json)},
  };
  // These values are applied to the question's template alone; the preamble goes in front as it
  // was loaded.
  return *preamble + EvidencePromptBlocks::Render(question.prompt, values);
}

std::string EvidenceJudgePrompts::BuildMcpConfig(std::string_view command_path, std::string_view session_id,
                                                 const std::optional<std::string>& run_file_path,
                                                 std::string_view server_url) {
  const std::optional<std::string_view> run =
      run_file_path ? std::optional<std::string_view>(*run_file_path) : std::nullopt;
  // The outer optional is filled even when the inner one is empty. That is how a missing run file
  // still gives "--run" a value, written as null, instead of no value. The views point into the
  // caller's strings, which must last through this call.
  return JudgeSetup::BuildJudgeMcpConfig(command_path, {std::string_view("--session"), session_id, "--run"},
                                         std::optional<std::optional<std::string_view>>(std::in_place, run),
                                         server_url);
}

}  // namespace drav
