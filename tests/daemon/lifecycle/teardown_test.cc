#include "daemon/lifecycle/teardown.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "core/base/service_collection.h"
#include "daemon/pty/unix_spawner_thread.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/captured_log.h"

namespace drav {
namespace {

TEST(TeardownTest, AFailingStepIsLoggedAndTheRestStillRun) {
  testing_support::CapturedLog log;
  boost::asio::io_context io;
  std::vector<std::string> ran;
  auto step = [&ran](std::string name, bool fails) {
    return TeardownStep{name, [&ran, name, fails]() -> boost::asio::awaitable<void> {
                          ran.push_back(name);
                          if (fails) throw std::runtime_error("boom");
                          co_return;
                        }};
  };
  const Logger logger("drav.Daemon");
  auto all = testing_support::AwaitInTest(
      io, RunTeardownAsync(logger, {step("daemon-lock", false), step("orchestrator", true), step("host-stop", false)}));
  ASSERT_TRUE(all);
  EXPECT_FALSE(*all);
  EXPECT_EQ(ran, (std::vector<std::string>{"daemon-lock", "orchestrator", "host-stop"}));
  EXPECT_TRUE(log.Contains("Teardown step 'orchestrator' failed; continuing shutdown: boom"));

  auto clean = testing_support::AwaitInTest(io, RunTeardownAsync(logger, {step("daemon-lock", false)}));
  EXPECT_EQ(clean, true);
}

// The spawner's retirement disposes the one spawner the services hold, and
// services without one (a platform without pseudo-terminals, a start-up that
// never composed them) retire nothing and do not fail the teardown.
TEST(TeardownTest, SpawnerRetireDisposesTheHeldSpawnerOnly) {
  testing_support::CapturedLog log;
  boost::asio::io_context io;
  const Logger logger("drav.Daemon");
  auto with_spawner = std::make_shared<ServiceCollection>();
  Shared<UnixSpawnerThread> spawner = MakeShared<UnixSpawnerThread>();
  with_spawner->AddInstance(spawner);
  struct Case {
    const char* label;
    std::shared_ptr<ServiceCollection> services;
  };
  for (const Case& c : {Case{"no services", nullptr}, Case{"no spawner", std::make_shared<ServiceCollection>()},
                        Case{"a spawner", with_spawner}}) {
    const auto step = SpawnerRetireStep(c.services);
    EXPECT_EQ(step.name, "spawner-retire");
    EXPECT_EQ(testing_support::AwaitInTest(io, RunTeardownAsync(logger, {step})), true) << c.label;
  }
  EXPECT_FALSE(log.Contains("Teardown step"));
  // Disposed: the spawner takes no more requests.
  const char* argv[] = {"true", nullptr};
  const char* envp[] = {nullptr};
  PtySpawnPlan* plan = nullptr;
  ASSERT_EQ(PtyPreflight("/bin/true", argv, envp, PtyProbeExecveat(), &plan), 0);
  const Result<PtySpawnResult> refused = spawner->SpawnOn(PtySpawnRequest{.plan = *plan});
  PtyPlanFree(&plan);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "invalid_operation");
}

}  // namespace
}  // namespace drav
