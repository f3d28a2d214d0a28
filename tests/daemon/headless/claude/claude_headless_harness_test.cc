/*
 * Runs headless prompt requests through the Claude harness against a fake program and checks both
 * directions. The request must arrive as standard input and arguments, and the program's JSON
 * output must come back as a result with its cost. The same request then goes to a harness whose
 * program does not exist.
 */
#include "daemon/headless/claude/claude_headless_harness.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tests/core/async/await_in_test.h"
#include "tests/daemon/headless/headless_harness_test_fixture.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

using ClaudeHeadlessHarnessTest = testing_support::HeadlessHarnessTest;

// The server's prompt goes to the program's standard input; its model,
// turns, schema, budget and system prompt become arguments; the reasoning
// effort is not Claude Code's and is left out.
TEST_F(ClaudeHeadlessHarnessTest, RunsTheServersPromptThroughTheRunner) {
  ClaudeCliRunner runner(runner_, *registry_, *runs_, clock_);
  ClaudeHeadlessHarness harness(runner, *registry_, "claude", *binaries_, profiles_, Logger("headless"));
  EXPECT_EQ(harness.Harness(), "claude");
  EXPECT_EQ(harness.Executable(std::nullopt), (root_ / "bin" / "claude").string());
  EXPECT_TRUE(harness.IsAvailable("/some/account"));

  fake_->Scenario({{"stdout", R"({"structured_output":{"verdict":"ok"},"total_cost_usd":0.02,"num_turns":1})"}});
  RunHeadlessPromptArgs request;
  request.request_id = "r1";
  request.harness = "claude";
  request.model = "sonnet";
  request.reasoning_effort = "high";
  request.system_prompt = "Judge";
  // The leading dashes would look like an option among the arguments; on standard input they are
  // plain text.
  request.prompt = "-- is this fine?";
  request.json_schema = R"({"type":"object"})";
  request.max_turns = 2;
  request.max_budget_usd = 0.25;
  auto outcome = testing_support::AwaitInTest(io_, harness.RunAsync(request, 30s, CancelToken()));
  ASSERT_TRUE(outcome && *outcome);
  ASSERT_TRUE((*outcome)->result);
  // The structured_output object comes back as JSON text, in place of a plain text answer.
  EXPECT_EQ((*outcome)->result->result, R"({"verdict":"ok"})");
  EXPECT_EQ((*outcome)->result->cost_usd, 0.02);
  EXPECT_EQ(fake_->Read("stdin.txt"), "-- is this fine?");
  const std::vector<std::string> args = fake_->Argv();
  // The session id is compared with itself, so only its place after --session-id is checked. The
  // other arguments must match exactly and in order.
  EXPECT_EQ(args, (std::vector<std::string>{"-p", "--session-id", args.at(2), "--output-format", "json",
                                            "--max-turns", "2", "--model", "sonnet", "--system-prompt", "Judge",
                                            "--max-budget-usd", "0.25", "--strict-mcp-config", "--tools", "",
                                            "--disallowedTools", "LSP", "--disable-slash-commands", "--json-schema",
                                            R"({"type":"object"})"}));

  // A blank schema asks for plain text.
  request.json_schema = "  ";
  // Two spaces count as blank, so the built request holds no schema at all rather than an empty
  // one.
  EXPECT_FALSE(ClaudeHeadlessHarness::RequestFor(request, 5s, nullptr).json_schema);

  // Without the program the run is a process failure.
  ClaudeHeadlessHarness missing(runner, *registry_, (root_ / "none").string(), *binaries_, profiles_,
                                Logger("headless"));
  EXPECT_FALSE(missing.IsAvailable(std::nullopt));
  // The failure arrives as an ordinary outcome with a failure kind, not as an exception or an
  // empty optional.
  auto failed = testing_support::AwaitInTest(io_, missing.RunAsync(request, 30s, CancelToken()));
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->failure, ClaudeCliFailure::kProcessFailure);
}

}  // namespace
}  // namespace drav
