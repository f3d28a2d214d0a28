// The registries that hold relayed prompts until the server decides.

#include "daemon/permissions/pending_decisions.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/async/spawn.h"
#include "tests/support/wait_until.h"
#include "tests/tools/test_server/hub_test_support.h"

namespace drav {
namespace {

using namespace std::chrono_literals;

TEST(PendingDecisionsTest, DecisionsReachTheirWaiterWhenEverTheyCome) {
  testing_support::LoopThread loop;
  PendingPermissionRegistry registry;
  // Before the wait: kept and returned at once.
  loop.Do([&] { EXPECT_TRUE(registry.Resolve("early", PermissionDecision{.behavior = "allow"})); });
  const Result<PermissionDecision> early = loop.Run([&] { return registry.AwaitDecisionAsync("early", {}); });
  ASSERT_TRUE(early);
  EXPECT_EQ(early->behavior, "allow");

  // During the wait.
  auto waiting = boost::asio::co_spawn(loop.executor(), registry.AwaitDecisionAsync("late", {}), boost::asio::use_future);
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    size_t waiters = 0;
    loop.Do([&] { waiters = registry.WaiterCount(); });
    return waiters == 1;
  }));
  loop.Do([&] { EXPECT_TRUE(registry.Resolve("late", PermissionDecision{.behavior = "deny"})); });
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get()->behavior, "deny");
  // A second decision for an id already decided is dropped.
  loop.Do([&] {
    EXPECT_TRUE(registry.Resolve("twice", PermissionDecision{.behavior = "allow"}));
    EXPECT_FALSE(registry.Resolve("twice", PermissionDecision{.behavior = "deny"}));
  });
}

TEST(PendingDecisionsTest, ACancelledInteractionWaitDropsItsLateDecision) {
  testing_support::LoopThread loop;
  PendingAcpInteractionRegistry interactions;
  PendingPermissionRegistry permissions;
  CancelSource cancel;
  loop.Do([&] { cancel.Cancel(); });
  const Result<AcpInteractionDecision> gone = loop.Run([&] { return interactions.AwaitDecisionAsync("i-1", cancel.Token()); });
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().IsCancelled());
  const Result<PermissionDecision> also_gone = loop.Run([&] { return permissions.AwaitDecisionAsync("p-1", cancel.Token()); });
  EXPECT_FALSE(also_gone);
  loop.Do([&] {
    EXPECT_EQ(interactions.WaiterCount(), 0u);
    EXPECT_FALSE(interactions.Resolve("i-1", AcpInteractionDecision{.outcome = "selected"}));
    // Permission prompts do not remember abandoned ids.
    EXPECT_TRUE(permissions.Resolve("p-1", PermissionDecision{.behavior = "allow"}));
    // Only the newest 1,024 abandoned ids are remembered.
    for (size_t i = 0; i < PendingAcpInteractionRegistry::kMaxAbandoned; ++i) {
      CancelSource c;
      c.Cancel();
      Spawn(loop.executor(), "abandoned wait",
            [](PendingAcpInteractionRegistry& registry, std::string id, CancelToken token) -> boost::asio::awaitable<void> {
              co_await registry.AwaitDecisionAsync(std::move(id), std::move(token));
            }(interactions, "x-" + std::to_string(i), c.Token()));
    }
  });
  loop.Do([&] {
    EXPECT_FALSE(interactions.IsAbandoned("i-1"));
    EXPECT_TRUE(interactions.IsAbandoned("x-0"));
  });
}

TEST(PendingDecisionsTest, EarlyDecisionsAreBounded) {
  testing_support::LoopThread loop;
  PendingPermissionRegistry registry;
  loop.Do([&] {
    for (size_t i = 0; i <= PendingPermissionRegistry::kMaxEarlyDecisions; ++i) {
      registry.Resolve("r-" + std::to_string(i), PermissionDecision{.behavior = "allow"});
    }
  });
  // The oldest made room; the newest is still there.
  CancelSource cancel;
  loop.Do([&] { cancel.Cancel(); });
  EXPECT_FALSE(loop.Run([&] { return registry.AwaitDecisionAsync("r-0", cancel.Token()); }));
  EXPECT_TRUE(loop.Run([&] {
    return registry.AwaitDecisionAsync("r-" + std::to_string(PendingPermissionRegistry::kMaxEarlyDecisions), {});
  }));
}

}  // namespace
}  // namespace drav
