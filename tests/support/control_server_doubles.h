#pragma once

// What the local control server answers restart and agent resume requests
// with, in tests: each keeps what it was asked and answers what the test set.

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/control/local_control_server.h"

namespace drav::testing_support {

struct FakeRestart final : IRestartRequests {
  bool busy = false;
  RestartEvaluation answer = RestartEvaluation::kUnderWay;
  std::vector<std::array<bool, 3>> calls;
  bool TurnBusy() const override { return busy; }
  RestartEvaluation RequestRestart(bool immediate, bool turn_boundary, bool when_idle) override {
    calls.push_back({immediate, turn_boundary, when_idle});
    return answer;
  }
};

struct FakeResumer final : IAgentResumer {
  Result<std::string> answer = std::string("resuming");
  std::vector<std::string> asked;
  boost::asio::awaitable<Result<std::string>> ResumeInterruptedAsync(std::string agent_id) override {
    asked.push_back(std::move(agent_id));
    co_return answer;
  }
};

}  // namespace drav::testing_support
