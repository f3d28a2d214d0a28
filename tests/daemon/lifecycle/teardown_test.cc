#include "daemon/lifecycle/teardown.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/io_context.hpp>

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

}  // namespace
}  // namespace drav
