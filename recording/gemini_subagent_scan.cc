#include "recording/gemini_subagent_scan.h"

#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/guid_text.h"
#include "recording/recorder_log.h"
#include "transcripts/gemini/gemini_subagent_discovery.h"
#include "transcripts/grok/grok_subagents.h"

namespace drav {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<void> GeminiSubagentScan::ScanGeminiSubagents(const SubagentScanContext& context,
                                                              std::string session_id, std::string transcript_path,
                                                              std::set<std::string>& seen_files,
                                                              std::set<std::string>& children, CancelToken cancel) {
  Result<std::vector<std::string>> files = GeminiSubagentDiscovery::EnumerateSubagentFiles(transcript_path);
  if (!files || files->empty()) co_return;
  std::optional<std::map<std::string, std::string>> agent_types;
  for (const std::string& path : *files) {
    if (cancel.IsCancelled()) co_return;
    if (!seen_files.insert(path).second) continue;
    const std::string name = fs::path(path).stem().string();
    if (!GuidDigitsLenient(name)) continue;
    // The same removal of dashes as the Grok children's agent ids.
    const std::string agent_id = GrokSubagents::AgentId(name);
    if (!agent_types) agent_types = GeminiSubagentDiscovery::ResolveAgentTypes(transcript_path);
    const auto named = agent_types->find(name);
    const std::string type = named == agent_types->end() ? "subagent" : named->second;
    if (!co_await context.PostSubagentStartAsync(session_id, agent_id, type, path, cancel)) {
      seen_files.erase(path);
      continue;
    }
    RecordingSource child{
        .session_id = session_id, .agent_id = agent_id, .transcript_path = path, .vendor = "gemini", .cwd = ""};
    const std::string key = child.Key();
    co_await context.host.StartChildAsync(std::move(child), context.log);
    children.insert(key);
    context.log.Log(recorder_log::kLogGeminiSubagentSpawned, agent_id, type);
  }
}

}  // namespace drav
