// The pinned Pi coding agent loads the reviewer extension the daemon
// embeds, from a launch directory the daemon's own parts write, with a
// stand-in result server (tests/daemon/vendors/pi/mcp_stand_in.mjs): Pi's
// session start leaves a readiness report that lists exactly the launch's
// tools, and a manifest naming a tool the server lacks makes Pi exit before
// it answers, with the reviewer's own arguments. Run by scripts/pi-job;
// never part of the default test run.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/process/process_spawn.h"
#include "daemon/acp/runtime/acp_activity.h"
#include "daemon/host/null_parts.h"
#include "daemon/vendors/pi/pi_reviewer_launch.h"
#include "daemon/vendors/pi/pi_rpc_hosted_agent_runtime.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/acp_interaction_doubles.h"
#include "tests/support/build_paths.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace asio = boost::asio;

class PiReviewerExtensionJobTest : public testing_support::ScratchDirTest {
 protected:
  // Starts the real Pi with the extension of a launch over `servers`, whose
  // `surface` is what the manifest asks for; answers whether its session
  // became ready, and the launch's paths.
  std::pair<bool, PiReviewerLaunchPaths> Launch(const std::string& agent, const std::vector<AcpMcpServerSpec>& servers,
                                                const std::vector<PiReviewerTool>& surface) {
    const char* program = std::getenv("DRAV_PI_PATH");
    EXPECT_NE(program, nullptr) << "DRAV_PI_PATH names the pinned pi (scripts/pi-job)";
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "work");
    const std::string manifest = PiReviewerManifest::Build((root_ / "work").string(), servers, surface);
    Result<PiReviewerLaunchPaths> paths =
        PiReviewerLaunchDir::Create((root_ / "state").string(), "job", agent, manifest, Logger("pi-job"));
    EXPECT_TRUE(paths) << paths.error().message;
    asio::io_context io;
    SpawnRequest request{.file_name = program,
                         .args = {"--mode", "rpc", "--no-extensions", "-e", paths->extension, "--tools",
                                  PiReviewerToolSurface::AllowlistArg(surface), "--no-context-files", "--no-skills",
                                  "--no-prompt-templates", "--no-themes", "--system-prompt", paths->system_prompt,
                                  "--append-system-prompt", "", "--offline", "--session-dir", paths->sessions},
                         .environment = ChildEnvironment(
                             {{"HOME", (root_ / "home").string()}, {"DRAV_PI_REVIEWER_MANIFEST", paths->manifest}}),
                         .working_directory = (root_ / "work").string()};
    Result<std::unique_ptr<LineProtocolChild>> process =
        StartPiRpcChild(io.get_executor(), std::move(request), SystemClock(), Logger("pi-job"));
    EXPECT_TRUE(process) << process.error().message;
    testing_support::ScriptedInteractionRoute route;
    PiRpcHostedAgentRuntime runtime(io.get_executor(), std::move(*process), Logger("pi-job"), SystemClock(),
                                    MakeShared<NoAcpActivity>(), route,
                                    PiRuntimeSetup{.agent_id = agent, .cwd = (root_ / "work").string()});
    std::optional<Result<Done>> ready = testing_support::AwaitInTest(io, runtime.SessionReady().Wait());
    EXPECT_TRUE(testing_support::AwaitInTest(io, [](PiRpcHostedAgentRuntime& r) -> asio::awaitable<bool> {
      co_await r.DisposeAsync();
      co_return true;
    }(runtime)));
    return {ready && *ready, *paths};
  }

  static AcpMcpServerSpec ResultChannel(const std::string& tools) {
    return AcpMcpServerSpec{.name = "drav-flow-result",
                            .command = "/usr/bin/env",
                            .args = {"node", std::string(DRAV_SOURCE_DIR) + "/tests/daemon/vendors/pi/mcp_stand_in.mjs",
                                     R"({"tools":[)" + tools + "]}"}};
  }
};

TEST_F(PiReviewerExtensionJobTest, TheRealPiRegistersTheLaunchsToolsOrExitsWhenOneIsMissing) {
  const std::vector<AcpMcpServerSpec> servers = {ResultChannel(R"("submit_review_result","send_flow_message")")};
  const std::vector<PiReviewerTool> surface = *PiReviewerToolSurface::For(servers);
  const auto [ready, paths] = Launch("ok", servers, surface);
  EXPECT_TRUE(ready);
  EXPECT_EQ(PiReviewerReadiness::Verify(paths.ready, surface), std::nullopt);

  const std::vector<AcpMcpServerSpec> lacking = {ResultChannel(R"("send_flow_message")")};
  const auto [lacking_ready, lacking_paths] = Launch("lacking", lacking, *PiReviewerToolSurface::For(lacking));
  EXPECT_FALSE(lacking_ready);
  EXPECT_FALSE(std::filesystem::exists(lacking_paths.ready));
}

}  // namespace
}  // namespace drav
