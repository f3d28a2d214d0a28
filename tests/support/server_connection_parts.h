#pragma once

// What a test or benchmark gives a ServerConnection besides its answers
// about agents: the hub link's credentials and the agent-run events, and a
// plain connection made of them.

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/http/credentials.h"
#include "core/logging/log.h"
#include "daemon/config/daemon_config.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/hub/server_connection.h"
#include "tests/support/hub_subscriber_doubles.h"

namespace drav::testing_support {

// Posts nothing, as the daemon's poster before its service starts: a direct
// post fails, there is no loop to wait for and nothing to dispose.
class NoRunEventPoster final : public IAgentRunEventPoster {
 public:
  boost::asio::awaitable<Result<void>> PostDirectAsync(std::string, AgentRunEvent) override {
    co_return Error::Make(ErrorReason::kInvalidOperation, "no poster of agent-run events is set");
  }
  boost::asio::awaitable<void> WaitStoppedAsync() override { co_return; }
  void Dispose() override {}
};

// A fresh queue of agent-run events, posted by `poster`.
inline ServerRunEvents RunEventsPostedBy(Shared<IAgentRunEventPoster> poster = MakeShared<NoRunEventPoster>()) {
  return ServerRunEvents{MakeShared<AgentRunEventQueue>(), std::move(poster)};
}

// The connection's credentials, as the daemon builds them; the default
// `source` sends no bearer. `config`, `clock` and `status` are the
// connection's own.
inline Shared<HubLinkCredentials> HubCredentials(const DaemonConfig& config, const Clock& clock,
                                                 Shared<DaemonStatusNotifier> status,
                                                 Shared<ICredentialSource> source = MakeShared<NoCredentials>()) {
  return MakeShared<HubLinkCredentials>(config, clock,
                                        LoggerFactory::Instance().CreateLogger("drav.Hub.ServerConnection"),
                                        std::move(status), std::move(source));
}

// A connection on `executor` to `config`'s server with no headless vendors,
// the system clock, credentials that send no bearer and no run-event poster.
inline std::shared_ptr<ServerConnection> PlainServerConnection(boost::asio::any_io_executor executor,
                                                               const DaemonConfig& config, IRegistrationSource& agents,
                                                               const IDisabledSessionCheck& disabled) {
  const Shared<DaemonStatusNotifier> status = MakeShared<DaemonStatusNotifier>();
  return std::make_shared<ServerConnection>(std::move(executor), config, status, agents, disabled,
                                            MakeShared<ScriptedHeadlessVendors>(), SystemClock(),
                                            HubCredentials(config, SystemClock(), status), RunEventsPostedBy());
}

}  // namespace drav::testing_support
