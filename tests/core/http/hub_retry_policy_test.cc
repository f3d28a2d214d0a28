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
  HubRetryPolicy policy([](const Error& f) { return f.message == "fatal"; },
                        std::vector<std::chrono::milliseconds>{5s});
  EXPECT_EQ(policy.NextRetryDelay({0, 0ms, std::nullopt}), 5000ms);
  EXPECT_EQ(policy.NextRetryDelay({9, 0ms, Error::Make(HttpReason::kRequestFailed, "transient")}), 5000ms);
  EXPECT_EQ(policy.NextRetryDelay({1, 0ms, Error::Make(HttpReason::kRequestFailed, "fatal")}), std::nullopt);
}

TEST(HubRetryPolicyTest, AnEmptyLadderIsRefused) {
  try {
    HubRetryPolicy policy({}, std::vector<std::chrono::milliseconds>{});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "A ladder needs at least one step. (Parameter 'ladder')");
  }
}

}  // namespace
}  // namespace drav
