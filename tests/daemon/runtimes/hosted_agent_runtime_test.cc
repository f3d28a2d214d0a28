/*
 * Pins the behaviour that a hosted runtime or factory inherits when it overrides just the required
 * methods, and the rules by which an input counts as admitted. The stub runtimes either answer at
 * once or hold a write open, and their coroutines run on an io_context local to the test.
 * Dispatched input is followed from the runtime's send to an InputAdmissionResult, whose layers
 * separate a refusal from a write that fails later. The last tests check which optional roles are
 * found on a runtime and how a refusal is worded.
 */
#include "daemon/runtimes/hosted_agent_runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/runtimes/hosted_agent_runtime_factory.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/test_task.h"

namespace drav {
namespace {

namespace asio = boost::asio;
using testing_support::AwaitInTest;

// Supplies only what the contract requires; records every plain write.
class MinimalRuntime : public IHostedAgentRuntime {
 public:
  std::string Vendor() const override { return "claude"; }
  int Pid() const override { return 42; }
  bool HasExited() const override { return false; }
  std::optional<int> ExitCode() const override { return std::nullopt; }
  asio::awaitable<void> WaitForEndAsync(CancelToken) override { co_return; }
  // The refusal returns before push_back, so a refused text leaves no trace in written. It carries
  // kInputNotAdmitted, the reason that InputAdmission::Of tells apart from other failures.
  asio::awaitable<Result<void>> SendUserInputAsync(std::string text) override {
    if (refuse) co_return Error::Make(RuntimeStartReason::kInputNotAdmitted, "runtime is terminal; this input was not queued.");
    written.push_back(std::move(text));
    co_return Result<void>();
  }
  asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string) override { co_return Result<void>(); }
  asio::awaitable<void> RequestGracefulStopAsync() override { co_return; }
  asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds>) override { co_return; }
  asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds>) override { co_return; }
  asio::awaitable<void> DisposeAsync() override { co_return; }

  std::vector<std::string> written;
  // Read on each send, so a test can accept some texts and then refuse later ones on the same
  // object.
  bool refuse = false;
};

TEST(HostedAgentRuntimeTest, DefaultsOfARuntimeThatOverridesNothing) {
  asio::io_context io;
  MinimalRuntime runtime;
  EXPECT_EQ(runtime.RuntimeTransport(), "pty");
  EXPECT_EQ(runtime.VendorResumeToken(), std::nullopt);
  EXPECT_EQ(runtime.StartIdentity(), std::nullopt);
  EXPECT_FALSE(runtime.LaunchPromptUnconfirmed());
  EXPECT_FALSE(runtime.LaunchPromptDelivery().has_value());
  EXPECT_FALSE(runtime.LaunchPromptOverdue().has_value());
  EXPECT_FALSE(runtime.RequiresSourceClaimBeforeFirstTurn());
  bool asked = false;
  // The callback would answer true, yet the default must answer false. An empty optional does not
  // equal false either, so the coroutine has to give a result.
  EXPECT_EQ(AwaitInTest(io, runtime.ResubmitAsync([&] { return asked = true; })), false);
  CompactionStart compaction = runtime.StartCompaction(json::Guid{});
  // An unsupported compaction carries neither a write nor a completion, so kind has to be looked
  // at before either is used.
  EXPECT_EQ(compaction.kind, CompactionStart::Kind::kUnsupported);
  EXPECT_FALSE(compaction.written.has_value());
  EXPECT_FALSE(compaction.completed.has_value());

  // Both awaits return nothing, so the wrapper adds a true that can be seen only after the second
  // one has been passed.
  auto idle_then_first_turn = [&]() -> asio::awaitable<bool> {
    co_await runtime.WaitForTurnIdleAsync({});
    co_await runtime.BeginFirstTurnAsync({});
    co_return true;
  };
  EXPECT_EQ(AwaitInTest(io, idle_then_first_turn()), true);
}

// The default methods funnel into SendUserInputAsync, where MinimalRuntime records the text.
// Comparing the whole vector catches a path that sends twice, drops the text or changes the order.
TEST(HostedAgentRuntimeTest, EachDefaultInputPathWritesTheTextOnceThroughSendUserInput) {
  asio::io_context io;
  MinimalRuntime runtime;
  ASSERT_TRUE(AwaitInTest(io, runtime.SendUserInputAndWaitForWriteAsync("one"))->has_value());
  ASSERT_TRUE(AwaitInTest(io, runtime.SendOwnerInputAsync("two"))->has_value());
  std::optional<InputAdmissionResult> admission = AwaitInTest(io, runtime.SendDispatchedInputAsync("three", {}));
  // The layers are peeled in order: the outer optional says the coroutine gave a result, the
  // Result says the input was not refused, and the inner optional says there is a write to follow.
  // Only then can the write's own state be read.
  ASSERT_TRUE(admission && admission->has_value());
  ASSERT_TRUE(admission->value().has_value());
  EXPECT_TRUE(admission->value()->IsDone());
  EXPECT_FALSE(admission->value()->IsFaulted());
  EXPECT_EQ(runtime.written, (std::vector<std::string>{"one", "two", "three"}));

  // The refusal has to come out as the error of the admission itself, not as a faulted write
  // inside an admitted one.
  runtime.refuse = true;
  admission = AwaitInTest(io, runtime.SendDispatchedInputAsync("four", {}));
  ASSERT_TRUE(admission && admission->has_error());
  EXPECT_TRUE(admission->error().Is(RuntimeStartReason::kInputNotAdmitted));
}

