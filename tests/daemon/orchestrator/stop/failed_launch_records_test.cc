#include "daemon/orchestrator/stop/failed_launch_records.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "daemon/orchestrator/agent_instance.h"
#include "tests/daemon/orchestrator/orchestrator_test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

class StoredFailedLaunchesTest : public testing_support::ScratchDirTest {};

// A failed launch's screen passes the secret redactor before it becomes the
// reason the server is told: plain screen text is redacted as text, and a
// screen that is one JSON value as JSON.
TEST_F(StoredFailedLaunchesTest, ScreenTextIsRedactedOfSecrets) {
  testing_support::ManualClock clock;
  StoredFailedLaunches records(clock, (root_ / "failed").string(), Logger("failed"));
  struct Case {
    std::string screen;
    std::string reason;
  };
  const Case cases[] = {
      {"error: bad credentials ghp_1234567890 rejected", "error: bad credentials [REDACTED] rejected"},
      {"Welcome, nothing secret here", "Welcome, nothing secret here"},
      {R"({"token":"abc","message":"ghp_1234567890"})", R"({"token":"[REDACTED]","message":"[REDACTED]"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    EXPECT_EQ(records.RedactScreenText(c.screen), c.reason);
  }
}

// The capture keeps the raw output tail and the reason, owner-only.
TEST_F(StoredFailedLaunchesTest, StoreWritesTheCaptureOwnerOnly) {
  testing_support::ManualClock clock;
  const std::filesystem::path directory = root_ / "state" / "agents" / "failed";
  StoredFailedLaunches records(clock, directory.string(), Logger("failed"));
  boost::asio::io_context io;
  AgentInstance agent(io.get_executor(),
                      AgentInstance::Launch{.id = "a1"}, MakeShared<orchestrator_testing::ExitedRuntime>());
  agent.output_buffer.Append("TOKEN=raw-tail\n");
  records.Store(agent, "Process exited immediately (exit code 3)");

  const std::filesystem::path capture = directory / (FailedLaunchLog::SafeName("a1") + ".log");
  ASSERT_TRUE(std::filesystem::exists(capture));
  EXPECT_EQ(std::filesystem::status(capture).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream file(capture);
  const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("Process exited immediately (exit code 3)"), std::string::npos);
  EXPECT_NE(content.find("TOKEN=raw-tail"), std::string::npos);
}

}  // namespace
}  // namespace drav
