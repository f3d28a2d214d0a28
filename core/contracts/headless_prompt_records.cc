#include "core/contracts/headless_prompt_records.h"

#include <algorithm>

#include "core/json/codec.h"

namespace drav {
namespace {

HeadlessPromptResponse NotStarted(std::optional<std::string> reason, std::optional<std::string> error) {
  HeadlessPromptResponse response;
  response.not_started_reason = std::move(reason);
  response.error = std::move(error);
  return response;
}

HeadlessPromptResponse StartedFailure(std::string kind, std::string error) {
  HeadlessPromptResponse response;
  response.started = true;
  response.failure_kind = std::move(kind);
  response.error = std::move(error);
  return response;
}

std::string FailureKindName(HeadlessRunFailure failure) {
  switch (failure) {
    case HeadlessRunFailure::kTimeOut:
      return "deadline";
    case HeadlessRunFailure::kUnparseableOutput:
      return "unparseable_output";
    case HeadlessRunFailure::kSpendBudget:
      return "spend_budget";
    case HeadlessRunFailure::kNotSignedIn:
      return "not_signed_in";
    case HeadlessRunFailure::kProcessFailure:
    case HeadlessRunFailure::kNone:
      break;
  }
  return "process_failure";
}

}  // namespace

HeadlessPromptResponse NotStartedResponse(HeadlessNotStarted why) {
  switch (why) {
    case HeadlessNotStarted::kNoHandler:
      return NotStarted(std::nullopt, "no handler");
    case HeadlessNotStarted::kNoHarness:
      return NotStarted("no_harness", std::nullopt);
    case HeadlessNotStarted::kDeadlinePassed:
      return NotStarted("deadline_passed", std::nullopt);
    case HeadlessNotStarted::kAlreadyInFlight:
      return NotStarted(std::nullopt, "request id already in flight");
    case HeadlessNotStarted::kCancelled:
      return NotStarted(std::nullopt, "cancelled");
    case HeadlessNotStarted::kBinaryMissing:
      break;
  }
  return NotStarted("binary_missing", std::nullopt);
}

HeadlessPromptResponse RefusedResponse(std::string error) { return NotStarted(std::nullopt, std::move(error)); }

bool IsBlankSchema(const std::optional<std::string>& json_schema) {
  if (!json_schema) return true;
  return std::all_of(json_schema->begin(), json_schema->end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

HeadlessPromptResponse StartedResponse(const RunHeadlessPromptArgs& args, const HeadlessRunResult& result) {
  HeadlessPromptResponse response;
  response.started = true;
  if (result.succeeded) {
    (IsBlankSchema(args.json_schema) ? response.text : response.structured_json) = result.answer;
  } else {
    const std::string kind = FailureKindName(result.failure);
    response.failure_kind = kind;
    if (result.error_text && !result.error_text->empty()) {
      response.error = result.error_text;
    } else if (result.status_text && !result.status_text->empty() && *result.status_text != "success") {
      response.error = result.status_text;
    } else {
      response.error = kind;
    }
  }
  if (result.usage) {
    response.input_tokens =
        result.usage->input_tokens + result.usage->cache_read_tokens + result.usage->cache_write_tokens;
    response.output_tokens = result.usage->output_tokens;
  }
  // A run that reported no usage may still have priced its reply.
  response.cost_usd = result.usage && result.usage->cost_usd ? result.usage->cost_usd : result.answer_cost_usd;
  return response;
}

HeadlessPromptResponse CancelledWhileRunningResponse() { return StartedFailure("process_failure", "cancelled"); }
HeadlessPromptResponse DeadlineWhileRunningResponse() { return StartedFailure("deadline", "deadline"); }
HeadlessPromptResponse UnexpectedErrorResponse(std::string_view message) {
  return StartedFailure("process_failure", std::string(message));
}

}  // namespace drav

DRAV_JSON_INSTANTIATE(RunHeadlessPromptArgs)
DRAV_JSON_INSTANTIATE(CancelHeadlessPromptArgs)
DRAV_JSON_INSTANTIATE(HeadlessPromptResponse)
DRAV_JSON_INSTANTIATE(FindRepoForRemoteRequest)
DRAV_JSON_INSTANTIATE(BorrowProbeResult)
