#include "recording/gemini/gemini_subagent_scan.h"

#include <filesystem>
#include <map>
#include <utility>

#include "core/base/guid_text.h"
#include "recording/recorder_log.h"
#include "transcripts/gemini/gemini_subagent_discovery.h"
#include "transcripts/grok/grok_subagents.h"

namespace drav {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<Result<std::vector<FoundSubagent>>> GeminiSubagentLister::ListAsync(SubagentScanInput input,
                                                                                    CancelToken) {
  Result<std::vector<std::string>> files = GeminiSubagentDiscovery::EnumerateSubagentFiles(input.transcript_path);
  if (!files) co_return files.error();
  std::vector<FoundSubagent> found;
  std::optional<std::map<std::string, std::string>> agent_types;
  for (const std::string& path : *files) {
    if (input.done.contains(path)) continue;
    const std::string name = fs::path(path).stem().string();
    if (!GuidDigitsLenient(name)) continue;
    if (!agent_types) agent_types = GeminiSubagentDiscovery::ResolveAgentTypes(input.transcript_path);
    const auto named = agent_types->find(name);
    // The same removal of dashes as the Grok children's agent ids.
    found.push_back(FoundSubagent{.key = path,
                                  .agent_id = GrokSubagents::AgentId(name),
                                  .agent_type = named == agent_types->end() ? "subagent" : named->second,
                                  .transcript_path = path});
  }
  co_return found;
}

void GeminiSubagentLister::Done(const FoundSubagent& subagent, bool, RecorderLog& log) {
  log.Log(recorder_log::kLogGeminiSubagentSpawned, subagent.agent_id, subagent.agent_type);
}

}  // namespace drav
