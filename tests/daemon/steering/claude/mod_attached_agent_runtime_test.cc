/*
 * Checks a runtime that stands for an agent process started elsewhere: stop calls leave that
 * process running, typed input and keys come back as failed results, and server dispatches are
 * held in memory. The fixture builds a runtime from a process key and drives its coroutines on one
 * manual loop. Held dispatches are filed under the connection id of the scripted hub, so changing
 * that field between two sends plays a reconnect.
 */
#include "daemon/steering/claude/mod_attached_agent_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tests/support/attached_report_hub_double.h"
#include "tests/support/manual_clock.h"
#include "tests/support/manual_loop.h"

namespace drav {
namespace mod_attached_agent_runtime_test {
namespace {

namespace asio = boost::asio;

// The fixed first byte keeps the id non-zero even for n = 0. Only the low eight bits of n are
// kept, so ids are distinct for 0 to 255 and 256 repeats 0.
json::Guid Dispatch(int n) {
  json::Guid guid;
  guid.bytes[0] = 0xd1;
  guid.bytes[15] = static_cast<uint8_t>(n);
  return guid;
}

class ModAttachedAgentRuntimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<ModAttachedAgentRuntime> Make(std::string process_key) {
    return std::make_shared<ModAttachedAgentRuntime>(
        ModAttachmentRecord{
            .agent_id = "mod-0123456789abcdef", .session_id = "s", .process_key = std::move(process_key)},
        hub_, clock_);
  }
  template <typename T>
  T Drive(asio::awaitable<T> task) {
    return loop_.Drive(std::move(task));
  }

  // loop_ and hub_ are built from io_ and clock_, so these two must stay declared first: members
  // are constructed in declaration order.
  asio::io_context io_;
  testing_support::ManualClock clock_;
  testing_support::ManualLoop loop_{io_, clock_};
  Shared<testing_support::ScriptedAttachedAgentHub> hub_ =
      MakeShared<testing_support::ScriptedAttachedAgentHub>(clock_);
};

TEST_F(ModAttachedAgentRuntimeTest, IsAClaudeModRuntimeOfAProcessItNeverOwns) {
  const auto runtime = Make("4242:tty1");
  EXPECT_EQ(runtime->Vendor(), "claude");
  EXPECT_EQ(runtime->RuntimeTransport(), "mod");
  EXPECT_EQ(runtime->Pid(), 4242);
  // The pid is the number before the colon, so a key without a colon yields 0 rather than an
  // error.
  EXPECT_EQ(Make("tty1")->Pid(), 0);
  EXPECT_FALSE(runtime->HasExited());
  EXPECT_EQ(runtime->ExitCode(), std::nullopt);
  static_assert(!std::derived_from<ModAttachedAgentRuntime, IAgentTerminal>,
                "an attached session has no terminal here");
  // The runtime goes in as a by-value parameter, so the coroutine frame holds its own reference
  // while it runs.
  Drive([](std::shared_ptr<ModAttachedAgentRuntime> r) -> asio::awaitable<bool> {
    co_await r->WaitForEndAsync({});
    co_return true;
  }(runtime));
  // A stop completes at once and leaves the process alone.
  Drive([](std::shared_ptr<ModAttachedAgentRuntime> r) -> asio::awaitable<bool> {
    co_await r->RequestGracefulStopAsync();
    co_await r->WaitForExitAsync(std::chrono::seconds(5));
    co_await r->TerminateAsync(std::chrono::seconds(5));
    co_return true;
  }(runtime));
  EXPECT_FALSE(runtime->HasExited());
}

TEST_F(ModAttachedAgentRuntimeTest, KeysAndTypedInputAreRefusedAsFailedResults) {
  const auto runtime = Make("4242:tty1");
  // Both calls run while the table is being initialised; the loop below only inspects their stored
  // results.
  const struct {
    std::string_view what;
    Result<void> outcome;
    std::string_view reason;
    std::string_view message;
  } cases[] = {
      {"typed input", Drive(runtime->SendUserInputAsync("hello")), ReasonText(ErrorReason::kInvalidOperation),
       "The mod runtime does not take typed input: an attached session takes only server dispatches."},
      {"a key", Drive(runtime->SendSpecialKeyAsync("Escape")), ReasonText(ErrorReason::kInvalidOperation),
       "The mod runtime does not take keys: an attached session is steered through its mod."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.outcome);
    EXPECT_TRUE(c.outcome.error().Is(c.reason));
    EXPECT_EQ(c.outcome.error().message, c.message);
  }
  // A refused input must not slip into the held dispatches either.
  EXPECT_EQ(runtime->HeldCount(), 0u);
}

TEST_F(ModAttachedAgentRuntimeTest, ADispatchIsHeldOnceUnderTheConnectionItArrivedOn) {
  const auto runtime = Make("4242:tty1");
  const InputAdmissionResult admitted = Drive(runtime->SendDispatchedInputAsync("one", Dispatch(1)));
  ASSERT_TRUE(admitted);
  EXPECT_EQ(*admitted, std::nullopt) << "no write to wait for";
  // A repeated dispatch id is admitted but changes nothing: three sends leave two held, and the
  // text stays "one", not "one again".
  ASSERT_TRUE(Drive(runtime->SendDispatchedInputAsync("one again", Dispatch(1))));
  ASSERT_TRUE(Drive(runtime->SendDispatchedInputAsync("two", Dispatch(2))));
  EXPECT_EQ(runtime->HeldCount(), 2u);
  const std::optional<ModAttachedAgentRuntime::HeldInput> oldest = runtime->OldestHeld("connection-1");
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->text, "one");
  EXPECT_EQ(oldest->connection_id, "connection-1");

  // Under another connection, what was held under the first is gone.
  hub_->connection_id = "connection-2";
  ASSERT_TRUE(Drive(runtime->SendDispatchedInputAsync("three", Dispatch(3))));
  EXPECT_EQ(runtime->OldestHeld("connection-2")->text, "three");
  // One, not three: the send under connection-2 discarded both inputs held under connection-1.
  EXPECT_EQ(runtime->HeldCount(), 1u);
  Drive([](std::shared_ptr<ModAttachedAgentRuntime> r) -> asio::awaitable<bool> {
    co_await r->DisposeAsync();
    co_return true;
  }(runtime));
  EXPECT_EQ(runtime->HeldCount(), 0u);
}

}  // namespace
}  // namespace mod_attached_agent_runtime_test
}  // namespace drav