// Takes text at once and writes it when the test says so.
class QueueingRuntime final : public IHostedAgentRuntime {
 public:
  // The completion is tied to the test's executor and starts unset, so a waiting send stays
  // suspended until the test calls TrySet.
  explicit QueueingRuntime(asio::any_io_executor executor) : write(executor) {}
  std::string Vendor() const override { return "codex"; }
  int Pid() const override { return 42; }
  bool HasExited() const override { return false; }
  std::optional<int> ExitCode() const override { return std::nullopt; }
  asio::awaitable<void> WaitForEndAsync(CancelToken) override { co_return; }
  asio::awaitable<Result<void>> SendUserInputAsync(std::string) override { co_return Result<void>(); }
  // Overriding this apart from SendUserInputAsync separates taken from written: the plain send
  // succeeds at once, while this one follows the completion and passes on its error.
  asio::awaitable<Result<void>> SendUserInputAndWaitForWriteAsync(std::string) override {
    Result<Done> written = co_await write.Wait();
    if (!written) co_return written.error();
    co_return Result<void>();
  }
  asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string) override { co_return Result<void>(); }
  asio::awaitable<void> RequestGracefulStopAsync() override { co_return; }
  asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds>) override { co_return; }
  asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds>) override { co_return; }
  asio::awaitable<void> DisposeAsync() override { co_return; }

  Completion<Done> write;
};

// Here admission is the probe: it stays empty while the coroutine is suspended and is assigned
// once the write is set. A default built on SendUserInputAsync would fill it during the first
// poll, because that override returns at once.
TEST(HostedAgentRuntimeTest, TheDefaultDispatchedInputIsAdmittedOnlyOnceTheTextWasWritten) {
  asio::io_context io;
  QueueingRuntime runtime(io.get_executor());
  std::optional<InputAdmissionResult> admission;
  // The coroutine reaches its captures through the lambda object, so the lambda is a named local
  // that outlives both polls and not a temporary.
  auto send = [&]() -> asio::awaitable<void> { admission = co_await runtime.SendDispatchedInputAsync("three", {}); };
  asio::co_spawn(io, send(), testing_support::FailTestOnException{"dispatched input"});
  io.poll();
  EXPECT_FALSE(admission) << "queued, not yet written";
  runtime.write.TrySet(Done{});
  // A poll that runs out of work leaves the io_context stopped, and a stopped context runs no
  // handlers until it is restarted.
  io.restart();
  io.poll();
  ASSERT_TRUE(admission && admission->has_value() && admission->value().has_value());
  EXPECT_TRUE(admission->value()->IsDone());
}

