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
  // A second decision for an id nobody awaits yet replaces the first.
  loop.Do([&] {
    EXPECT_TRUE(registry.Resolve("twice", PermissionDecision{.behavior = "allow"}));
    EXPECT_TRUE(registry.Resolve("twice", PermissionDecision{.behavior = "deny"}));
  });
  const Result<PermissionDecision> replaced = loop.Run([&] { return registry.AwaitDecisionAsync("twice", {}); });
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->behavior, "deny");
}

// The late answer to a given-up interaction is dropped once; a new wait for
// the id takes it back.
TEST(PendingDecisionsTest, AnAbandonedInteractionIdIsDroppedOnceOrTakenBack) {
  testing_support::LoopThread loop;
  PendingAcpInteractionRegistry interactions;
  CancelSource cancel;
  loop.Do([&] { cancel.Cancel(); });
  for (const char* id : {"late", "again"}) {
    EXPECT_FALSE(loop.Run([&] { return interactions.AwaitDecisionAsync(id, cancel.Token()); }));
  }
  loop.Do([&] {
    EXPECT_FALSE(interactions.Resolve("late", AcpInteractionDecision{.outcome = "first"}));
    EXPECT_TRUE(interactions.Resolve("late", AcpInteractionDecision{.outcome = "second"}));
  });
  const Result<AcpInteractionDecision> kept = loop.Run([&] { return interactions.AwaitDecisionAsync("late", {}); });
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->outcome, "second") << "stored as an early decision";

  auto waiting =
      boost::asio::co_spawn(loop.executor(), interactions.AwaitDecisionAsync("again", {}), boost::asio::use_future);
  ASSERT_TRUE(testing_support::WaitUntil([&] {
    size_t waiters = 0;
    loop.Do([&] { waiters = interactions.WaiterCount(); });
    return waiters == 1;
  }));
  loop.Do([&] {
    EXPECT_FALSE(interactions.IsAbandoned("again"));
    EXPECT_TRUE(interactions.Resolve("again", AcpInteractionDecision{.outcome = "taken"}));
  });
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get()->outcome, "taken");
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
  // Replacing a decision keeps its place in the arrival order: r-1 is still
  // the second oldest.
  loop.Do([&] { registry.Resolve("r-1", PermissionDecision{.behavior = "deny"}); });
  // The oldest made room; the newest is still there.
  CancelSource cancel;
  loop.Do([&] { cancel.Cancel(); });
  EXPECT_FALSE(loop.Run([&] { return registry.AwaitDecisionAsync("r-0", cancel.Token()); }));
  EXPECT_TRUE(loop.Run([&] {
    return registry.AwaitDecisionAsync("r-" + std::to_string(PendingPermissionRegistry::kMaxEarlyDecisions), {});
  }));
  // Back to 1,024 held, then one more: r-1 goes first.
  loop.Do([&] {
    registry.Resolve("r-new", PermissionDecision{.behavior = "allow"});
    registry.Resolve("r-newer", PermissionDecision{.behavior = "allow"});
  });
  EXPECT_FALSE(loop.Run([&] { return registry.AwaitDecisionAsync("r-1", cancel.Token()); }))
      << "the replaced decision left in its turn";
  const Result<PermissionDecision> kept = loop.Run([&] { return registry.AwaitDecisionAsync("r-2", {}); });
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->behavior, "allow");
}

}  // namespace
}  // namespace drav
