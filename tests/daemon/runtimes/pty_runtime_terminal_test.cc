// The terminal runtime against a real program on a real pseudo-terminal:
// what the program reads on its raw-mode standard input is exactly what a
// person pasting and pressing Enter would have produced.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>

#include "daemon/runtimes/pty_hosted_agent_runtime.h"
#include "daemon/runtimes/pty_hosted_agent_runtime_factory.h"
#include "tests/daemon/pty/pty_test_fixture.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/runtime_test_files.h"
#include "tests/support/test_task.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {

namespace asio = boost::asio;

// Takes over its terminal, turns bracketed paste on, logs every byte it
// reads and leaves when it was told "/exit" and Enter.
constexpr const char* kProgram = R"(import os, sys, tty
tty.setraw(0)
log = open(sys.argv[1], "ab", buffering=0)
os.write(1, b"\x1b[?2004hready> ")
seen = b""
while not seen.endswith(b"/exit\r"):
    data = os.read(0, 4096)
    if not data:
        break
    log.write(data)
    seen += data
)";

using testing_support::ReadText;

class PtyRuntimeTerminalTest : public testing_support::PtyTest {};

TEST_F(PtyRuntimeTerminalTest, ARawModeProgramReadsOneBracketedPasteThenEnterAndOnStopExitThenEnter) {
  const std::filesystem::path log = root_ / "stdin.log";
  PtySpawnOptions options;
  options.file = testing_support::PythonInterpreter();
  options.args = {"-c", kProgram, log.string()};
  auto process = TrySpawn(options);
  ASSERT_TRUE(process) << process.error().message;

  auto runtime = PtyHostedAgentRuntime::Create(io_.get_executor(), *process, SystemClock(), Logger("pty"),
                                               MakeShared<PersonRowClassifier>(), PtyRuntimeSettings{.vendor = "codex", .ready_on_bracketed_paste = true});
  ASSERT_TRUE(runtime);
  // The orchestrator's output pump.
  auto pump = [](std::shared_ptr<PtyHostedAgentRuntime> agent) -> asio::awaitable<void> {
    while (co_await agent->ReadOutputAsync({})) {
    }
  };
  asio::co_spawn(io_, pump(*runtime), testing_support::FailTestOnException{"output pump"});

  ASSERT_TRUE((*runtime)->DeliverLaunchPrompt("line1\nline2", std::nullopt));
  const std::string pasted = "\x1b[200~line1\nline2\x1b[201~\r";
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    io_.restart();
    io_.poll();
    return (*runtime)->LaunchPromptDelivery()->IsDone() && ReadText(log) == pasted;
  })) << ReadText(log);
  EXPECT_EQ(**(*runtime)->LaunchPromptDelivery()->Peek(), LaunchPromptOutcome::kDelivered);

  bool stopped = false;
  auto stop = [](std::shared_ptr<PtyHostedAgentRuntime> agent, bool& done) -> asio::awaitable<void> {
    co_await agent->RequestGracefulStopAsync();
    done = true;
  };
  asio::co_spawn(io_, stop(*runtime, stopped), testing_support::FailTestOnException{"stop"});
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    io_.restart();
    io_.poll();
    return stopped && (*process)->HasExited();
  }));
  EXPECT_EQ(ReadText(log), pasted + "/exit\r");
  EXPECT_EQ((*process)->ExitCode(), 0);
  Run((*runtime)->DisposeAsync());
}

}  // namespace
}  // namespace drav
