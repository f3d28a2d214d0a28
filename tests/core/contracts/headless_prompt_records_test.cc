// The headless prompt request and its answers in each situation.

#include "core/contracts/headless_prompt_records.h"
#include "tests/support/build_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace drav {
namespace {

std::string HeadlessFixture(const std::string& name) {
  std::ifstream in(std::string(DRAV_SOURCE_DIR) + "/tests/support/fixtures/contracts/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HeadlessPromptRecordsTest, RequestReadsAndWritesBackByteForByte) {
  const std::string text = HeadlessFixture("run_headless_prompt_args.hub.json");
  auto args = json::Read<RunHeadlessPromptArgs>(text, json::HubOptions());
  ASSERT_TRUE(args) << args.error().message;
  EXPECT_EQ(args->prompt, "Summarise <this> & that");
  EXPECT_EQ(args->json_schema, R"({"type":"object"})");
  EXPECT_EQ(args->max_budget_usd, 0.25);
  EXPECT_EQ(args->reasoning_effort, std::nullopt);
  EXPECT_EQ(json::Write(*args, json::HubOptions()).value(), text);

  EXPECT_EQ(json::Read<CancelHeadlessPromptArgs>(R"({"Request_Id":"h-1"})", json::HubOptions())->request_id, "h-1");
  auto bad = json::Read<RunHeadlessPromptArgs>(R"({"request_id":"h-1","deadline":"tomorrow"})", json::HubOptions());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("Path: $.deadline"), std::string::npos) << bad.error().message;
}

TEST(HeadlessPromptRecordsTest, NotStartedAnswers) {
  struct Case {
    HeadlessNotStarted why;
    std::optional<std::string> reason;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {HeadlessNotStarted::kNoHandler, std::nullopt, "no handler"},
      {HeadlessNotStarted::kNoHarness, "no_harness", std::nullopt},
      {HeadlessNotStarted::kDeadlinePassed, "deadline_passed", std::nullopt},
      {HeadlessNotStarted::kAlreadyInFlight, std::nullopt, "request id already in flight"},
      {HeadlessNotStarted::kCancelled, std::nullopt, "cancelled"},
      {HeadlessNotStarted::kBinaryMissing, "binary_missing", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NotStartedResponse(c.why), (HeadlessPromptResponse{.not_started_reason = c.reason, .error = c.error}));
  }
  EXPECT_EQ(json::Write(NotStartedResponse(HeadlessNotStarted::kDeadlinePassed), json::HubOptions()).value(),
            R"({"started":false,"not_started_reason":"deadline_passed","text":null,"structured_json":null,)"
            R"("input_tokens":null,"output_tokens":null,"cost_usd":null,"failure_kind":null,"error":null})");
}

TEST(HeadlessPromptRecordsTest, StartedAnswers) {
  RunHeadlessPromptArgs blank_schema{.json_schema = " \t\n"};
  RunHeadlessPromptArgs with_schema{.json_schema = R"({"type":"object"})"};
  const HeadlessUsage usage{.input_tokens = 10, .cache_read_tokens = 200, .cache_write_tokens = 3,
                            .output_tokens = 7, .cost_usd = std::nullopt};

  auto answered = StartedResponse(blank_schema, {.succeeded = true, .answer = "hi", .answer_cost_usd = 0.5,
                                                 .usage = usage});
  EXPECT_EQ(answered, (HeadlessPromptResponse{.started = true, .text = "hi", .input_tokens = 213,
                                              .output_tokens = 7, .cost_usd = 0.5}));
  auto structured = StartedResponse(with_schema, {.succeeded = true, .answer = "{}"});
  EXPECT_EQ(structured, (HeadlessPromptResponse{.started = true, .structured_json = "{}"}));
  // Without a usage the reply's own cost is the answer's.
  auto priced = StartedResponse(blank_schema, {.succeeded = true, .answer = "hi", .answer_cost_usd = 0.25});
  EXPECT_EQ(priced, (HeadlessPromptResponse{.started = true, .text = "hi", .cost_usd = 0.25}));

  struct Failure {
    HeadlessRunFailure failure;
    std::optional<std::string> error_text;
    std::optional<std::string> status_text;
    const char* kind;
    const char* error;
  };
  const Failure failures[] = {
      {HeadlessRunFailure::kTimeOut, "took too long", "error", "deadline", "took too long"},
      {HeadlessRunFailure::kProcessFailure, std::nullopt, "exit 3", "process_failure", "exit 3"},
      {HeadlessRunFailure::kUnparseableOutput, "", "success", "unparseable_output", "unparseable_output"},
      {HeadlessRunFailure::kSpendBudget, std::nullopt, std::nullopt, "spend_budget", "spend_budget"},
      {HeadlessRunFailure::kNotSignedIn, std::nullopt, "login required", "not_signed_in", "login required"},
      {HeadlessRunFailure::kNone, std::nullopt, std::nullopt, "process_failure", "process_failure"},
  };
  for (const auto& f : failures) {
    auto response = StartedResponse(blank_schema, {.failure = f.failure, .error_text = f.error_text,
                                                   .status_text = f.status_text, .usage = usage});
    EXPECT_TRUE(response.started);
    EXPECT_EQ(response.failure_kind, f.kind);
    EXPECT_EQ(response.error, f.error) << f.kind;
    EXPECT_EQ(response.text, std::nullopt);
    EXPECT_EQ(response.input_tokens, 213);  // usage counts for failed runs too
  }

  EXPECT_EQ(CancelledWhileRunningResponse(),
            (HeadlessPromptResponse{.started = true, .failure_kind = "process_failure", .error = "cancelled"}));
  EXPECT_EQ(DeadlineWhileRunningResponse(),
            (HeadlessPromptResponse{.started = true, .failure_kind = "deadline", .error = "deadline"}));
  EXPECT_EQ(UnexpectedErrorResponse("boom").error, "boom");
}

// A failed run's answer on the hub: non-ASCII stays as it is there.
TEST(HeadlessPromptRecordsTest, AFailedRunsAnswerWritesTheFixture) {
  const std::string text = HeadlessFixture("headless_prompt_response.failed.hub.json");
  const HeadlessUsage usage{.input_tokens = 10, .cache_read_tokens = 200, .cache_write_tokens = 3,
                            .output_tokens = 7, .cost_usd = 0.5};
  auto answer = StartedResponse(RunHeadlessPromptArgs{}, {.failure = HeadlessRunFailure::kSpendBudget,
                                                          .error_text = "Budget of $0.50 reached \u2013 stopping",
                                                          .usage = usage});
  EXPECT_EQ(json::Write(answer, json::HubOptions()).value(), text);
  EXPECT_EQ(json::Read<HeadlessPromptResponse>(text, json::HubOptions()).value(), answer);
}

TEST(WorkspaceProbeRecordsTest, NullCandidatesReadEmptyAndProbeResultsWriteEveryMember) {
  for (const char* text : {R"({"owner":"acme","repo":"widgets","candidate_paths":null})",
                           R"({"owner":"acme","repo":"widgets"})"}) {
    auto request = json::Read<FindRepoForRemoteRequest>(text, json::HubOptions());
    ASSERT_TRUE(request) << text;
    EXPECT_EQ(*request, (FindRepoForRemoteRequest{.owner = "acme", .repo = "widgets"}));
  }
  EXPECT_FALSE(json::Read<FindRepoForRemoteRequest>(R"({"candidate_paths":[1]})", json::HubOptions()));
  EXPECT_EQ(json::Write(BorrowProbeResult{.reason = "path_absent"}, json::HubOptions()).value(),
            R"({"can_borrow":false,"canonical_cwd":null,"canonical_git_root":null,"reason":"path_absent"})");
}

}  // namespace
}  // namespace drav
