#pragma once

// A hosted runtime whose child has already ended and that has no role beyond
// the bare contract: no terminal, no transcript source. For agent records a
// test puts in place itself; every input is refused and every stop is done.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav::testing_support {

class EndedRuntime : public IHostedAgentRuntime {
 public:
  std::string Vendor() const override { return "test"; }
  int Pid() const override { return 0; }
  bool HasExited() const override { return true; }
  std::optional<int> ExitCode() const override { return 0; }
  boost::asio::awaitable<void> WaitForEndAsync(CancelToken) override { co_return; }
  std::optional<TerminationVerdict> ReadTerminationVerdict() const override { return verdict; }
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "exited");
  }
  boost::asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "exited");
  }
  boost::asio::awaitable<void> RequestGracefulStopAsync() override { co_return; }
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds>) override { co_return; }
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds>) override { co_return; }
  boost::asio::awaitable<void> DisposeAsync() override { co_return; }

  std::optional<TerminationVerdict> verdict;
};

}  // namespace drav::testing_support
