#pragma once

// A hosted runtime for the orchestrator's piece tests: it records what it is
// told and what it is asked to do.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav::testing_support {

class PieceRuntimeFake : public IHostedAgentRuntime, public IAgentTerminal {
 public:
  std::string Vendor() const override { return vendor; }
  int Pid() const override { return pid; }
  bool HasExited() const override { return exited; }
  std::optional<int> ExitCode() const override { return exit_code; }
  boost::asio::awaitable<void> WaitForEndAsync(CancelToken) override { co_return; }
  void NoteTerminalDialog(bool showing) override { notes.push_back(showing ? "dialog:on" : "dialog:off"); }
  void NotePromptShown(bool shown) override { notes.push_back(shown ? "prompt:on" : "prompt:off"); }
  boost::asio::awaitable<std::optional<TerminalChunk>> ReadOutputAsync(CancelToken) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<Result<void>> SendUserInputAsync(std::string) override { co_return Result<void>(); }
  boost::asio::awaitable<void> BeginFirstTurnAsync(CancelToken) override {
    actions.push_back("first_turn");
    if (fail_first_turn) throw std::runtime_error("first turn failed");
    co_return;
  }
  boost::asio::awaitable<Result<void>> SendSpecialKeyAsync(std::string) override { co_return Result<void>(); }
  boost::asio::awaitable<Result<void>> SendRawInputAsync(std::string) override { co_return Result<void>(); }
  void Resize(uint16_t, uint16_t) override {}
  boost::asio::awaitable<void> RequestGracefulStopAsync() override { co_return; }
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds>) override { co_return; }
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> grace) override {
    actions.push_back("terminate:" + std::to_string(grace ? std::chrono::duration_cast<std::chrono::seconds>(*grace).count() : -1));
    if (fail_terminate) throw std::runtime_error("terminate failed");
    co_return;
  }
  boost::asio::awaitable<void> DisposeAsync() override {
    actions.push_back("dispose");
    if (on_dispose) on_dispose();
    co_return;
  }

  std::string vendor = "claude";
  int pid = 0;
  bool exited = false;
  std::optional<int> exit_code;
  bool fail_terminate = false;
  bool fail_first_turn = false;
  std::function<void()> on_dispose;
  std::vector<std::string> notes;
  std::vector<std::string> actions;
};

}  // namespace drav::testing_support
