/*
 * Builds a legacy question's prompt by pairing placeholders with values and filling a template
 * from the pairs. Both builders end in FillPrompt and differ in the template they fill: the
 * question's own text, or the tools template with the question's text as one of its values.
 * Whether a tasks text is present picks the way of filling, so the order of the pairs can change
 * the result.
 */
#include "eval/eval_question_prompts.h"

#include <map>
#include <utility>
#include <vector>

#include "core/base/text_rewrite.h"
#include "eval/evidence_prompt_blocks.h"

namespace drav {
namespace {

using PromptValues = std::vector<std::pair<std::string_view, std::string>>;

std::string FillPrompt(std::string_view text, const PromptValues& values, bool one_pass) {
  if (one_pass) {
    std::map<std::string, std::string, std::less<>> table;
    // The table keeps the first value if a key is repeated; the order of the pairs has no effect
    // on this path.
    for (const auto& [key, value] : values) table.emplace(std::string(key), value);
    return EvidencePromptBlocks::Render(text, table);
  }
  std::string filled(text);
  // Order matters here. With the tools template, a question text containing {KNOWN_PATTERNS} gets
  // it filled, as that pair comes after {QUESTION_TEXT}, but a {SESSION_ID} in the same text stays
  // as written because its turn has passed.
  for (const auto& [key, value] : values) filled = ReplaceAll(filled, key, value);
  return filled;
}

}  // namespace

std::string EvalQuestionPrompts::DeclaredTasksBlock(std::string_view tasks) {
  return "## Declared tasks\n\nThe agent's own declared task list for the plan this session worked on, when one "
         "exists, with each task's status as this session recorded it; \"status not attributed\" means this session "
         "never set one. When a task list is declared, judge completion against it rather than against prose "
         "alone.\n\n" +
         std::string(tasks) + "\n\n";
}

std::string EvalQuestionPrompts::BuildTextQuestionPrompt(const EvalQuestionDto& question, std::string_view session_id,
                                                         std::string_view eval_run_id, std::string_view trace_json,
                                                         const std::optional<std::string>& tasks) {
  // The order is the one of the replacement in turn: the trace last.
  const PromptValues values = {{"{CACHE_BOUNDARY}", ""},
                               {"{SESSION_ID}", std::string(session_id)},
                               {"{EVAL_RUN_ID}", std::string(eval_run_id)},
                               {"{CATEGORY}", question.category},
                               {"{QUESTION_ID}", question.id},
                               {"{TASKS}", tasks.value_or("")},
                               {"{TRACE_JSON}", std::string(trace_json)}};
  return FillPrompt(question.prompt, values, tasks.has_value());
}

std::string EvalQuestionPrompts::BuildToolsQuestionPrompt(std::string_view tools_template, std::string_view session_id,
                                                          std::string_view eval_run_id, const EvalQuestionDto& question,
                                                          std::string_view known_patterns,
                                                          const std::optional<std::string>& tasks) {
  // An empty tasks text still yields the block with its heading; only an absent one makes the
  // placeholder vanish.
  const PromptValues values = {{"{DECLARED_TASKS}", tasks ? DeclaredTasksBlock(*tasks) : ""},
                               {"{SESSION_ID}", std::string(session_id)},
                               {"{EVAL_RUN_ID}", std::string(eval_run_id)},
                               {"{CATEGORY}", question.category},
                               {"{QUESTION_ID}", question.id},
                               {"{QUESTION_TEXT}", question.prompt},
                               {"{KNOWN_PATTERNS}", std::string(known_patterns)}};
  return FillPrompt(tools_template, values, tasks.has_value());
}

}  // namespace drav
