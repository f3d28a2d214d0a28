// The pinned GitHub Copilot CLI's ACP server answers the daemon's own
// initialize, offline and signed out, on both command lines the daemon
// starts it with (a person's agent, and an unattended reviewer's with its
// trust flags): the protocol version and the session loading the daemon's
// resumes rely on. A session needs a sign-in, so nothing goes further. Run
// by scripts/copilot-job, which installs the CLI and names it in
// DRAV_COPILOT_PATH; never part of the default test run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "core/contracts/acp_records.h"
#include "daemon/acp/acp_child_process.h"
#include "daemon/acp/acp_connection.h"
#include "daemon/acp/acp_vendor_descriptors.h"
#include "daemon/acp/vendor_tables/acp_vendor_table.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/acp_conversation_doubles.h"
#include "tests/support/process_test_util.h"
#include "tests/support/scratch_dir_test.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

using json::JsonElement;
using testing_support::AwaitInTest;

class CopilotJobTest : public testing_support::ScratchDirTest {};

TEST_F(CopilotJobTest, BothCommandLinesAnswerTheDaemonsInitializeOffline) {
  const char* program = std::getenv("DRAV_COPILOT_PATH");
  ASSERT_TRUE(program != nullptr && *program != '\0')
      << "DRAV_COPILOT_PATH names no Copilot CLI: run this binary through scripts/copilot-job";
  const AcpVendorDescriptor& copilot = AcpVendorDescriptors::Copilot();
  std::vector<std::string> reviewer = copilot.Argv();
  reviewer.insert(reviewer.end(), copilot.UnattendedTrustArgv().begin(), copilot.UnattendedTrustArgv().end());
  struct Case {
    const char* label;
    std::vector<std::string> args;
  };
  const Case cases[] = {{"agent", copilot.Argv()}, {"reviewer", reviewer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::filesystem::path home = root_ / c.label;
    std::filesystem::create_directories(home);
    // A scratch home and nothing of ours: no sign-in, no token, no config.
    const std::vector<std::string> environment = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string(),
                                                  "LANG=C.UTF-8", "XDG_CONFIG_HOME=" + (home / ".config").string()};
    boost::asio::io_context io;
    SpawnRequest request{program, c.args, environment, home.string()};
    auto child = AcpChildProcess::Start(io.get_executor(), request, SystemClock(), Logger("test.acp.copilot"), false,
                                        "copilot");
    ASSERT_TRUE(child.has_value()) << child.error().message;
    AcpConnection connection((*child)->Child(), Logger("test.acp.copilot"), false);
    connection.SetHandler(std::make_shared<testing_support::ScriptedConversation>());
    bool loop_done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await connection.RunAsync();
          loop_done = true;
        },
        testing_support::FailTestOnException{"read loop"});

    auto reply = AwaitInTest(io, connection.RequestAsync(
                                     "initialize", json::ParseElement(json::Write(OurInitializeParams()).value()).value()));
    ASSERT_TRUE(reply.has_value() && reply->has_value());
    const AcpReply& initialized = **reply;
    ASSERT_FALSE(initialized.error) << initialized.error->message.value_or("");
    auto result = json::Read<InitializeResult>(initialized.result.text());
    ASSERT_TRUE(result.has_value()) << initialized.result.text();
    EXPECT_EQ(result->protocol_version, 1);
    // The daemon resumes a Copilot session after a reconnect and a restart
    // by loading it.
    ASSERT_TRUE(copilot.SupportsRestartResume());
    EXPECT_TRUE(result->agent_capabilities && result->agent_capabilities->load_session) << initialized.result.text();
    const boost::json::object raw = boost::json::parse(initialized.result.text()).as_object();
    EXPECT_EQ(raw.at("agentInfo").at("version"), "1.0.102") << initialized.result.text();
    // Signed out: the answer says how to sign in.
    EXPECT_FALSE(raw.at("authMethods").as_array().empty()) << initialized.result.text();

    connection.Dispose();
    testing_support::WaitFor([&] { return loop_done; }, &io);
    bool disposed = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await (*child)->DisposeAsync();
          disposed = true;
        },
        testing_support::FailTestOnException{"dispose"});
    EXPECT_TRUE(testing_support::WaitFor([&] { return disposed; }, &io));
  }
}

}  // namespace
}  // namespace drav
