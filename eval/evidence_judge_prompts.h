#pragma once

// What a judge of the evidence route is given: the prompt of a retrieval
// question (the embedded "prompt-eval-question-evidence.txt") and of a
// one-shot question (the embedded one-shot preamble before the question's own
// template), the paragraph the run's reporting question adds, the verdict
// schemas, the eight evidence tools and the MCP configuration that starts
// the judge's evidence server for one question.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/wire/eval_records.h"

namespace drav {

class EvidenceJudgePrompts {
 public:
  static constexpr std::string_view kQuestionTemplate = "prompt-eval-question-evidence.txt";
  static constexpr std::string_view kOneShotPreamble = "preamble-eval-oneshot.txt";
  static constexpr std::string_view kRetrospectivePreamble = "preamble-eval-retrospective.txt";
  static constexpr std::string_view kTasksText =
      "Tasks: not supplied separately. Any plan or task list the session declared is part of the evidence; read it "
      "there.";
  static constexpr std::string_view kReportingSuffix =
      "\nREPORTING QUESTION: you are this run's reporting question. Besides your verdict, report `obligations` as "
      "the verdict contract describes: what the declared plan, the user's requests and any change of scope owed.";
  static constexpr std::string_view kJudgeTools[] = {
      "mcp__drav-judge__list_sources",        "mcp__drav-judge__list_turns", "mcp__drav-judge__read_events",
      "mcp__drav-judge__read_body",           "mcp__drav-judge__list_calls", "mcp__drav-judge__summarize_calls",
      "mcp__drav-judge__list_authorizations", "mcp__drav-judge__open_page"};
  // A retrieval judge's spend cap, in US dollars.
  static constexpr double kRetrievalSpendCapUsd = 1.0;

  // The legacy verdict schema with "citations" (at most 200 strings) as its
  // last property, not required.
  static const std::string& PlainVerdictSchema();
  // The plain schema with "obligations" before "citations", not required.
  static const std::string& ReportingVerdictSchema();

  // The retrieval prompt; "not_found" only when the template is missing.
  static Result<std::string> BuildQuestionPrompt(const EvalQuestionDto& question, std::string_view root_session_id,
                                                 std::string_view eval_run_id, std::string_view orientation,
                                                 int32_t max_tool_calls);
  // The one-shot preamble, then the question's own template filled.
  static Result<std::string> BuildOneShotPrompt(const EvalQuestionDto& question, std::string_view root_session_id,
                                                std::string_view eval_run_id, std::string_view trace_json);
  // {"mcpServers":{"drav-judge":{"command":…,"args":["mcp","judge","--session",…,"--run",…],"env":{"DRAV_URL":…}}}}
  // with a missing run file path written as null.
  static std::string BuildMcpConfig(std::string_view command_path, std::string_view session_id,
                                    const std::optional<std::string>& run_file_path, std::string_view server_url);
};

}  // namespace drav
