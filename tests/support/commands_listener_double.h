#pragma once

// A listener for the slash commands a runtime announces that runs a test's
// function with each list it is given.

#include <functional>
#include <utility>

#include "daemon/runtimes/hosted_agent_commands_relay.h"

namespace drav::testing_support {

class FnCommandsListener final : public IHostedAgentCommandsListener {
 public:
  explicit FnCommandsListener(std::function<void(const HostedAgentCommandList&)> on_commands)
      : on_commands_(std::move(on_commands)) {}
  void OnCommands(const HostedAgentCommandList& commands) override { on_commands_(commands); }

 private:
  std::function<void(const HostedAgentCommandList&)> on_commands_;
};

}  // namespace drav::testing_support
