#pragma once

// What every evaluation route shares: the judge's time limits and tools, the
// legacy verdict schema, the trace budget, the run context a legacy
// evaluation keeps between its steps, the progress observer, and how the
// judge is set up (model name, the command of its MCP server and that
// server's configuration). The service keeps no state between calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/environment_lookup.h"
#include "core/config/profile.h"
#include "core/eval/eval_observer.h"
#include "core/wire/eval_assessment_records.h"
#include "core/wire/eval_records.h"

namespace drav {

class HarnessRegistry;

class EvalService {
 public:
  static constexpr std::chrono::minutes kRetrospectiveJudgeTimeout{15};
  static constexpr std::chrono::minutes kToolsJudgeTimeout{10};
  static constexpr std::chrono::minutes kTextJudgeTimeout{5};
  static constexpr std::string_view kLegacyJudgeTools[] = {
      "mcp__drav-judge__get_session_recap", "mcp__drav-judge__get_session_errors",
      "mcp__drav-judge__get_transcript",    "mcp__drav-judge__get_session_summary",
      "mcp__drav-judge__search_session",    "mcp__drav-judge__get_tool_result"};
  // Members a judge may not set; removed before its verdict is read.
  static constexpr std::string_view kStrippedVerdictMembers[] = {"strategy", "strategy_version", "obligations"};
  static constexpr int32_t kDefaultTraceTokenBudget = 200000;
  static constexpr std::string_view kTraceTokenBudgetVariable = "DRAV_EVAL_TRACE_TOKEN_BUDGET";
  // The JSON schema every legacy judge run answers to.
  static const std::string& LegacyVerdictSchema();

  // What a legacy run keeps between its prepare, question and finalize
  // steps; built by the preparation, then only read.
  struct EvalContext {
    std::string eval_run_id;
    // The requested session id escaped as a URI data string, for paths.
    std::string encoded_session_id;
    // The session id as the server's context answer states it.
    std::string session_id;
    // The eval-context body exactly as received: what a text prompt embeds.
    std::string trace_json;
    EvalContextResult context_result;
    EvalContextCompactionSummary compaction;
    std::string tools_prompt_template;
    std::string retrospective_prompt;
    std::string retrospective_prompt_version;
    std::vector<EvalQuestionDto> questions;
    // The judge model as requested, before JudgeModelFor.
    std::string model;
    // The trace is too large to embed: every question uses the judge's tools.
    bool force_tools = false;
    Profile profile;
    std::reference_wrapper<const HarnessRegistry> harnesses;
    // The repository block put ahead of every judge prompt of the run.
    std::string repo_context;
  };

  // `DRAV_EVAL_TRACE_TOKEN_BUDGET` when it reads as an integer above 0
  // (white space and a sign allowed around it), else the default.
  static int32_t TraceTokenBudget(const IEnvironmentLookup& environment);
  // The name Claude Code is given: the one-million-token context of the
  // Sonnet names that have it, any other name unchanged.
  static std::string JudgeModelFor(std::string_view model);
  // The command that starts the judge MCP server: "drav" beside a running
  // "drav-daemon" when that file exists, else the running executable itself,
  // or the bare "drav" when its path is unknown.
  static std::string ResolveJudgeCommandPath();
  static std::string ResolveJudgeCommandPath(std::optional<std::string_view> process_path,
                                             const std::function<bool(const std::string&)>& file_exists);
  // {"mcpServers":{"drav-judge":{"command":…,"args":["mcp","judge","--session",…],"env":{"DRAV_URL":…}}}}
  static std::string BuildJudgeMcpConfig(std::string_view command_path, std::string_view session_id,
                                         std::string_view server_url);
};

}  // namespace drav
