#include "daemon/hub/recording_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "core/signalr/hub_error.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/wait_until.h"

namespace drav {
namespace {


using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

struct CountedRefusals final : IRecordingRefusalListener {
  void SaidNo() override { ++count; }
  int count = 0;
};

Error UnknownMethod() {
  return Error::Make(signalr::HubReason::kServer,
                     "Failed to invoke 'WatcherDetach' due to an error on the server. HubException: Method does not "
                     "exist.");
}

// An ask that fails `failures` times (with `failure`), then answers `then`.
RecordingProbe::Ask Scripted(int failures, Error failure, Result<void> then, int* asks) {
  return [=](CancelToken) -> boost::asio::awaitable<Result<void>> {
    ++*asks;
    if (*asks <= failures) co_return failure;
    co_return then;
  };
}

class RecordingProbeTest : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  CountedRefusals refusals_;
  RecordingProbe probe_{io_.get_executor(), refusals_};
  testing_support::FakeTime time_;
};

TEST_F(RecordingProbeTest, OnlyTheUnknownMethodReplyIsNoAndOtherFailuresAreAskedAgainLater) {
  struct Case {
    const char* name;
    Result<void> final_answer;
    std::optional<bool> answer;
    int refusals;
  };
  const std::vector<Case> cases = {
      {"completion", Result<void>(), true, 0},
      {"unknown method", UnknownMethod(), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    time_.waits.clear();
    refusals_.count = 0;
    probe_.Forget();
    int asks = 0;
    // Any other failure, a server error of another text included, is no
    // answer: eight of them, then the final answer.
    Error other = Error::Make(signalr::HubReason::kServer, "Unknown hub method 'WatcherDetachX'");
    std::optional<bool> said = testing_support::RunOnLoop(
        io_, probe_.AskUntilAnsweredAsync(Scripted(8, other, c.final_answer, &asks), time_, CancelToken()));
    EXPECT_EQ(said, c.answer);
    EXPECT_EQ(probe_.Answer(), c.answer);
    EXPECT_EQ(asks, 9);
    // The waits between asks; an ask's own 30 s limit may also have run out
    // on this clock after the ask had answered.
    std::erase(time_.waits, Ms(RecordingProbe::kAskTimeout));
    EXPECT_EQ(time_.waits, (std::vector<Ms>{5s, 10s, 20s, 40s, 80s, 160s, 180s, 180s}));
    EXPECT_EQ(refusals_.count, c.refusals);
    Result<bool> waited = testing_support::RunOnLoop(io_, probe_.Answered().Wait());
    EXPECT_EQ(waited.value(), *c.answer);
  }
}

TEST_F(RecordingProbeTest, AnUnansweredAskEndsAfterThirtySeconds) {
  time_.park_at_least = 1h;
  int asks = 0;
  auto silent = [&](CancelToken cancel) -> boost::asio::awaitable<Result<void>> {
    if (++asks == 3) co_return Result<void>();
    co_await time_.Wait(2h, cancel);  // ends only by the ask's cancellation
    co_return Error::Cancelled();
  };
  EXPECT_EQ(testing_support::RunOnLoop(io_, probe_.AskUntilAnsweredAsync(silent, time_, CancelToken())), true);
  EXPECT_EQ(time_.waits, (std::vector<Ms>{30s, 5s, 30s, 10s}));
}

// Forget cancels the asking run and makes a given answer pending again;
// a newer run supersedes an older one, which can no longer answer.
TEST_F(RecordingProbeTest, ForgetAndANewerRunCancelTheRunningOne) {
  time_.park_at_least = 1s;  // every wait of the runs parks until cancelled
  int asks = 0;
  auto failing = Scripted(100, Error::Make("io", "connection reset"), Result<void>(), &asks);

  std::optional<std::optional<bool>> first;
  boost::asio::co_spawn(io_, probe_.AskUntilAnsweredAsync(failing, time_, CancelToken()),
                        [&](std::exception_ptr, std::optional<bool> said) { first = said; });
  testing_support::RunLoopFor(io_, 50ms);
  ASSERT_FALSE(first);
  probe_.Forget();
  testing_support::RunLoopFor(io_, 50ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::nullopt);
  EXPECT_EQ(probe_.Answer(), std::nullopt);

  std::optional<std::optional<bool>> older;
  boost::asio::co_spawn(io_, probe_.AskUntilAnsweredAsync(failing, time_, CancelToken()),
                        [&](std::exception_ptr, std::optional<bool> said) { older = said; });
  testing_support::RunLoopFor(io_, 50ms);
  int newer_asks = 0;
  EXPECT_EQ(testing_support::RunOnLoop(io_, probe_.AskUntilAnsweredAsync(Scripted(0, Error(), UnknownMethod(), &newer_asks), time_,
                                                    CancelToken())),
            false);
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, std::nullopt);
  EXPECT_EQ(refusals_.count, 1);

  probe_.Forget();
  EXPECT_EQ(probe_.Answer(), std::nullopt);
  EXPECT_EQ(testing_support::RunOnLoop(io_, probe_.AskUntilAnsweredAsync(Scripted(0, Error(), Result<void>(), &newer_asks), time_,
                                                    CancelToken())),
            true);
  EXPECT_EQ(refusals_.count, 1);
}

}  // namespace
}  // namespace drav
