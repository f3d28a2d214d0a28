#pragma once

// The server's one-shot headless prompt (the request, its cancellation and
// the answers the daemon gives in each situation) and its workspace probes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace drav {

struct RunHeadlessPromptArgs {
  std::string request_id;
  std::string harness;
  std::string model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> system_prompt;
  std::string prompt;
  std::optional<std::string> json_schema;  // a blank schema asks for plain text
  int32_t max_turns = 0;
  std::optional<double> max_budget_usd;
  json::DateTimeOffset deadline;

  bool operator==(const RunHeadlessPromptArgs&) const = default;

  using A = RunHeadlessPromptArgs;
  static constexpr auto kJson = json::Record(
      "RunHeadlessPromptArgs", json::Member("request_id", &A::request_id), json::Member("harness", &A::harness),
      json::Member("model", &A::model), json::Member("reasoning_effort", &A::reasoning_effort),
      json::Member("system_prompt", &A::system_prompt), json::Member("prompt", &A::prompt),
      json::Member("json_schema", &A::json_schema), json::Member("max_turns", &A::max_turns),
      json::Member("max_budget_usd", &A::max_budget_usd), json::Member("deadline", &A::deadline));
};

struct CancelHeadlessPromptArgs {
  std::string request_id;

  bool operator==(const CancelHeadlessPromptArgs&) const = default;

  static constexpr auto kJson =
      json::Record("CancelHeadlessPromptArgs", json::Member("request_id", &CancelHeadlessPromptArgs::request_id));
};

struct HeadlessPromptResponse {
  bool started = false;
  std::optional<std::string> not_started_reason;  // "no_harness", "deadline_passed", "binary_missing"
  std::optional<std::string> text;
  std::optional<std::string> structured_json;
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<double> cost_usd;
  std::optional<std::string> failure_kind;
  std::optional<std::string> error;

  bool operator==(const HeadlessPromptResponse&) const = default;

  using R = HeadlessPromptResponse;
  static constexpr auto kJson = json::Record(
      "HeadlessPromptResponse", json::Member("started", &R::started),
      json::Member("not_started_reason", &R::not_started_reason), json::Member("text", &R::text),
      json::Member("structured_json", &R::structured_json), json::Member("input_tokens", &R::input_tokens),
      json::Member("output_tokens", &R::output_tokens), json::Member("cost_usd", &R::cost_usd),
      json::Member("failure_kind", &R::failure_kind), json::Member("error", &R::error));
};

// A look-up of local repositories by their remote. A null candidate list
// reads as an empty one.
struct FindRepoForRemoteRequest {
  std::string owner;
  std::string repo;
  std::vector<std::string> candidate_paths;
  bool resolve_worktrees = false;

  bool operator==(const FindRepoForRemoteRequest&) const = default;

  static constexpr auto kJson = json::Record(
      "FindRepoForRemoteRequest", json::Member("owner", &FindRepoForRemoteRequest::owner),
      json::Member("repo", &FindRepoForRemoteRequest::repo),
      json::Member("candidate_paths", &FindRepoForRemoteRequest::candidate_paths),
      json::Member("resolve_worktrees", &FindRepoForRemoteRequest::resolve_worktrees));
};

// Whether an agent of this daemon may borrow a directory as its working directory.
struct BorrowProbeResult {
  bool can_borrow = false;
  std::optional<std::string> canonical_cwd;
  std::optional<std::string> canonical_git_root;
  std::optional<std::string> reason;  // "path_absent", "not_allowed", "no handler"

  bool operator==(const BorrowProbeResult&) const = default;

  static constexpr auto kJson = json::Record(
      "BorrowProbeResult", json::Member("can_borrow", &BorrowProbeResult::can_borrow),
      json::Member("canonical_cwd", &BorrowProbeResult::canonical_cwd),
      json::Member("canonical_git_root", &BorrowProbeResult::canonical_git_root),
      json::Member("reason", &BorrowProbeResult::reason));
};

// Why a request did not start, in the order the runner checks.
enum class HeadlessNotStarted {
  kNoHandler,        // no runner attached to the hub connection
  kNoHarness,        // the harness id names no harness the daemon has
  kDeadlinePassed,   // on arrival, while waiting for a slot, or when one came free
  kAlreadyInFlight,  // a run with the same request id is in flight
  kCancelled,        // cancelled before the agent started
  kBinaryMissing,    // the vendor's program is not available
};

HeadlessPromptResponse NotStartedResponse(HeadlessNotStarted why);
// A run its harness refused before starting its program (a value of the
// request that may not be passed): not started, the refusal as its error.
HeadlessPromptResponse RefusedResponse(std::string error);

// How a started run failed, as the vendor harness reports it.
enum class HeadlessRunFailure { kNone, kTimeOut, kProcessFailure, kUnparseableOutput, kSpendBudget, kNotSignedIn };

struct HeadlessUsage {
  int64_t input_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t output_tokens = 0;
  std::optional<double> cost_usd;
};

// What a started run came back with.
struct HeadlessRunResult {
  bool succeeded = false;
  std::optional<std::string> answer;
  std::optional<double> answer_cost_usd;
  HeadlessRunFailure failure = HeadlessRunFailure::kNone;
  std::optional<std::string> error_text;
  std::optional<std::string> status_text;
  std::optional<HeadlessUsage> usage;
};

// True when a schema is null, empty or only white space.
bool IsBlankSchema(const std::optional<std::string>& json_schema);

// The answer of a run that started and came back.
HeadlessPromptResponse StartedResponse(const RunHeadlessPromptArgs& args, const HeadlessRunResult& result);

// The answers of a started run that did not come back on its own.
HeadlessPromptResponse CancelledWhileRunningResponse();
HeadlessPromptResponse DeadlineWhileRunningResponse();
HeadlessPromptResponse UnexpectedErrorResponse(std::string_view message);

}  // namespace drav
