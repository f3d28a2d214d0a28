#include "recording/mistral_vibe_subagent_scan.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "core/async/thread_pool.h"
#include "core/fs/shared_read.h"
#include "recording/recorder_log.h"
#include "transcripts/mistral_vibe/mistral_vibe_live_transcript.h"

namespace drav {

namespace asio = boost::asio;

asio::awaitable<void> MistralVibeSubagentScan::ScanMistralVibeSubagents(
    const SubagentScanContext& context, std::string session_id, std::string transcript_path,
    std::vector<MistralVibeSubagent>& pending, std::set<std::string>& registered, std::set<std::string>& children,
    CancelToken cancel) {
  if (pending.empty()) co_return;
  const std::optional<MistralVibeSource> source = MistralVibeLiveTranscript::SourceOf(transcript_path);
  if (!source) co_return;
  const std::filesystem::path stores = std::filesystem::path(source->store_dir).parent_path();
  if (stores.empty()) co_return;

  std::vector<MistralVibeSubagent> queue;
  std::set<std::string> queued;
  for (MistralVibeSubagent& subagent : pending) {
    if (queued.insert(subagent.child_session_id).second) queue.push_back(std::move(subagent));
  }
  pending.clear();
  // Whatever is not handled when the scan ends early (cancelled, or a step
  // failed) goes back on the list: no refresh would queue it again once the
  // session's store stops changing.
  struct Requeue {
    std::vector<MistralVibeSubagent>& pending;
    std::vector<MistralVibeSubagent>& queue;
    std::vector<MistralVibeSubagent> again;
    size_t next = 0;
    ~Requeue() {
      for (size_t i = next; i < queue.size(); ++i) again.push_back(std::move(queue[i]));
      for (MistralVibeSubagent& subagent : again) pending.push_back(std::move(subagent));
    }
  } requeue{pending, queue, {}, 0};

  for (size_t i = 0; i < queue.size(); ++i) {
    requeue.next = i;
    if (cancel.IsCancelled()) co_return;
    const MistralVibeSubagent& subagent = queue[i];
    const std::optional<std::string> agent_id = subagent.AgentId();
    if (!agent_id || registered.contains(*agent_id)) continue;
    // The agent id holds letters and digits only, so the child's store lies
    // directly beside the parent's.
    const std::string child_store = (stores / subagent.child_session_id).string();
    const std::optional<std::string> live =
        MistralVibeLiveTranscript::PathFor(context.config, session_id + "-" + *agent_id);
    if (!live) continue;
    if (!IsExistingDirectory(child_store)) {
      requeue.again.push_back(subagent);
      continue;
    }
    // The source file is written before the sync, so a failed sync still
    // leaves the child's recorder a way to its store.
    auto followed = co_await RunOnPool([child_store, path = *live, model = source->model] {
      return MistralVibeLiveTranscript::Follow(child_store, path, model);
    });
    if (!followed) context.log.Log(recorder_log::kLogVibeRefreshFailed, *live, followed.error().message);
    const std::string type = subagent.agent_type.value_or("subagent");
    if (!co_await context.PostSubagentStartAsync(session_id, *agent_id, type, *live, cancel)) {
      requeue.again.push_back(subagent);
      continue;
    }
    registered.insert(*agent_id);
    RecordingSource child{
        .session_id = session_id, .agent_id = *agent_id, .transcript_path = *live, .vendor = "mistral-vibe", .cwd = ""};
    const std::string key = child.Key();
    co_await context.host.StartChildAsync(std::move(child), context.log);
    children.insert(key);
    context.log.Log(recorder_log::kLogVibeSubagentSpawned, *agent_id);
  }
  requeue.next = queue.size();
}

}  // namespace drav
