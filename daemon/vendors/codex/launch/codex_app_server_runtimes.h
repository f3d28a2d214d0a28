#pragma once

// The daemon's app-server runtimes: each launch the Codex factory routes to
// the app-server gets a CodexAppServerRuntime over a new `codex app-server`
// child. The launch's posture, prompt and context become the thread's
// settings; a launch that may ask the person gets the approval bridge over
// the server's interaction relay, and one with an approval policy the
// hosted policy seam. A failed start is disposed of before its error is
// returned.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/policy/line_redactor.h"
#include "core/policy/policy_judge.h"
#include "daemon/acp/runtime/acp_runtime_factory.h"
#include "daemon/permissions/hook_permission_requests.h"
#include "daemon/vendors/codex/codex_app_server_launch.h"
#include "daemon/vendors/codex/codex_approval_bridge.h"
#include "daemon/vendors/codex/launch/codex_hosted_agent_runtime_factory.h"

namespace drav {

class CodexAppServerRuntimes final : public ICodexAppServerRuntimes {
 public:
  // The daemon's own, shared by every launch; each must outlive the
  // runtimes.
  struct Services {
    boost::asio::any_io_executor executor;
    const Clock& clock;
    Shared<ICodexInteractionRelay> relay;
    Shared<IPolicyJudgeGateway> judge;
    Shared<IPolicyDecisionEvents> decisions;
    Shared<const ILineRedactor> redactor;
    Shared<IAcpActivitySource> activity;
    // Our own command line, whose exact hook commands count as ours.
    std::optional<std::string> own_cli;
    // DRAV_ACP_DEBUG_FRAMES.
    bool debug_frames = false;
  };

  explicit CodexAppServerRuntimes(Services services) : services_(std::move(services)) {}

  boost::asio::awaitable<Result<HostedRuntimeStart>> StartAsync(CodexAppServerStart start,
                                                              CancelToken cancel) override;

  // The thread's settings and the child's command line of a launch.
  static CodexAppServerLaunch LaunchOf(const CodexAppServerStart& start);
  static CodexAppServerProgram ProgramOf(const CodexAppServerStart& start);

 private:
  Services services_;
};

}  // namespace drav
