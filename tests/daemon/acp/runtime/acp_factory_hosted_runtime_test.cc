// The ACP factory with the real ACP runtime class behind it: a vendor launch
// spawns the scripted agent as a real child on real pipes, the runtime's
// first turn streams to its transcript, and stop and disposal leave no
// process behind.

#include <signal.h>
#include <sys/types.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "daemon/acp/runtime/acp_hosted_runtime.h"
#include "daemon/acp/runtime/acp_runtime_factory.h"
#include "daemon/acp/runtime/kiro/kiro_mcp_surface_monitor.h"
#include "daemon/acp/vendor_tables/acp_vendor_table.h"
#include "daemon/host/acp_launch_parts.h"
#include "recording/redaction/secret_line_redactor.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/acp_activity_doubles.h"
#include "tests/support/acp_interaction_doubles.h"
#include "tests/support/build_paths.h"
#include "tests/support/manual_clock.h"
#include "tests/support/permission_bridge_doubles.h"
#include "tests/support/policy_judge_doubles.h"
#include "tests/support/process_test_util.h"
#include "tests/support/python_interpreter.h"
#include "tests/support/scratch_dir_test.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::AwaitInTest;

// Launches go through the real factory and runtime class against a generated shell script, while
// the clock, interaction route, journals and decision logs are test doubles. SetUp writes the
// script, Factory wires the parts around it, and the tests then drive io_ through Await, Run or
// WaitFor. The activity and pid-record doubles are members shared with the factory, so a test
// reads from them what the runtime reported.
class AcpFactoryHostedRuntimeTest : public testing_support::ScratchDirTest {
 protected:
  void SetUp() override {
    // The base comes first because root_ is used for each path built below.
    ScratchDirTest::SetUp();
    // The vendor's program: the runtime agent, which ignores the vendor's
    // own arguments and logs every frame it receives.
    program_ = (root_ / "vendor-agent").string();
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run. `exec` puts the interpreter in the shell's place
    // under the same pid, so a signal to the recorded pid hits the agent itself. The script passes
    // no "$@", which is how the vendor's arguments get dropped.
    std::ofstream(program_) << "#!/bin/sh\nexec " << testing_support::PythonInterpreter() << " " << DRAV_SOURCE_DIR
                            << "/tests/support/acp_runtime_agent.py --log " << (root_ / "received.log").string()
                            << "\n";
    ::chmod(program_.c_str(), 0755);
  }

  void TearDown() override {
    // A stopped io_context runs nothing until it is restarted; poll then runs the handlers that
    // are ready, without waiting, while the scratch directory and the fixture's members still
    // exist.
    io_.restart();
    io_.poll();
    ScratchDirTest::TearDown();
  }

  std::unique_ptr<AcpHostedAgentRuntimeFactory> Factory() {
    AcpLaunchSettings settings;
    settings.program = program_;
    settings.reviewer_state_directory = (root_ / "state").string();
    settings.daemon_epoch = "e1";
    AcpFactoryServices services;
    services.clock = clock_;
    // One route object serves both as the interactions part and as the permission server below.
    Shared<testing_support::ScriptedInteractionRoute> route = MakeShared<testing_support::ScriptedInteractionRoute>();
    // The activity and pid-record parts wrap the fixture's own doubles, so stages_ and
    // recorded_pids_ fill as the runtime works. The designated initializers must stay in the
    // declaration order of AcpFactoryParts.
    AcpFactoryParts parts{.launch = DaemonAcpLaunchParts(nullptr, settings.reviewer_state_directory, CancelToken()),
                          .construct_runtime = MakeShared<AcpRuntimeConstructorOf<AcpHostedRuntime>>(),
                          .interactions = route,
                          .permission_server = route,
                          .prompts = testing_support::UnwatchedPromptBroker(io_.get_executor()),
                          .decisions = MakeShared<testing_support::RecordedDecisionLog>(),
                          .pid_records = MakeShared<testing_support::FixedAcpPidRecordSource>(pid_record_),
                          .activity = MakeShared<testing_support::FixedAcpActivitySource>(activity_),
                          .journals = MakeShared<testing_support::ScriptedAcpJournals>(),
                          .stderr_redactor = MakeShared<SecretLineRedactor>(),
                          .mcp_surface_monitors = MakeShared<KiroMcpSurfaceMonitors>(),
                          .policy_judge = MakeShared<testing_support::ScriptedJudgeGateway>(),
                          .policy_decisions = MakeShared<testing_support::RecordingPolicyDecisionEvents>(),
                          .policy_redactor = MakeShared<SecretLineRedactor>()};
    return std::make_unique<AcpHostedAgentRuntimeFactory>(AcpVendorDescriptors::Cursor(), settings, std::move(parts),
                                                          std::move(services));
  }

