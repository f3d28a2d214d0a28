/*
 * Checks how HubRetryPolicy picks a delay from a retry's zero-based number and its last error, and
 * when it answers nullopt to stop.
 */
#include "core/http/hub_retry_policy.h"

#include <gtest/gtest.h>

namespace drav {
namespace {

using namespace std::chrono_literals;

TEST(HubRetryPolicyTest, WalksTheDefaultLadderThenRepeatsItsLastStep) {
  HubRetryPolicy policy;
  std::vector<std::chrono::milliseconds> delays;
  for (long long i = 0; i < 7; ++i) delays.push_back(*policy.NextRetryDelay({i, 0ms, std::nullopt}));
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{1s, 2s, 5s, 10s, 30s, 30s, 30s}));
}

TEST(HubRetryPolicyTest, AOneStepLadderAndAStopPredicate) {
  // With `.then` left out the ladder is the first step alone, so retry 9 waits 5s just like retry
  // 0.
  HubRetryPolicy policy([](const Error& f) { return f.message == "fatal"; }, RetryLadder{.first = 5s});
  EXPECT_EQ(policy.NextRetryDelay({0, 0ms, std::nullopt}), 5000ms);
  EXPECT_EQ(policy.NextRetryDelay({9, 0ms, Error::Make(HttpReason::kRequestFailed, "transient")}), 5000ms);
  // The predicate outranks the ladder: a matching error gives no delay, though retry 1 would
  // otherwise have one.
  EXPECT_EQ(policy.NextRetryDelay({1, 0ms, Error::Make(HttpReason::kRequestFailed, "fatal")}), std::nullopt);
}

TEST(HubRetryPolicyTest, ALadderHasAFirstStepAndThenItsOthersInOrder) {
  const HubRetryPolicy policy({}, RetryLadder{.first = 3s, .then = {7s, 11s}});
  std::vector<std::chrono::milliseconds> delays;
  // Retry 3 is past the three steps and gets the last one, 11s, again.
  for (long long i = 0; i < 4; ++i) delays.push_back(*policy.NextRetryDelay({i, 0ms, std::nullopt}));
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{3s, 7s, 11s, 11s}));
  // An empty ladder cannot be given: a bare list of steps is no ladder.
  static_assert(
      !std::is_constructible_v<HubRetryPolicy, HubRetryPolicy::StopPredicate, std::vector<std::chrono::milliseconds>>);
}

}  // namespace
}  // namespace drav
