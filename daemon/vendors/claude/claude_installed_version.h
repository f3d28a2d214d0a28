#pragma once

// Claude Code's installed version, which its reviewer certification
// compares: the program the configuration launches, resolved again and
// asked once within the launch's probe limit.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/harness/harness_registry.h"
#include "daemon/vendors/probing/installed_version.h"

namespace drav {

class ClaudeInstalledVersion final : public IInstalledVersion {
 public:
  // `claude_path` is the configured Claude Code program (empty: the
  // registry's own lookup).
  ClaudeInstalledVersion(std::shared_ptr<const HarnessRegistry> harnesses, std::string claude_path)
      : harnesses_(std::move(harnesses)), claude_path_(std::move(claude_path)) {}

  boost::asio::awaitable<std::optional<std::string>> AskAsync() override;

 private:
  std::shared_ptr<const HarnessRegistry> harnesses_;
  std::string claude_path_;
};

}  // namespace drav
