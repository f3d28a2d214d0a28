#include "recording/opencode/opencode_subagent_scan.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "core/harness/opencode/opencode_subagent_discovery.h"
#include "recording/recorder_log.h"

namespace drav {

namespace asio = boost::asio;

std::string OpenCodeSubagentLister::SubagentId(const std::string& file_path) {
  std::string id = std::filesystem::path(file_path).stem().string();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

asio::awaitable<Result<std::vector<FoundSubagent>>> OpenCodeSubagentLister::ListAsync(SubagentScanInput input,
                                                                                      CancelToken) {
  std::vector<FoundSubagent> found;
  for (std::string& file : OpenCodeSubagentDiscovery::EnumerateSubagentFiles(input.transcript_path)) {
    if (input.done.contains(file)) continue;
    found.push_back(FoundSubagent{.key = file,
                                  .agent_id = SubagentId(file),
                                  .agent_type = OpenCodeSubagentDiscovery::ResolveAgentType(file),
                                  .transcript_path = file});
  }
  co_return found;
}

void OpenCodeSubagentLister::Done(const FoundSubagent& subagent, bool, RecorderLog& log) {
  log.Log(recorder_log::kLogOpenCodeSubagentSpawned, subagent.agent_id, subagent.agent_type);
}

}  // namespace drav
