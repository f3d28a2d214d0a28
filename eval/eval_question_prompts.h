#pragma once

// The prompt of one legacy question: the question's own template with the
// whole trace in it, or the embedded tools template that sends the judge to
// its read-only session tools.
//
// With a tasks text (an empty one included) a template is filled in one
// pass and no inserted value is scanned again. Without one, each
// placeholder is replaced in turn over the whole text, so later
// placeholders are also found inside earlier values; the trace goes in last.

#include <optional>
#include <string>
#include <string_view>

#include "core/wire/eval_records.h"

namespace drav {

inline constexpr std::string_view kEvalToolsPromptResource = "prompt-eval-question-tools.txt";

class EvalQuestionPrompts {
 public:
  static std::string BuildTextQuestionPrompt(const EvalQuestionDto& question, std::string_view session_id,
                                             std::string_view eval_run_id, std::string_view trace_json,
                                             const std::optional<std::string>& tasks);
  // `question.prompt` is the question text to use.
  static std::string BuildToolsQuestionPrompt(std::string_view tools_template, std::string_view session_id,
                                              std::string_view eval_run_id, const EvalQuestionDto& question,
                                              std::string_view known_patterns, const std::optional<std::string>& tasks);
  // The block that tells the judge of the session's declared task list.
  static std::string DeclaredTasksBlock(std::string_view tasks);
};

}  // namespace drav
