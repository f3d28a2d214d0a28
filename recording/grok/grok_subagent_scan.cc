#include "recording/grok/grok_subagent_scan.h"

#include <filesystem>
#include <utility>

#include "core/fs/shared_read.h"
#include "recording/recorder_log.h"

namespace drav {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The whole log's lines; none when it cannot be read.
std::optional<std::vector<std::string>> ReadWholeLog(const std::string& path) {
  Result<SharedLineReader> reader = SharedLineReader::Open(path);
  if (!reader) return std::nullopt;
  std::vector<std::string> lines;
  while (std::optional<std::string> line = reader->Next()) lines.push_back(std::move(*line));
  if (reader->error()) return std::nullopt;
  return lines;
}

}  // namespace

asio::awaitable<Result<std::vector<FoundSubagent>>> GrokSubagentLister::ListAsync(SubagentScanInput input,
                                                                                  CancelToken) {
  std::optional<std::vector<std::string>> whole;
  if (!tracker_.seeded) whole = ReadWholeLog(input.transcript_path);
  tracker_.Observe(GrokSubagents::Read(whole ? *whole : input.drained_lines));
  if (whole) tracker_.seeded = true;

  for (const auto& [child, type] : tracker_.AwaitingStop()) tracker_.stopped_children.insert(child);

  // <sessions>/<encoded cwd>/<parent>/updates.jsonl beside
  // <sessions>/<encoded cwd>/<child>/updates.jsonl.
  const fs::path sessions = fs::path(input.transcript_path).parent_path().parent_path();
  std::vector<FoundSubagent> found;
  for (const auto& [child, type] : tracker_.AwaitingStart()) {
    const std::string path = (sessions / child / "updates.jsonl").string();
    if (!IsExistingFile(path)) continue;
    found.push_back(FoundSubagent{.key = child,
                                  .agent_id = GrokSubagents::AgentId(child),
                                  .agent_type = type.value_or("subagent"),
                                  .transcript_path = path});
  }
  co_return found;
}

void GrokSubagentLister::Done(const FoundSubagent& subagent, bool, RecorderLog& log) {
  tracker_.started_children.insert(subagent.key);
  log.Log(recorder_log::kLogGrokSubagentRegistered, subagent.agent_id, subagent.agent_type);
}

}  // namespace drav
