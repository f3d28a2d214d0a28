#include "daemon/headless/codex/codex_headless_harness.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "tests/core/async/await_in_test.h"
#include "tests/daemon/headless/headless_harness_test_fixture.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

using CodexHeadlessHarnessTest = testing_support::HeadlessHarnessTest;

// The server's prompt runs through `codex exec` with the request's model and
// effort, "low" when the request names none.
TEST_F(CodexHeadlessHarnessTest, RunsTheServersPromptWithItsEffortOrLow) {
  CodexCliRunner runner(runner_, *registry_, *runs_, clock_);
  CodexHeadlessHarness harness(runner, *registry_, "codex", *binaries_, profiles_, Logger("headless"));
  EXPECT_EQ(harness.Harness(), "codex");
  EXPECT_EQ(harness.Executable(std::nullopt), (root_ / "bin" / "codex").string());
  EXPECT_TRUE(harness.IsAvailable(std::nullopt));

  RunHeadlessPromptArgs request;
  request.harness = "codex";
  request.model = "gpt-5";
  request.prompt = "summarise";
  for (const std::optional<std::string>& effort :
       {std::optional<std::string>(), std::optional<std::string>(" "), std::optional<std::string>("high")}) {
    request.reasoning_effort = effort;
    // A blank effort counts as none: " " has no other character, so npos gives "low", while "high"
    // is kept.
    const std::string expected = effort && effort->find_first_not_of(' ') != std::string::npos ? *effort : "low";
    EXPECT_EQ(CodexHeadlessHarness::RequestFor(request, 5s, nullptr).reasoning_effort, expected);
  }

  // The loop left "high" in the request, which would hide the default.
  request.reasoning_effort.reset();
  auto outcome = testing_support::AwaitInTest(io_, harness.RunAsync(request, 30s, CancelToken()));
  ASSERT_TRUE(outcome && *outcome);
  const std::vector<std::string> args = fake_->Argv();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.front(), "exec");
  EXPECT_NE(std::find(args.begin(), args.end(), "model_reasoning_effort=\"low\""), args.end())
      << ::testing::PrintToString(args);

  // Without the program the run is a process failure.
  CodexHeadlessHarness missing(runner, *registry_, (root_ / "none").string(), *binaries_, profiles_,
                               Logger("headless"));
  EXPECT_FALSE(missing.IsAvailable(std::nullopt));
  // The missing program is told in the outcome's failure field; the Result around it still holds a
  // value.
  auto failed = testing_support::AwaitInTest(io_, missing.RunAsync(request, 30s, CancelToken()));
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->failure, ClaudeCliFailure::kProcessFailure);
}

}  // namespace
}  // namespace drav
