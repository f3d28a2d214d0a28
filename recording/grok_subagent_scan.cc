#include "recording/grok_subagent_scan.h"

#include <exception>
#include <filesystem>
#include <optional>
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

asio::awaitable<void> GrokSubagentScan::ScanGrokSubagents(const SubagentScanContext& context, std::string session_id,
                                                          std::string transcript_path,
                                                          std::vector<std::string> drained_lines,
                                                          GrokSubagentTracker& tracker, std::set<std::string>& children,
                                                          CancelToken cancel) {
  if (!tracker.seeded) {
    if (std::optional<std::vector<std::string>> whole = ReadWholeLog(transcript_path)) {
      tracker.Observe(GrokSubagents::Read(*whole));
      tracker.seeded = true;
    } else {
      tracker.Observe(GrokSubagents::Read(drained_lines));
    }
  } else {
    tracker.Observe(GrokSubagents::Read(drained_lines));
  }

  // <sessions>/<encoded cwd>/<parent>/updates.jsonl beside
  // <sessions>/<encoded cwd>/<child>/updates.jsonl.
  const fs::path sessions = fs::path(transcript_path).parent_path().parent_path();
  const auto child_log = [&](const std::string& child) { return (sessions / child / "updates.jsonl").string(); };

  for (const auto& [child, type] : tracker.AwaitingStart()) {
    if (cancel.IsCancelled()) co_return;
    const std::string path = child_log(child);
    if (!IsExistingFile(path)) continue;
    const std::string agent_id = GrokSubagents::AgentId(child);
    const bool accepted =
        co_await context.PostSubagentStartAsync(session_id, agent_id, type.value_or("subagent"), path, cancel);
    if (!accepted) continue;
    tracker.started_children.insert(child);
    context.log.Log(recorder_log::kLogGrokSubagentRegistered, agent_id, type.value_or(""));
  }

  for (const auto& [child, type] : tracker.Active()) {
    if (cancel.IsCancelled()) co_return;
    const std::string agent_id = GrokSubagents::AgentId(child);
    RecordingSource source{.session_id = session_id,
                           .agent_id = agent_id,
                           .transcript_path = child_log(child),
                           .vendor = "grok",
                           .cwd = ""};
    const std::string key = source.Key();
    try {
      co_await context.host.StartChildAsync(std::move(source), context.log);
      children.insert(key);
    } catch (const std::exception& error) {
      context.log.Log(recorder_log::kLogGrokChildWatcherFailed, agent_id, error.what());
    }
  }

  for (const auto& [child, type] : tracker.AwaitingStop()) {
    if (cancel.IsCancelled()) co_return;
    tracker.stopped_children.insert(child);
  }
}

}  // namespace drav
