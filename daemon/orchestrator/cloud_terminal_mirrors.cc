#include "daemon/orchestrator/cloud_terminal_mirrors.h"

#include <chrono>
#include <vector>

#include "core/async/completion.h"
#include "daemon/runtimes/cloud_terminal_sink.h"

namespace drav {

namespace asio = boost::asio;

std::shared_ptr<CloudTerminalSink> CloudTerminalMirrors::TryStart(AgentInstance& agent) {
  // An agent without a terminal (hosted over a line protocol) has no output
  // to mirror: a mirror would only ever reset the server's terminal.
  if (agent.IsServerSilent() || !agent.HasTerminal() || closed_) return nullptr;
  std::shared_ptr<CloudTerminalSink> sink = mirrors_.StartMirror(agent);
  if (sink) live_.insert(sink);
  return sink;
}

std::shared_ptr<CloudTerminalSink> CloudTerminalMirrors::MirrorOf(const std::string& agent_id) const {
  std::shared_ptr<CloudTerminalSink> mirror;
  for (const auto& sink : live_) {
    if (sink->AgentId() == agent_id) mirror = sink;
  }
  return mirror;
}

asio::awaitable<void> CloudTerminalMirrors::CloseAsync() {
  closed_ = true;
  std::vector<std::shared_ptr<CloudTerminalSink>> snapshot(live_.begin(), live_.end());
  std::vector<Completion<Done>> stops;
  for (const auto& sink : snapshot) stops.push_back(sink->StopAsync(std::chrono::nanoseconds::zero()));
  for (const auto& stop : stops) co_await stop.Wait();
}

}  // namespace drav
