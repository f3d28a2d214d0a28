#pragma once

// The server's hand-off lease methods as a test scripts them.

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/orchestrator/handoff/handoff_takeovers.h"
#include "tests/support/manual_clock.h"

namespace drav::testing_support {

// The hub's lease methods as the server answers them, with the manual-clock
// instant of every call.
class ScriptedLeaseHub final : public IHandoffLeaseHub {
 public:
  explicit ScriptedLeaseHub(const ManualClock& clock) : clock_(clock) {}
  boost::asio::awaitable<Result<HandoffBeginResult>> BeginHandoffTakeoverAsync(std::string source, std::string successor,
                                                                        CancelToken) override {
    begins.push_back(clock_.SteadyNow());
    begun_with = {source, successor};
    HandoffBeginResult answer = HandoffBeginResult::Unreachable();
    if (!begin_answers.empty()) {
      answer = begin_answers.front();
      if (begin_answers.size() > 1) begin_answers.pop_front();
    }
    co_return answer;
  }
  boost::asio::awaitable<Result<bool>> RenewHandoffTakeoverAsync(std::string token, CancelToken) override {
    renewals.push_back(clock_.SteadyNow());
    renewed_tokens.insert(token);
    co_return renew_answer;
  }
  boost::asio::awaitable<Result<void>> EndHandoffTakeoverAsync(std::string token) override {
    ended.push_back(token);
    co_return Result<void>();
  }

  std::deque<HandoffBeginResult> begin_answers;
  bool renew_answer = true;
  std::vector<Clock::SteadyTime> begins;
  std::pair<std::string, std::string> begun_with;
  std::vector<Clock::SteadyTime> renewals;
  std::set<std::string> renewed_tokens;
  std::vector<std::string> ended;

 private:
  const ManualClock& clock_;
};

}  // namespace drav::testing_support
