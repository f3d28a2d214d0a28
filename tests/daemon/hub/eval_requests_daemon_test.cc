// The version 2 evaluation requests through the built daemon: a question
// of a run nobody prepared gets the "context not cached" failure, byte for
// byte, and a finalize argument that does not read fails its invocation
// without ending the connection.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using testing_support::DaemonProcess;
using testing_support::IsolatedDaemonEnvironment;
namespace fs = std::filesystem;

class EvalRequestsDaemonTest : public testing_support::ScratchDirTest {};

// The category and the id come back in the expected failure as "category" and "question_id", so a
// change here must be made in not_cached too.
constexpr char kQuestion[] =
    R"({"eval_run_id":"r1","question":{"category":"design","id":"q7","text":"t","prompt":"p"},"index":0,"total":1})";

TEST_F(EvalRequestsDaemonTest, RunQuestionV2IsAnsweredExactlyAndABadFinalizeFailsOnlyItsInvocation) {
  fs::create_directories(root_ / "home");
  test_server::TestHubServer server;
  ASSERT_TRUE(server.Start());
  DaemonProcess daemon({.args = {"--name", "evals"},
                        .env = IsolatedDaemonEnvironment(root_, {{"DRAV_URL", server.base_url()}}),
                        .new_session = true});
  ASSERT_TRUE(daemon.WaitForLine("Connected and registered as 'evals'")) << daemon.Text();
  // Invokes a client method on the daemon and waits up to 30 s for the completion with the same
  // invocation id. It returns a value, which rules out ASSERT_TRUE inside, so callers must check
  // the optional before they read it.
  auto invoke = [&](const char* method, const std::string& argument) {
    const std::string id = server.InvokeClient(method, {argument}, /*expect_result=*/true);
    std::optional<signalr::HubMessage> completion =
        test_server::WaitForCompletion(server, id, std::chrono::seconds(30));
    EXPECT_TRUE(completion) << method << "\n" << daemon.Text();
    return completion;
  };
  // The delimiter j is needed because the text itself contains a closing parenthesis followed by a
  // quote, after "expired", which would end a plain raw string there.
  const std::string not_cached =
      R"j({"assessment":null,"failure":{"category":"design","question_id":"q7","code":"chat_error"},)j"
      R"j("error":"context not cached (prepare missing or expired)","input_tokens":0,"output_tokens":0})j";

  const std::optional<signalr::HubMessage> answered = invoke("RunQuestionV2", kQuestion);
  ASSERT_TRUE(answered);
  // The streamed *error is evaluated only when the check fails, which is when it holds a value.
  EXPECT_FALSE(answered->error) << *answered->error;
  EXPECT_EQ(answered->result, not_cached);

  struct Case {
    const char* argument;
    bool readable;
  };
  // The unreadable arguments are a string for "assessments", a number for a failure's "code", and
  // a bare null. A null "assessments" inside an otherwise complete object still reads.
  const Case finalizes[] = {
      {R"({"assessments":"x"})", false},
      {R"({"eval_run_id":"r1","failures":[{"category":"design","question_id":"q7","code":7}]})", false},
      {"null", false},
      {R"({"eval_run_id":"r1","assessments":null,"failures":[],"model":"m"})", true},
  };
  for (const Case& c : finalizes) {
    SCOPED_TRACE(c.argument);
    const std::optional<signalr::HubMessage> finalized = invoke("FinalizeEvalV2", c.argument);
    ASSERT_TRUE(finalized);
    if (c.readable) {
      EXPECT_FALSE(finalized->error) << *finalized->error;
      // A readable request for an unprepared run completes normally and reports the failure inside
      // its result, whereas an unreadable one sets the completion's error and has no result.
      EXPECT_EQ(finalized->result, R"({"success":false,"error":"context not cached","aggregate":null})");
    } else {
      EXPECT_TRUE(finalized->error);
      EXPECT_FALSE(finalized->result);
    }
    // The connection goes on: the next question is answered as the first.
    const std::optional<signalr::HubMessage> next = invoke("RunQuestionV2", kQuestion);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result, not_cached);
  }

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitForExit(std::chrono::seconds(60)), 0) << daemon.Text();
}

}  // namespace
}  // namespace drav
