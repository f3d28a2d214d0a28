// The pinned Pi coding agent in its RPC mode under the daemon's runtime
// and model probe: the identity handshake gets a session id, the command
// list is asked for, and get_available_models is answered, all offline with
// a scratch home. Run by scripts/pi-job, which names the program in
// DRAV_PI_PATH; never part of the default test run.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/process/process_spawn.h"
#include "daemon/acp/runtime/acp_activity.h"
#include "daemon/host/null_parts.h"
#include "daemon/vendors/pi/pi_model_catalog_probe.h"
#include "daemon/vendors/pi/pi_rpc_hosted_agent_runtime.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/acp_interaction_doubles.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace asio = boost::asio;

class PiRpcJobTest : public testing_support::ScratchDirTest {};

TEST_F(PiRpcJobTest, TheRealPiAnswersTheHandshakeAndTheModelProbeOffline) {
  const char* program = std::getenv("DRAV_PI_PATH");
  ASSERT_NE(program, nullptr) << "DRAV_PI_PATH names the pinned pi (scripts/pi-job)";
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(root_ / "work");
  const std::map<std::string, std::string> scratch{{"HOME", (root_ / "home").string()}};
  asio::io_context io;
  SpawnRequest request{.file_name = program,
                       .args = {"--mode", "rpc", "--no-session"},
                       .environment = ChildEnvironment(scratch),
                       .working_directory = (root_ / "work").string()};
  Result<std::unique_ptr<LineProtocolChild>> process =
      StartPiRpcChild(io.get_executor(), std::move(request), SystemClock(), Logger("pi-job"));
  ASSERT_TRUE(process) << process.error().message;
  testing_support::ScriptedInteractionRoute route;
  PiRpcHostedAgentRuntime runtime(io.get_executor(), std::move(*process), Logger("pi-job"), SystemClock(),
                                  MakeShared<NoAcpActivity>(), route,
                                  PiRuntimeSetup{.agent_id = "job-1", .cwd = (root_ / "work").string()});
  std::optional<Result<Done>> ready = testing_support::AwaitInTest(io, runtime.SessionReady().Wait());
  ASSERT_TRUE(ready);
  ASSERT_TRUE(*ready) << ready->error().message;
  EXPECT_FALSE(runtime.AcpSessionId().value_or("").empty());
  EXPECT_TRUE(testing_support::AwaitInTest(io, [](PiRpcHostedAgentRuntime& r) -> asio::awaitable<bool> {
    co_await r.DisposeAsync();
    co_return true;
  }(runtime)));

  setenv("HOME", (root_ / "home").c_str(), 1);
  std::optional<Result<std::optional<ModelCatalog>>> probed = testing_support::AwaitInTest(
      io, PiModelCatalogProbe::RunAsync(io.get_executor(), program, (root_ / "pi-probe").string(), SystemClock(),
                                        Logger("pi-job"), CancelToken{}));
  ASSERT_TRUE(probed);
  ASSERT_TRUE(*probed);
  EXPECT_TRUE(probed->value().has_value()) << "an answer with a list, empty without credentials";
}

}  // namespace
}  // namespace drav
