#include "daemon/vendors/claude/claude_installed_version.h"

#include "daemon/vendors/probing/cli_version_probe.h"

namespace drav {

boost::asio::awaitable<std::optional<std::string>> ClaudeInstalledVersion::AskAsync() {
  // The program the launch would run, resolved again, since it may have
  // been updated meanwhile.
  co_return co_await ProbeCliVersionAsync(harnesses_->LaunchCommand(HarnessId::kClaude, claude_path_), 1,
                                          kLaunchProbeLimit);
}

}  // namespace drav
