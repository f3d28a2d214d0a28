#include "daemon/host/workspace_spool_drain.h"

#include "core/harness/disabled_sessions.h"

namespace drav {

boost::asio::awaitable<Result<void>> WorkspaceSpoolDrain::DrainIfDueAsync(HttpClient client, CancelToken cancel) {
  if (!spool_.HasPending() || spool_.IsPaused()) co_return Result<void>();
  const ConfigRoot& root = root_;
  co_await spool_.DrainIfDueAsync(client, server_url_, kBudget, std::move(cancel), [&root](std::string_view session) {
    return DisabledSessions::IsDisabledByPerson(session, root);
  });
  co_return Result<void>();
}

}  // namespace drav