TEST(InputAdmissionTest, OnlyTheRuntimesRefusalFailsTheAdmission) {
  asio::io_context io;
  auto executor = io.get_executor();
  Error refusal = Error::Make(RuntimeStartReason::kInputNotAdmitted, "not queued");
  Error other = Error::Make(ErrorReason::kIo, "broken pipe");
  // Another invalid-operation failure is not the refusal.
  Error near_miss = Error::Make(ErrorReason::kInvalidOperation, "not queued");

  // Having no write to follow is still an admission: the Result succeeds and the optional inside
  // it is empty.
  InputAdmissionResult none = InputAdmission::Of(std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  InputAdmissionResult refused = InputAdmission::Of(InputWrite::Completed(executor, refusal));
  ASSERT_TRUE(refused.has_error());
  EXPECT_EQ(refused.error(), refusal);

  // The near miss repeats the refusal's text under another reason, so this loop fails if the
  // refusal is ever recognised by its message.
  for (const Error& error : {other, near_miss}) {
    InputWrite failed = InputWrite::Completed(executor, error);
    InputAdmissionResult admitted = InputAdmission::Of(failed);
    ASSERT_TRUE(admitted.has_value()) << error.message;
    ASSERT_TRUE(admitted->has_value());
    // The admission holds the very write it was given, so the fault stays there for whoever awaits
    // it.
    EXPECT_TRUE(admitted->value().SameAs(failed));
    Result<Done> shown = *AwaitInTest(io, admitted->value().Wait());
    EXPECT_EQ(shown.error(), error) << "the fault shows when the write is awaited";
  }

  InputWrite running(executor);
  InputAdmissionResult pending = InputAdmission::Of(running);
  ASSERT_TRUE(pending.has_value() && pending->has_value());
  EXPECT_FALSE(pending->value().IsDone());
  // The value set on running must show through pending. That proves the two handles share one
  // state and that an admission can be handed out before its write ends.
  running.TrySet(Done{});
  EXPECT_TRUE(pending->value().IsDone());
}

class MinimalFactory final : public IHostedAgentRuntimeFactory {
 public:
  std::string Vendor() const override { return "bare"; }
  bool IsAvailable() const override { return true; }
  std::string CliPath() const override { return {}; }
  bool SupportsUnattended() const override { return false; }
  bool SupportsRestartResume() const override { return false; }
  asio::awaitable<Result<HostedRuntimeStart>> StartAsync(const RuntimeStartContext&, CancelToken) override {
    co_return HostedRuntimeStart{MakeShared<MinimalRuntime>(), std::nullopt};
  }
};

// The inherited answers are yes for model selection and the catalog check, but no for resuming and
// lost work, so a factory has to claim those abilities explicitly.
TEST(HostedAgentRuntimeFactoryDefaultsTest, AFactoryThatOverridesNothingOptional) {
  MinimalFactory factory;
  EXPECT_TRUE(factory.SupportsModelSelection());
  EXPECT_TRUE(factory.CatalogWrittenByProbedCli("/x/models.json", "{}"));
  for (LaunchKind kind : {LaunchKind::kDefault, LaunchKind::kReview, LaunchKind::kReviewFlow}) {
    EXPECT_EQ(factory.AttachmentPlacementFor(kind), AttachmentPlacement::kWorktree);
  }
  EXPECT_FALSE(factory.SupportsReviewerRestartResume("pty", WorkLocation::kBorrowedCwd));
  EXPECT_FALSE(factory.ResumesIdleWithoutPrompt("app-server"));
  EXPECT_FALSE(factory.ReportsLostWork("lost everything"));
  EXPECT_EQ(factory.DescribeUnattendedSupport(), (UnattendedSupport{false, std::nullopt, false}));
}

// A runtime with every optional role.
class EveryRoleRuntime final : public MinimalRuntime,
                               public IAgentTerminal,
                               public IAcpTranscriptSource,
                               public IPidRecordedRuntime {
 public:
  asio::awaitable<std::optional<TerminalChunk>> ReadOutputAsync(CancelToken) override { co_return std::nullopt; }
  asio::awaitable<Result<void>> SendRawInputAsync(std::string) override { co_return Result<void>(); }
  void Resize(uint16_t, uint16_t) override {}
  std::optional<std::string> AcpSessionId() const override { return std::nullopt; }
  std::optional<std::string> Cwd() const override { return std::nullopt; }
  std::optional<std::string> ResolvedModel() const override { return std::nullopt; }
  bool Reopened() const override { return false; }
  asio::awaitable<std::optional<AcpEventEnvelope>> ReadEnvelopeAsync(CancelToken) override { co_return std::nullopt; }
  void AssignPidRecord(Shared<IAcpPidRecord>) override {}
};

TEST(HostedRuntimeRolesTest, TheRolesFollowFromTheRuntimesType) {
  auto minimal = MakeShared<MinimalRuntime>();
  const HostedRuntimeRoles bare(minimal);
  EXPECT_EQ(&bare.runtime.get(), &minimal.get());
  EXPECT_TRUE(!bare.terminal && !bare.transcript && !bare.pid_recorded && !bare.reap_gate) << "only the runtime";

  auto every = MakeShared<EveryRoleRuntime>();
  const HostedRuntimeRoles all(every);
  EXPECT_EQ(&all.runtime.get(), &every.get());
  // The roles are different bases of one object and may lie at different addresses. Each
  // comparison first converts the runtime's pointer to the role's type, so equality means the same
  // object.
  EXPECT_EQ(all.terminal.get(), &every.get());
  ASSERT_TRUE(all.transcript.has_value());
  EXPECT_EQ(&all.transcript->get(), &every.get());
  EXPECT_EQ(all.pid_recorded.get(), &every.get());
}

TEST(HostedRuntimeRolesTest, TheOneRefusalNamesTheRuntimeAndWhatItDoesNotTake) {
  // The helper supplies the frame and the closing full stop, so the reason is passed without one:
  // "mod", "keys" and the explanation become "The mod runtime does not take keys: ... its mod."
  const Error refused = RuntimeRefusal("mod", "keys", "an attached session is steered through its mod");
  EXPECT_TRUE(IsRuntimeRefusal(refused));
  EXPECT_EQ(refused.code, ReasonText(ErrorReason::kInvalidOperation));
  EXPECT_EQ(refused.message, "The mod runtime does not take keys: an attached session is steered through its mod.");
}

}  // namespace

}  // namespace drav
