#include "recording/opencode_subagent_scan.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/harness/opencode_subagent_discovery.h"
#include "recording/recorder_log.h"

namespace drav {

namespace asio = boost::asio;

std::string OpenCodeSubagentScan::SubagentId(const std::string& file_path) {
  std::string id = std::filesystem::path(file_path).stem().string();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

asio::awaitable<void> OpenCodeSubagentScan::ScanOpenCodeSubagents(const SubagentScanContext& context,
                                                                  std::string session_id, std::string transcript_path,
                                                                  std::set<std::string>& known_files,
                                                                  std::set<std::string>& children, CancelToken cancel) {
  const std::vector<std::string> files = OpenCodeSubagentDiscovery::EnumerateSubagentFiles(transcript_path);
  for (const std::string& file : files) {
    if (cancel.IsCancelled()) co_return;
    if (!known_files.insert(file).second) continue;
    const std::string agent_id = SubagentId(file);
    const std::string agent_type = OpenCodeSubagentDiscovery::ResolveAgentType(file);
    const bool accepted = co_await context.PostSubagentStartAsync(session_id, agent_id, agent_type, file, cancel);
    if (!accepted) {
      known_files.erase(file);
      continue;
    }
    RecordingSource child{
        .session_id = session_id, .agent_id = agent_id, .transcript_path = file, .vendor = "opencode", .cwd = ""};
    std::string key = child.Key();
    co_await context.host.StartChildAsync(std::move(child), context.log);
    children.insert(std::move(key));
    context.log.Log(recorder_log::kLogOpenCodeSubagentSpawned, agent_id, agent_type);
  }
}

}  // namespace drav
