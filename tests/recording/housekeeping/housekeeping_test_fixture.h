#pragma once

// What the tests of the recorder's side work share: a sandbox with real git,
// stand-in programs first on PATH, a manual clock and the daemon's runner.

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/git/git_runner.h"
#include "core/process/process_runner.h"
#include "recording/housekeeping/command_runner.h"
#include "recording/housekeeping/repo_instructions_upload.h"
#include "tests/core/async/await_in_test.h"
#include "tests/support/fake_commands.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/manual_clock.h"

namespace drav::testing_support {

// The profile settings a test gives.
class FixedProfile final : public IEffectiveProfile {
 public:
  std::optional<Profile> Effective() const override { return profile; }
  std::optional<Profile> profile;
};

class HousekeepingTest : public ::testing::Test {
 protected:
  template <class T>
  T Await(boost::asio::awaitable<T> task) {
    auto result = AwaitInTest(io_, std::move(task), nullptr, std::chrono::seconds(60));
    EXPECT_TRUE(result.has_value()) << "the task did not finish";
    return result ? std::move(*result) : T{};
  }
  std::string Cwd() const { return sandbox_.root().string(); }

  GitSandbox sandbox_;
  FakeCommands fakes_{sandbox_.root() / "fakes"};
  ManualClock clock_;
  boost::asio::io_context io_;
  ProcessRunner processes_;
  GitRunner git_{processes_, clock_};
  ChildCommandRunner runner_{processes_, git_, clock_};
};

}  // namespace drav::testing_support
