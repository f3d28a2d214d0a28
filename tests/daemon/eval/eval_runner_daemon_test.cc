// The evaluation runner through the built daemon and the loopback test
// server: the server's evaluation commands and the daemon's replies.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process/process_runner.h"
#include "tests/support/binary_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/scratch_dir_test.h"
#include "tools/test_server/test_hub_server.h"

namespace drav {
namespace {

using namespace std::chrono_literals;
using testing_support::DaemonProcess;

class EvalRunnerDaemonTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    ASSERT_TRUE(server_.Start());
    server_.auth().AcceptClientCredentials("machine-evals", "secret-evals");
    daemon_ =
        std::make_unique<DaemonProcess>(testing_support::DrainingDaemonOptions(root_, server_.base_url(), "evals"));
    ASSERT_TRUE(daemon_->WaitForLine("Connected and registered as 'evals'", testing_support::kDaemonConnectLimit))
        << daemon_->Text();
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->WaitForExit(testing_support::kDaemonEventLimit), 0) << daemon_->Text();
    }
    ScratchDirTest::TearDown();
  }

  // The daemon's answer to the server's `method` with `argument`.
  boost::json::object Ask(const std::string& method, const std::string& argument) {
    const std::string id = server_.InvokeClient(method, {argument}, /*expect_result=*/true);
    std::optional<signalr::HubMessage> done =
        test_server::WaitForCompletion(server_, id, testing_support::kDaemonEventLimit);
    EXPECT_TRUE(done.has_value()) << method << "\n" << daemon_->Text();
    EXPECT_TRUE(done && done->result) << method << ": " << (done ? done->error.value_or("") : "");
    if (!done || !done->result) return {};
    return boost::json::parse(*done->result).as_object();
  }
  std::string Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), (root_ / "daemons" / "evals.sock").string());
    RunOptions options;
    options.timeout = 60s;
    auto result = ProcessRunner().Run(DRAV_CTL_BINARY, std::move(args), options);
    return result ? result->stdout_text : std::string();
  }

  test_server::TestHubServer server_;
  std::unique_ptr<DaemonProcess> daemon_;
};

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

}  // namespace
}  // namespace drav
