// The evaluation runner through the built daemon and the loopback test
// server: the server's evaluation commands and the daemon's replies.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/daemon/eval/eval_daemon_test.h"
#include "tests/support/daemon_process.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

class EvalRunnerDaemonTest : public EvalDaemonTest {};

// Commands of a run nobody prepared find nothing; a cancel only notes it;
// a prepare while a control client holds the fence is refused.
TEST_F(EvalRunnerDaemonTest, CommandsOfAnUnpreparedRunAndAPrepareUnderTheFenceAreRefused) {
  const boost::json::object question = Ask(
      "RunQuestionV2",
      R"({"eval_run_id":"r1","question":{"category":"design","id":"q7","text":"t","prompt":"p"},"index":1,"total":2})");
  EXPECT_EQ(boost::json::serialize(question.at("failure")),
            R"({"category":"design","question_id":"q7","code":"chat_error"})");
  EXPECT_EQ(question.at("error"), "context not cached (prepare missing or expired)");
  EXPECT_EQ(Ask("FinalizeEval", R"({"eval_run_id":"r1","verdicts":[],"model":"m"})").at("error"), "context not cached");
  EXPECT_EQ(Ask("FinalizeEvalV2", R"({"eval_run_id":"r1"})").at("error"), "context not cached");

  server_.InvokeClient("CancelEval", {R"({"eval_run_id":"r9"})"});
  EXPECT_TRUE(daemon_->WaitForLine("Cancelled eval r9", testing_support::kDaemonEventLimit)) << daemon_->Text();

  EXPECT_NE(Ctl({"fence", "evals", "commit"}).find("committed"), std::string::npos);
  const boost::json::object prepare =
      Ask("PrepareEval", R"({"eval_run_id":"r2","session_id":"s","model":"m","questions":[]})");
  EXPECT_EQ(prepare.at("success"), false);
  EXPECT_EQ(prepare.at("error"), "daemon is being renamed");
  EXPECT_TRUE(server_.eval_routes().Requests("GET", test_server::kEvalCatalogPath).empty())
      << "a refused prepare asks the server nothing";
}

// A catalog that does not offer the evidence route: the prepare takes the
// legacy route, the stand-in judge's fenced answer comes back as the
// question's assessment, the finalize posts the version 4 result, and the
// run's progress reaches the server in order.
TEST_F(EvalRunnerDaemonTest, ALegacyRunIsPreparedJudgedAndFinalizedWithItsProgressInOrder) {
  server_.eval_routes().Script(
      "GET", std::string(test_server::kEvalCatalogPath),
      {{200, R"({"retrospective_prompt":"Retro {SESSION_META} {VERDICTS_JSON}","retrospective_prompt_version":"r7",)"
             R"("questions":[{"category":"testing","id":"q1","title":"Tests","question_text":"Were tests run?",)"
             R"("prompt":"Judge {TRACE_JSON}","prompt_version":"p1","needs_tools":false}]})"}});
  server_.eval_routes().Script(
      "GET", "/api/sessions/s1/eval-context",
      {{200, R"({"session_id":"s1","session_chain":["s1"],"trace":[{"kind":"user",)"
             R"("timestamp":"2026-01-01T00:00:00Z","text":"hi"}],"compaction":{"threshold_bytes":0,"entries":1,)"
             R"("tool_results_total":3,"tool_results_truncated":1,"bytes_saved":7}})"}});
  server_.eval_routes().Script("POST", "/api/sessions/s1/evals/v4", {{200, "{}"}});
  boost::json::object envelope{{"type", "result"},
                               {"subtype", "success"},
                               {"is_error", false},
                               {"result",
                                "```json\n{\"category\":\"testing\",\"question_id\":\"q1\",\"outcome\":"
                                "\"assessed\",\"score\":2,\"verdict\":\"pass\",\"finding\":\"x\"}\n```"},
                               {"num_turns", 1},
                               {"modelUsage", {{"opus", {{"inputTokens", 100}, {"outputTokens", 20}}}}}};
  judge_->Scenario({{"stdout", boost::json::serialize(envelope)}});

  const boost::json::object prepared =
      Ask("PrepareEval", R"({"eval_run_id":"r1","session_id":"s1","model":"opus","chain":false,)"
                         R"("questions":[{"category":"testing","id":"q1","text":"t","prompt":"p"}]})");
  EXPECT_EQ(prepared.at("success"), true) << prepared << "\n" << daemon_->Text();
  EXPECT_EQ(prepared.at("route"), "legacy") << prepared;
  EXPECT_EQ(prepared.at("canonical_session_id"), "s1") << prepared;
  EXPECT_EQ(prepared.at("trace_entries"), 1) << prepared;

  const boost::json::object question = Ask(
      "RunQuestionV2",
      R"({"eval_run_id":"r1","question":{"category":"testing","id":"q1","text":"t","prompt":"p"},"index":1,"total":1})");
  ASSERT_TRUE(question.contains("assessment") && question.at("assessment").is_object()) << question << "\n"
                                                                                        << daemon_->Text();
  EXPECT_EQ(question.at("assessment").at("score"), 2) << question;
  EXPECT_EQ(question.at("assessment").at("verdict"), "warn") << "a score of 2 is corrected to a warning";
  EXPECT_EQ(question.at("input_tokens"), 100) << question;

  boost::json::object finalize{{"eval_run_id", "r1"},
                               {"assessments", boost::json::array{question.at("assessment")}},
                               {"failures", boost::json::array{}},
                               {"model", "opus"}};
  const boost::json::object finalized = Ask("FinalizeEvalV2", boost::json::serialize(finalize));
  EXPECT_EQ(finalized.at("success"), true) << finalized << "\n" << daemon_->Text();
  const auto posts = server_.eval_routes().Requests("POST", "/api/sessions/s1/evals/v4");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find(R"("coverage_policy_version":"coverage-v1")"), std::string::npos) << posts[0].body;
  // The run is over: its state is gone.
  EXPECT_EQ(Ask("FinalizeEvalV2", boost::json::serialize(finalize)).at("error"), "context not cached");

  // The run's progress reaches the server in order, and the version 2
  // question relays none of its own.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        const std::vector<std::string> events = EvalEvents();
        return !events.empty() && events.back() == "EvalFinished";
      },
      testing_support::kDaemonEventLimit))
      << daemon_->Text();
  const std::vector<std::string> events = EvalEvents();
  EXPECT_EQ(events.front(), "EvalStarted");
  for (const std::string& event : events) EXPECT_FALSE(event.starts_with("EvalQuestion")) << event;
}

}  // namespace
}  // namespace drav
