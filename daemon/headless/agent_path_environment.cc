#include "daemon/headless/agent_path_environment.h"

#include <boost/asio/this_coro.hpp>

#include "core/async/spawn.h"
#include "core/process/process_spawn.h"

namespace drav {

namespace asio = boost::asio;

AgentPathEnvironment::AgentPathEnvironment(Shared<IProcessRunner> runner, std::shared_ptr<SearchPath> search_path,
                                           Shared<const IEnvironmentLookup> environment, const Clock& clock)
    : runner_(std::move(runner)),
      search_path_(std::move(search_path)),
      environment_(std::move(environment)),
      clock_(clock) {}

asio::awaitable<void> AgentPathEnvironment::RefreshAsync(CancelToken cancel) {
  if (cancel.IsCancelled()) co_return;
  // A probe keeps its first settled answer, so each refresh takes a new one
  // unless the last refresh left one running.
  std::shared_ptr<LoginShellProbe> probe = in_flight_;
  if (!probe) probe = std::make_shared<LoginShellProbe>(runner_, environment_, std::map<std::string, std::string>{});
  in_flight_ = probe;
  // Ends the wait, not the shell, after kRefreshWait.
  CancelSource wait = CancelSource::LinkedTo(cancel);
  CancelSource answered;
  Spawn(co_await asio::this_coro::executor, "agent PATH wait",
        [](const Clock& clock, CancelSource wait, CancelToken answered) -> asio::awaitable<void> {
          if (co_await clock.Wait(kRefreshWait, answered)) wait.Cancel();
        }(clock_, wait, answered.Token()));
  Result<std::optional<std::string>> captured = co_await probe->TerminalPathAsync(wait.Token());
  answered.Cancel();
  if (!captured && captured.error().IsCancelled()) co_return;
  if (in_flight_ == probe) in_flight_ = nullptr;
  if (!captured || !captured->has_value()) co_return;
  search_path_->StoreCaptured(**captured);
  // The programs started from now on see it and are looked up on it.
  if (std::optional<std::string> path = search_path_->Load()) SetChildSearchPath(std::move(*path));
}

}  // namespace drav