  // The launch test expects the session's working directory to equal source_repo_path. A prompt of
  // the form "say:x|y" makes the agent stream the pieces between the bars as separate chunks.
  static RuntimeStartContext Context(std::string prompt) {
    RuntimeStartContext context;
    context.agent_id = "agent-1";
    context.source_repo_path = "/tmp";
    context.server_url = "https://team.example";
    context.brindaval_path = "/opt/drav/bin/drav";
    context.work = WorkLocation::kOwnedWorktree;
    context.prompt = std::move(prompt);
    return context;
  }

  template <typename T>
  T Await(asio::awaitable<T> task) {
    // The optional is empty when the task did not end. Throwing then ends the test body, which a
    // non-fatal expectation alone would not do, and keeps the dereference below from touching an
    // empty optional.
    std::optional<T> result = AwaitInTest(io_, std::move(task));
    EXPECT_TRUE(result.has_value()) << "the task did not end";
    if (!result) throw std::runtime_error("the task did not end");
    return std::move(*result);
  }

  void Run(asio::awaitable<void> task) {
    // A void task has no value to put in AwaitInTest's optional, so the wrapper returns true once
    // it has ended. The task is passed as a parameter and not captured, so it lives in the
    // coroutine's own frame.
    auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    };
    EXPECT_TRUE(AwaitInTest(io_, wrapped(std::move(task))).has_value());
  }

  // The transcript's envelopes up to and including the first of `kind`.
  std::vector<AcpEventEnvelope> ReadUntil(IAcpTranscriptSource& transcript, std::string_view kind) {
    // Reading consumes the transcript, so a later call goes on after the envelope where this one
    // stopped. The loop also stops when the transcript gives no envelope, so the last entry need
    // not be of the wanted kind and callers check it.
    std::vector<AcpEventEnvelope> read;
    while (true) {
      std::optional<AcpEventEnvelope> envelope = Await(transcript.ReadEnvelopeAsync({}));
      if (!envelope) break;
      read.push_back(*envelope);
      if (envelope->kind == kind) break;
    }
    return read;
  }

  // The clock outlives the loop whose waits refer to it.
  testing_support::ManualClock clock_;
  asio::io_context io_;
  std::string program_;
  Shared<testing_support::RecordingAcpActivity> activity_ = MakeShared<testing_support::RecordingAcpActivity>();
  // This refers into the double, so activity_ must be declared first; pointing activity_ at
  // another object later would leave this on the old one.
  std::vector<std::string>& stages_ = activity_->stages;
  Shared<testing_support::RecordingAcpPidRecord> pid_record_ = MakeShared<testing_support::RecordingAcpPidRecord>();
  std::vector<pid_t>& recorded_pids_ = pid_record_->pids;
};

