#pragma once

// The judge's retrospective of a whole session once its questions are
// judged: the catalog's template filled with the session's facts, the
// verdicts and the trace, behind the repository block. A retrospective never
// fails an evaluation: every failure is reported through the observer and
// answers none; only the caller's cancellation is an error.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/wire/eval_assessment_records.h"
#include "core/wire/eval_records.h"
#include "eval/eval_legacy_context.h"
#include "eval/eval_observer.h"

namespace drav {

class ClaudeCliRunner;
class JudgeToolsCommand;

class LegacyRetrospective {
 public:
  static constexpr std::chrono::minutes kJudgeTimeout{15};

  // The retrospective's structured-output schema, compact.
  static const std::string& OutputSchema();
  // "session-id: …\nrun-id: …\nmodel: …\noverall-score: <n>/5" ("not
  // scored" without a score).
  static std::string SessionFacts(std::string_view session_id, std::string_view eval_run_id, std::string_view model,
                                  std::optional<int32_t> overall_score);
  // The template with its four placeholders filled in one pass: a value
  // that spells a placeholder (a verdict quoting "{TRACE_JSON}") is not
  // filled again.
  static std::string BuildRetrospectivePrompt(std::string_view retrospective_template, std::string_view session_meta,
                                              std::string_view verdicts_json, std::string_view known_patterns,
                                              std::string_view trace_json);
  // The assessments as a compact JSON array, each obligation result reduced
  // to its "id" and "status".
  static Result<std::string> RetrospectiveVerdictsJson(const std::vector<EvalQuestionAssessment>& assessments);

  // `judge` and `tools_command` (which starts the judge MCP server) outlive
  // the retrospective.
  LegacyRetrospective(const ClaudeCliRunner& judge, const JudgeToolsCommand& tools_command);

  // Over the third payload version's verdicts.
  boost::asio::awaitable<Result<std::optional<EvalRetrospectiveV2>>> RunAsync(
      const EvalLegacyContext& context, std::string_view model, std::string_view server_url,
      const SessionEvalCompletedPayloadV3& payload, const std::vector<EvalQuestionVerdict>& verdicts,
      IEvalObserver& observer, const Clock& clock, CancelToken cancel) const;
  // Over the fourth payload version's assessments, obligations included.
  boost::asio::awaitable<Result<std::optional<EvalRetrospectiveV2>>> RunV4Async(
      const EvalLegacyContext& context, std::string_view model, std::string_view server_url,
      const SessionEvalCompletedPayloadV4& payload, const std::vector<EvalQuestionAssessment>& assessments,
      IEvalObserver& observer, const Clock& clock, CancelToken cancel) const;

 private:
  boost::asio::awaitable<Result<std::optional<EvalRetrospectiveV2>>> RunPromptAsync(
      const EvalLegacyContext& context, std::string_view model, std::string_view server_url, std::string prompt,
      IEvalObserver& observer, const Clock& clock, CancelToken cancel) const;

  const ClaudeCliRunner& judge_;
  const JudgeToolsCommand& tools_command_;
};

}  // namespace drav
