#pragma once

// A policy judge gateway whose answer is scripted, keeping every request it
// was asked to build (for the budget it was given).

#include <chrono>
#include <functional>
#include <stdexcept>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/policy/policy_judge.h"

namespace drav::testing_support {

class ScriptedJudgeGateway final : public IPolicyJudgeGateway {
 public:
  // Throws when `throws` is set.
  Result<PolicyJudgeResult> answer = PolicyJudgeResult::PassThrough(judge_failure::kUncertain);
  bool throws = false;
  std::vector<PolicyJudgeRequestV1> requests;
  std::vector<std::chrono::milliseconds> budgets;

  boost::asio::awaitable<Result<PolicyJudgeResult>> ConsultAsync(PolicyJudgeRequestBuild build,
                                                                 std::chrono::milliseconds budget,
                                                                 CancelToken) override {
    budgets.push_back(budget);
    requests.push_back(build(static_cast<int32_t>(budget.count())));
    if (throws) throw std::runtime_error("the judge client broke");
    co_return answer;
  }
};

}  // namespace drav::testing_support