TEST_F(AcpFactoryHostedRuntimeTest, LaunchRunsTurnsAndLeavesNoProcessAfterDisposal) {
  auto factory = Factory();
  Result<HostedRuntimeStart> started = Await(factory->StartAsync(Context("say:hel|lo"), {}));
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(started->roles.transcript);
  // The runtime is reached through its interface. An object of another class would make the cast
  // null and the addresses differ; the comparison also relies on the interface sitting at the
  // start of the object.
  EXPECT_EQ(static_cast<const void*>(&started->roles.runtime.get()),
            static_cast<const void*>(dynamic_cast<AcpHostedRuntime*>(&started->roles.runtime.get())))
      << "the factory publishes the ACP runtime class itself";
  EXPECT_EQ((*started->roles.transcript)->AcpSessionId(), "sess-1");
  EXPECT_EQ((*started->roles.transcript)->Cwd(), "/tmp");
  EXPECT_EQ(stages_, (std::vector<std::string>{"spawned", "initialized", "session_created", "model_set"}))
      << "the factory's activity hooks reach the runtime";
  // The pid is kept as a plain number because it is checked again after disposal.
  const pid_t pid = started->roles.runtime->Pid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(testing_support::IsGone(pid));

  // The first prompt came with the launch; its streamed chunks reach the
  // transcript as one assistant text.
  std::vector<AcpEventEnvelope> first = ReadUntil(started->roles.transcript->get(), "assistant_text");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().kind, "user_message");
  EXPECT_EQ(first.front().text, "say:hel|lo");
  EXPECT_EQ(first.back().kind, "assistant_text");
  // The two chunks "hel" and "lo" come out as one envelope with the text "hello".
  EXPECT_EQ(first.back().text, "hello");

  // A person's input through the published runtime is a second turn.
  Result<void> sent = Await(started->roles.runtime->SendUserInputAsync("say:again"));
  ASSERT_TRUE(sent) << sent.error().message;
  std::vector<AcpEventEnvelope> second = ReadUntil(started->roles.transcript->get(), "assistant_text");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back().text, "again");

  std::shared_ptr<IHostedAgentRuntime> runtime = started->roles.runtime;
  // Overwriting the result with an error destroys the launch's roles, so `runtime` becomes the
  // test's own last reference. Without this the expiry check at the end could not succeed.
  started = Error::Make("test", "released");
  Run(runtime->RequestGracefulStopAsync());
  Run(runtime->DisposeAsync());
  // The child's end is only seen after a while, so the check repeats while the loop runs.
  EXPECT_TRUE(testing_support::WaitFor([&] { return testing_support::IsGone(pid); }, &io_));
  EXPECT_TRUE(runtime->HasExited());
  // A coroutine that still holds a shared pointer to the runtime would keep this weak pointer
  // alive after the reset, which is how a leftover task shows.
  std::weak_ptr<IHostedAgentRuntime> left = runtime;
  runtime.reset();
  EXPECT_TRUE(testing_support::WaitFor([&] { return left.expired(); }, &io_))
      << "a task of the runtime outlived its disposal";
}

// A child that dies between turns is replaced through the factory's own
// spawn, its pid recorded through the factory's seam, and the session goes
// on in the new child.
TEST_F(AcpFactoryHostedRuntimeTest, ADeadChildIsReplacedThroughTheFactory) {
  auto factory = Factory();
  Result<HostedRuntimeStart> started = Await(factory->StartAsync(Context("say:one"), {}));
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_EQ(ReadUntil(started->roles.transcript->get(), "assistant_text").back().text, "one");
  // Counters and the phase are read through the concrete class. This pointer owns nothing and is
  // valid only while `started`, and later `owned`, holds the runtime.
  auto* runtime = dynamic_cast<AcpHostedRuntime*>(&started->roles.runtime.get());
  ASSERT_NE(runtime, nullptr);
  const pid_t first_pid = runtime->Pid();

  // The first turn must be over before the kill, so that the crash falls between turns and not
  // inside a written one.
  Run(started->roles.runtime->WaitForTurnIdleAsync({}));
  ::kill(first_pid, SIGKILL);
  // Both conditions are needed: the count shows that the resume happened, the phase that the
  // runtime is serving again, so Pid() below names the new child.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] { return runtime->Counters().resume_count == 1 && runtime->CurrentPhase() == AcpHostedRuntime::Phase::kRunning; },
      &io_));
  EXPECT_TRUE(testing_support::IsGone(first_pid));
  const pid_t second_pid = runtime->Pid();
  EXPECT_NE(second_pid, first_pid);
  // Equality with a single pid also shows that the first child's pid did not go through this
  // record; only the replacement's did.
  EXPECT_EQ(recorded_pids_, std::vector<pid_t>{second_pid});
  EXPECT_FALSE(runtime->HasExited());

  // The input goes to the same published runtime object; its caller does not need a new handle
  // after the crash.
  ASSERT_TRUE(Await(started->roles.runtime->SendUserInputAsync("say:two")));
  std::vector<AcpEventEnvelope> after = ReadUntil(started->roles.transcript->get(), "assistant_text");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().text, "two");

  std::shared_ptr<IHostedAgentRuntime> owned = started->roles.runtime;
  started = Error::Make("test", "released");
  // Disposal comes without a graceful stop here and must end the replacement child by itself.
  Run(owned->DisposeAsync());
  EXPECT_TRUE(testing_support::WaitFor([&] { return testing_support::IsGone(second_pid); }, &io_));
  std::weak_ptr<IHostedAgentRuntime> left = owned;
  owned.reset();
  EXPECT_TRUE(testing_support::WaitFor([&] { return left.expired(); }, &io_));
}

}  // namespace
}  // namespace drav
