#include "daemon/headless/agent_path_environment.h"

#include "core/process/process_spawn.h"

namespace drav {

AgentPathEnvironment::AgentPathEnvironment(std::shared_ptr<IProcessRunner> runner,
                                           std::shared_ptr<SearchPath> search_path,
                                           LoginShellProbe::EnvironmentLookup environment)
    : runner_(std::move(runner)), search_path_(std::move(search_path)), environment_(std::move(environment)) {}

boost::asio::awaitable<void> AgentPathEnvironment::RefreshAsync(CancelToken cancel) {
  // A probe keeps its first settled answer, so each refresh takes a new one.
  LoginShellProbe probe(runner_, environment_, {});
  auto captured = co_await probe.TerminalPathAsync(cancel);
  if (!captured || !captured->has_value()) co_return;
  search_path_->StoreCaptured(**captured);
  // The programs started from now on see it and are looked up on it.
  if (std::optional<std::string> path = search_path_->Load()) SetChildSearchPath(std::move(*path));
}

}  // namespace drav
